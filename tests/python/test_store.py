"""FingerprintStore: creating, reopening and filling a database file.

The file is always read back with h5py, independently of our own reader."""

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import encode_words, id_words, random_fp, snapshot


def fp_with_popcount(n, bits=1024, offset=0):
    return "".join("1" if offset <= i < offset + n else "0" for i in range(bits))


# ------------------------------------------------------------- construction


def test_defaults_and_keywords(db_path, make_store):
    store = make_store(fpSize=1024, cluster_parallel=True, mode="w")
    assert (store.mol_id_max_chars, store.fp_bits_size, store.num_mols) == (15, 1024, 0)
    assert store.inner_clustering_threshold == float(np.float32(0.15))
    assert store.inner_clustering_threshold != 0.15
    assert (store.info, store.fp_params_json) == ("", "")
    store.close()
    reader = korvaneLib.FingerprintStore(db_path)  # mode "r" by default
    try:
        assert reader.fp_bits_size == 1024
        with pytest.raises(RuntimeError, match="read-only"):
            reader.append_fingerprints([("x", "1", "C")])
    finally:
        reader.close()


@pytest.mark.parametrize("prop", ["num_mols", "info", "fp_bits_size", "mol_id_max_chars",
                                  "inner_clustering_threshold", "fp_params_json"])
def test_properties_are_read_only(make_store, prop):
    store = make_store()
    with pytest.raises(AttributeError):
        setattr(store, prop, 1)


def test_no_dynamic_attributes(make_store):
    with pytest.raises(AttributeError):
        make_store().extra = 1


@pytest.mark.parametrize(
    "max_chars, bits, id_words_, fp_words",
    [(15, 1024, 2, 16), (16, 1024, 3, 16), (20, 1024, 3, 16), (24, 1024, 4, 16), (7, 1024, 1, 16),
     (63, 2048, 8, 32), (15, 166, 2, 2)],
)
def test_root_attributes(db_path, make_store, max_chars, bits, id_words_, fp_words):
    store = make_store(mol_id_max_chars=max_chars, fpSize=bits, fp_params='{"radius": 2}', info="hello",
                       cluster_threshold=0.3)
    assert store.fp_bits_size == 64 * fp_words
    store.close()
    with h5py.File(db_path, "r") as f:
        a = f.attrs
        ints = {"molIdMaxLength": max_chars, "fpSize": fp_words, "molIdOffset": id_words_,
                "CFPPopCountIndex": id_words_ + fp_words, "CFPSize": id_words_ + fp_words + 1}
        for name, value in ints.items():
            assert a[name] == value
            assert f.attrs.get_id(name).dtype == np.dtype("<i4"), name
            assert f.attrs.get_id(name).shape == ()
        assert f.attrs.get_id("innerClusteringThreshold").dtype == np.dtype("<f4")
        assert a["innerClusteringThreshold"] == np.float32(0.3)
        for name, value in [("fp_params", '{"radius": 2}'), ("info", "hello")]:
            assert a[name] == value
            assert h5py.check_string_dtype(f.attrs.get_id(name).dtype).length is None  # variable length
        magic = a["magic-number"]
        assert isinstance(magic, str) and len(magic) == 45 and magic.isascii()
        assert set(f.keys()) == set()


def test_reopen_takes_settings_from_the_file(db_path, make_store):
    make_store(mol_id_max_chars=20, fpSize=512, info="x", cluster_threshold=0.5).close()
    for mode in ("a", "r"):
        store = make_store(mode=mode, mol_id_max_chars=5, fpSize=2048, info="other", cluster_threshold=0.9)
        assert (store.mol_id_max_chars, store.fp_bits_size, store.info) == (20, 512, "x")
        assert store.inner_clustering_threshold == float(np.float32(0.5))
        assert store.magic_number_exists()
        store.close()


def test_mode_w_empties_an_existing_file(db_path, make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(5))
    store.close()
    store = make_store(mode="w")
    assert store.num_mols == 0
    store.close()
    with h5py.File(db_path, "r") as f:
        assert list(f.keys()) == []


def test_invalid_modes_leave_the_file_alone(db_path, make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(3))
    store.close()
    before = snapshot(db_path)
    with pytest.raises(ValueError, match="mode"):
        korvaneLib.FingerprintStore(db_path, mode="rw")
    for cluster_mode in ("Memory", "", "gpu"):
        with pytest.raises(RuntimeError, match="^clustering mode should be either memory, disk, or cuda$"):
            korvaneLib.FingerprintStore(db_path, mode="w", cluster_mode=cluster_mode)
    assert snapshot(db_path) == before
    # Mode "r" ignores the clustering mode; "cuda" is accepted.
    make_store(mode="r", cluster_mode="nonsense").close()
    make_store(mode="a", cluster_mode="cuda").close()


def test_files_that_cannot_be_opened(tmp_path):
    missing = tmp_path / "missing.h5"
    text = tmp_path / "notes.txt"
    text.write_text("not hdf5")
    foreign = tmp_path / "foreign.h5"
    with h5py.File(foreign, "w") as f:
        f.attrs["magic-number"] = "something else entirely"
    for mode in ("a", "r"):
        with pytest.raises(RuntimeError, match=f"'{missing}'.*no such file"):
            korvaneLib.FingerprintStore(str(missing), mode=mode)
        with pytest.raises(RuntimeError, match=f"'{text}'.*not an HDF5 file"):
            korvaneLib.FingerprintStore(str(text), mode=mode)
        with pytest.raises(RuntimeError, match="^The input h5 file is not created by korvane!$"):
            korvaneLib.FingerprintStore(str(foreign), mode=mode)
    with pytest.raises(RuntimeError, match="cannot create database file"):
        korvaneLib.FingerprintStore(str(tmp_path / "no" / "dir.h5"), mode="w")


def test_hdf5_errors_carry_the_library_message(db_path, make_store):
    reader = make_store()  # writes the file
    reader.close()
    store = make_store(mode="r")
    with pytest.raises(RuntimeError, match="HDF5 error") as err:
        store.set_magic_number()
    assert "unknown exception" not in str(err.value)


# ----------------------------------------------------------- info and magic


def test_set_info(db_path, make_store, capfd):
    make_store().close()
    store = make_store(mode="a")
    assert store.set_info("new info") is True
    assert store.info == "new info"
    with pytest.raises(TypeError):
        store.set_info(info="x")
    store.close()
    with h5py.File(db_path, "r") as f:
        assert f.attrs["info"] == "new info"
    reader = make_store(mode="r")
    capfd.readouterr()
    assert reader.set_info("ignored") is False
    assert capfd.readouterr().err == "Warning: Cannot set info attribute in read-only mode!\n"
    assert reader.info == "new info"


def test_magic_number(db_path, make_store):
    store = make_store()
    assert store.magic_number_exists() is True
    assert store.set_magic_number() is True
    store.close()
    with h5py.File(db_path, "a") as f:
        del f.attrs["magic-number"]
    with pytest.raises(RuntimeError, match="not created by korvane"):
        korvaneLib.FingerprintStore(db_path, mode="r")
    store = make_store(mode="w")
    store.close()
    assert make_store(mode="r").magic_number_exists()


# ----------------------------------------------------------------- appending


def test_append_layout(db_path, make_store):
    texts = {
        "a": fp_with_popcount(5),
        "b": fp_with_popcount(3, offset=100),
        "c": fp_with_popcount(5, offset=900),
    }
    store = make_store()
    store.append_fingerprints([("a", texts["a"], "CCO"), ["b", texts["b"], "C"], ("c", texts["c"], "N")])
    assert store.num_mols == 3
    store.append_fingerprints([("d", fp_with_popcount(2), "O"), ("e", fp_with_popcount(5, offset=7), "S")])
    assert store.num_mols == 5
    store.close()
    with h5py.File(db_path, "r") as f:
        assert f["popCountArray"].dtype == np.dtype("<i4")
        assert list(f["popCountArray"][:]) == [2, 3, 5]
        assert f["popCountArray"].chunks is None
        rows = f["MoleculeDataTable"][:]
        # sorted by popcount within a batch, batches in order
        assert [r["ID"] for r in rows] == [b"b", b"a", b"c", b"d", b"e"]
        assert [r["popcount"] for r in rows] == [3, 5, 5, 2, 5]
        assert [r["fpIndex"] for r in rows] == [0, 0, 19, 0, 38]
        assert [r["SMILES"] for r in rows] == [b"C", b"CCO", b"N", b"O", b"S"]
        assert set(f["popCountBins"].keys()) == {"popCountBin_2", "popCountBin_3", "popCountBin_5"}
        data = f["popCountBins/popCountBin_5/cfpData"]
        assert data.dtype == np.dtype("<u8") and data.shape == (57,)
        assert data.chunks == (19000,) and data.maxshape == (None,) and data.compression is None
        words = data[:].reshape(3, 19)
        for k, (mol_id, text) in enumerate([("a", texts["a"]), ("c", texts["c"]),
                                            ("e", fp_with_popcount(5, offset=7))]):
            assert list(words[k]) == id_words(mol_id) + encode_words(text) + [5]


def test_molecule_table_format(db_path, make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(10))
    store.close()
    with h5py.File(db_path, "r") as f:
        table = f["MoleculeDataTable"]
        dt = table.dtype
        assert dt.itemsize == 1104
        assert [dt.fields[n][1] for n in ("ID", "popcount", "fpIndex", "SMILES")] == [0, 64, 72, 80]
        assert dt["ID"] == np.dtype("S64") and dt["SMILES"] == np.dtype("S1024")
        assert dt["popcount"] == np.dtype("<i4") and dt["fpIndex"] == np.dtype("<u8")
        assert table.chunks == (1000,) and table.compression == "gzip"
        assert table.attrs["TITLE"] == b"MoleculeDataTable" or table.attrs["TITLE"] == "MoleculeDataTable"


def test_append_many_matches_independent_encoding(db_path, make_store, triples, rng):
    batch = triples(300) + [("zero", "0" * 1024, "Z"), ("short", "1" * 64 + "000011", "S")]
    store = make_store()
    store.append_fingerprints(batch[:150])
    store.append_fingerprints(batch[150:])
    assert store.num_mols == len(batch)
    store.close()
    with h5py.File(db_path, "r") as f:
        rows = {r["ID"].decode(): r for r in f["MoleculeDataTable"][:]}
        assert len(rows) == len(batch)
        for mol_id, text, smiles in batch:
            row = rows[mol_id]
            assert row["SMILES"].decode() == smiles
            popcount = text.count("1")
            assert row["popcount"] == popcount
            cfp = f[f"popCountBins/popCountBin_{popcount}/cfpData"][row["fpIndex"] : row["fpIndex"] + 19]
            assert list(cfp) == id_words(mol_id) + encode_words(text) + [popcount]
        assert list(f["popCountArray"][:]) == sorted({t.count("1") for _, t, _ in batch})


def test_longest_id_fills_the_id_words(db_path, make_store):
    long_id = "X" * 15
    store = make_store()
    store.append_fingerprints([(long_id, "1", "C")])
    store.close()
    with h5py.File(db_path, "r") as f:
        assert f["MoleculeDataTable"][0]["ID"] == long_id.encode()
        assert list(f["popCountBins/popCountBin_1/cfpData"][:2]) == id_words(long_id)


def test_empty_batch_warns_and_writes_nothing(db_path, make_store, capfd):
    store = make_store()
    store.close()
    before = snapshot(db_path)
    store = make_store(mode="a")
    capfd.readouterr()
    store.append_fingerprints([])
    assert capfd.readouterr().err == "Warning: No fingerprints to append!\n"
    store.close()
    assert snapshot(db_path) == before


@pytest.mark.parametrize(
    "bad, message",
    [
        (("i" * 64, "1", "C"), r"molecule 'i{64}' \(position 2 in the batch\): the id has 64 bytes; ids may have "
                               r"at most 63 bytes"),
        (("", "1", "C"), r"molecule '' \(position 2 in the batch\): the id is empty"),
        (("a\0b", "1", "C"), r"\(position 2 in the batch\): the id holds a NUL byte at byte 1"),
        (("m", "1", "C\0C"), r"molecule 'm' \(position 2 in the batch\): the SMILES holds a NUL byte at byte 1"),
        (("m0", "1", "C"), r"molecule 'm0' \(position 2 in the batch\): the id is already in the database; use "
                           r"update_fingerprints"),
        (("new1", "1", "C"), r"molecule 'new1' \(position 2 in the batch\): the id appears twice in the batch \(also "
                             r"at position 1\); use update_fingerprints"),
        (("m", "1", "C" * 1024), r"molecule 'm' \(position 2 in the batch\): the SMILES has 1024 bytes"),
        (("m", "1" * 1025, "C"), r"molecule 'm' \(position 2 in the batch\): fingerprint text is longer than "
                                 r"the store's fingerprint length"),
        (("m", "01x" + "2" * 70, "C"), r"molecule 'm' \(position 2 in the batch\): the fingerprint text holds 'x' "
                                       r"at character 2; only '0' and '1' are allowed"),
        (("m", "1" * 64 + "\t", "C"), r"holds 0x09 at character 64"),
        (("é" * 32, "1", "C"), r"the id has 64 bytes"),  # bytes, not characters
    ],
)
def test_bad_batches_are_refused_whole(db_path, make_store, triples, bad, message):
    store = make_store()
    store.append_fingerprints(triples(4))
    store.build_mol_id_index_table()
    store.close()
    before = snapshot(db_path)
    store = make_store(mode="a")
    batch = triples(2, prefix="new") + [bad] + triples(2, prefix="late")
    with pytest.raises(ValueError, match=message):
        store.append_fingerprints(batch)
    assert store.num_mols == 4
    store.close()
    assert snapshot(db_path) == before


def test_limits_are_inclusive(db_path, make_store):
    store = make_store(mol_id_max_chars=63)
    store.append_fingerprints([("i" * 63, "1" * 1024, "C" * 1023)])
    assert store.get_smiles_for_id("i" * 63) == "C" * 1023


@pytest.mark.parametrize("bad", [[("m", "1")], [("m", "1", "C", "extra")], [("m", 1, "C")], "abc", [None]])
def test_triples_must_be_three_strings(make_store, bad):
    with pytest.raises(TypeError):
        store = make_store()
        store.append_fingerprints(bad)
        store.close()


def test_appending_to_a_clustered_bin_marks_it_for_clustering(db_path, make_store):
    store = make_store()
    store.append_fingerprints([("a", fp_with_popcount(4), "C"), ("b", fp_with_popcount(6), "C")])
    store.close()
    with h5py.File(db_path, "a") as f:
        for name in ("popCountBin_4", "popCountBin_6"):
            f[f"popCountBins/{name}"].attrs.create("innerClusteringThreshold", np.float32(0.15))
    store = make_store(mode="a")
    store.append_fingerprints([("c", fp_with_popcount(4, offset=1), "C")])
    store.close()
    with h5py.File(db_path, "r") as f:
        assert "innerClusteringThreshold" not in f["popCountBins/popCountBin_4"].attrs
        assert "innerClusteringThreshold" in f["popCountBins/popCountBin_6"].attrs


# ---------------------------------------------------------- SMILES and index


def test_smiles_lookup(make_store, capfd):
    store = make_store()
    store.append_fingerprints([("a", "1", "CCO"), ("zero", "0" * 64, "ZZ"), ("b", "11", "")])
    assert store.get_smiles_for_id("a") == "CCO"
    assert store.get_smiles_for_id("zero") == "ZZ"
    assert store.get_smiles_for_id("b") == ""
    capfd.readouterr()
    assert store.get_smiles_for_id("unknown") == ""
    assert capfd.readouterr().err == "Molecule id 'unknown' not found in molecule data table\n"
    with pytest.raises(TypeError):
        store.get_smiles_for_id(id="a")


def test_index_table_is_written_loaded_and_invalidated(db_path, make_store, triples, capfd):
    batch = triples(50)
    store = make_store()
    store.append_fingerprints(batch)
    capfd.readouterr()
    store.build_mol_id_index_table()
    out = capfd.readouterr().out
    assert out == (" Building map for molecule Id to index in molecule data table...\n"
                   " ... finished building map.\n")
    store.close()
    with h5py.File(db_path, "r") as f:
        index = f["MolIdIndexTable"]
        assert index.dtype.itemsize == 72
        assert [index.dtype.fields[n][1] for n in ("ID", "index")] == [0, 64]
        assert index.chunks == (1000,) and index.compression == "gzip"
        table_ids = [r["ID"] for r in f["MoleculeDataTable"][:]]
        assert sorted(table_ids[r["index"]] for r in index[:]) == sorted(r["ID"] for r in index[:])
        assert len(index) == 50

    # A valid index is loaded without scanning.
    store = make_store(mode="a")
    capfd.readouterr()
    assert store.get_smiles_for_id("m7") == "C7"
    assert capfd.readouterr().out == ""
    # Appending extends it: the next lookup loads it, again without a scan.
    store.append_fingerprints(triples(3, prefix="n"))
    store.close()
    store = make_store(mode="a")
    capfd.readouterr()
    assert store.get_smiles_for_id("n2") == "C2"
    assert capfd.readouterr().out == ""
    store.close()
    with h5py.File(db_path, "r") as f:
        index, table = f["MolIdIndexTable"][:], f["MoleculeDataTable"][:]
        assert sorted((r["ID"], int(r["index"])) for r in index) == sorted((r["ID"], k) for k, r in enumerate(table))
        assert len(index) == 53
    # A stored index that misses rows is not extended, but removed.
    with h5py.File(db_path, "r+") as f:
        f["MolIdIndexTable"].resize((52,))
    store = make_store(mode="a")
    store.append_fingerprints(triples(2, prefix="p"))
    store.close()
    with h5py.File(db_path, "r") as f:
        assert "MolIdIndexTable" not in f


def test_read_only_index_is_built_but_not_stored(db_path, make_store, triples, capfd):
    store = make_store()
    store.append_fingerprints(triples(5))
    store.close()
    store = make_store(mode="r")
    capfd.readouterr()
    store.build_mol_id_to_index_map()
    assert "Building map" in capfd.readouterr().out
    assert store.get_smiles_for_id("m1") == "C1"
    store.close()
    with h5py.File(db_path, "r") as f:
        assert "MolIdIndexTable" not in f


def test_stale_index_table_is_ignored_and_replaced(db_path, make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(6))
    store.build_mol_id_index_table()
    store.close()
    with h5py.File(db_path, "a") as f:  # make it stale: drop a row, point m0 elsewhere
        rows = f["MolIdIndexTable"][:]
        rows = rows[rows["ID"] != b"m5"]
        rows["index"][rows["ID"] == b"m0"] = 3
        del f["MolIdIndexTable"]
        f.create_dataset("MolIdIndexTable", data=rows)
    store = make_store(mode="a")
    assert store.get_smiles_for_id("m0") == "C0"
    store.close()
    with h5py.File(db_path, "r") as f:
        assert len(f["MolIdIndexTable"]) == 6


def test_appends_after_lookups_keep_the_index_whole(db_path, make_store):
    # An append keeps a built index up to date in memory: duplicates across
    # batches are refused, and lookups of the new rows need no rescan.
    store = make_store()
    store.append_fingerprints([("dup", "1", "first"), ("x", "1", "X")])
    assert store.get_smiles_for_id("x") == "X"
    store.append_fingerprints([("y", "11", "Y")])
    with pytest.raises(ValueError, match="'dup'.*already in the database"):
        store.append_fingerprints([("z", "1", "Z"), ("dup", "11", "second")])
    assert store.get_smiles_for_id("y") == "Y" and store.get_smiles_for_id("dup") == "first"
    store.build_mol_id_index_table()
    store.close()
    with h5py.File(db_path, "r") as f:
        index = {row["ID"].decode(): row["index"] for row in f["MolIdIndexTable"][:]}
        ids = [row["ID"].decode() for row in f["MoleculeDataTable"][:]]
    assert index == {mol_id: k for k, mol_id in enumerate(ids)} and len(ids) == 3


def test_empty_table_lookup(make_store, capfd):
    store = make_store()
    capfd.readouterr()
    store.build_mol_id_to_index_map()
    assert store.get_smiles_for_id("a") == ""
    captured = capfd.readouterr()
    assert captured.out == ""
    assert "not found" in captured.err


# -------------------------------------------------------------------- close


def test_after_close(make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(3))
    store.close()
    store.close()
    assert store.num_mols == 3 and store.fp_bits_size == 1024 and store.info == ""
    calls = [
        lambda: store.append_fingerprints(triples(1)),
        lambda: store.get_smiles_for_id("m0"),
        lambda: store.set_info("x"),
        store.magic_number_exists,
        store.set_magic_number,
        store.build_mol_id_to_index_map,
        store.build_mol_id_index_table,
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="store is closed"):
            call()


def test_close_releases_the_file(db_path, make_store, triples):
    store = make_store()
    store.append_fingerprints(triples(3))
    store.get_smiles_for_id("m1")
    store.close()
    with h5py.File(db_path, "a") as f:  # would fail while the store still held the file
        f.attrs["touched"] = 1
