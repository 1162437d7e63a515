"""Crash safety and damaged files: calls that survive a kill once they return,
calls that are all or nothing under a kill, mode "w" on a file that is open
elsewhere, damaged files refused with a clear error, check_integrity, and
the short runs of the crash test and the mutation fuzzer (scripts/)."""

import importlib.util
import os
import pathlib
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import random_fp, snapshot

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
BITS = 256


def load_script(name):
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_python(code, *args, **kwargs):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, **kwargs)


@pytest.fixture
def small_db(tmp_path, rng):
    """A clustered database of 40 molecules (256 bits) with a stored id index."""
    path = str(tmp_path / "small.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.3)
    store.append_fingerprints([(f"m{i}", random_fp(rng, BITS, rng.randint(6, 30)), f"C{i}") for i in range(40)])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    return path


# ---------------------------------------------------------- durable calls


def test_returned_calls_survive_a_kill(tmp_path):
    path = tmp_path / "db.h5"
    child = r"""
import os, random, signal, sys
import korvaneLib
rng = random.Random(5)
text = lambda: "".join(rng.choice("0001") for _ in range(256))
store = korvaneLib.FingerprintStore(sys.argv[1], mode="w", fpSize=256)
for k in range(5):
    store.append_fingerprints([(f"b{k}_{i}", text(), f"S{k}") for i in range(20)])
store.set_info("five batches")
store.perform_clustering_write()
store.build_mol_id_index_table()
store.update_fingerprints([("b0_0", "1" * 30, "updated")])
os.kill(os.getpid(), signal.SIGKILL)
"""
    done = run_python(child, path)
    assert done.returncode == -signal.SIGKILL
    assert not os.path.exists(f"{path}-journal")  # nothing was left uncommitted
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    assert store.num_mols == 100 and store.info == "five batches"
    assert store.get_smiles_for_id("b4_19") == "S4" and store.get_smiles_for_id("b0_0") == "updated"
    assert store.check_integrity() == []
    store.close()
    with h5py.File(path, "r") as f:
        assert len(f["MolIdIndexTable"]) == 100
    engine = korvaneLib.FPSearchEngineBase(str(path), "disk")
    assert engine._search("1" * 30, 1.0, 5) == [("b0_0", 1.0)]
    engine.close()


@pytest.mark.parametrize("commit", [False, True])
def test_an_operation_over_several_calls_is_kept_or_rolled_back_whole(small_db, commit):
    child = r"""
import os, random, signal, sys
import korvaneLib
rng = random.Random(3)
text = lambda: "".join(rng.choice("0001") for _ in range(256))
store = korvaneLib.FingerprintStore(sys.argv[1], mode="a")
store.begin_operation("add")
for k in range(3):
    store.append_fingerprints([(f"b{k}_{i}", text(), f"S{k}") for i in range(20)])
if sys.argv[2] == "True":
    store.commit_operation()
os.kill(os.getpid(), signal.SIGKILL)
"""
    before = snapshot(small_db)
    assert run_python(child, small_db, commit).returncode == -signal.SIGKILL
    korvaneLib.FingerprintStore(small_db, mode="a").close()  # rolls back what was not committed
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    assert store.num_mols == (100 if commit else 40)
    assert all("are not clustered" in problem for problem in store.check_integrity())  # the appends' bins
    store.close()
    if not commit:
        assert snapshot(small_db) == before


def test_a_failing_call_abandons_the_operation_it_is_part_of(small_db, rng):
    before = snapshot(small_db)
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    with pytest.raises(RuntimeError, match="read-only|is still open"):
        store.begin_operation("add")
        store.begin_operation("add")
    store.append_fingerprints([(f"n{i}", random_fp(rng, BITS, 12), "C") for i in range(5)])
    with pytest.raises(ValueError, match="m1"):  # a stored id: refused, and the operation with it
        store.update_fingerprints([("m1", "2" * BITS, "C")])
    with pytest.raises(korvaneLib.InterruptedOperationError, match="an earlier add that failed part-way"):
        store.commit_operation()
    store.close()
    assert snapshot(small_db) == before
    reader = korvaneLib.FingerprintStore(small_db, mode="r")
    with pytest.raises(RuntimeError, match="read-only"):
        reader.begin_operation("add")
    reader.close()


def test_short_crash_test():
    # Kills a child at spread-out writes and at random moments of appends, an
    # update, clustering, set_info, re-clustering and the index build.
    summary = load_script("crash_test").run(trials=24, mode="both", seed=7)
    assert summary["failures"] == []
    # At least half the fault-switch trials land inside the script's writes;
    # how many real SIGKILLs do depends on the machine's load.
    assert summary["kills"] >= 6 and summary["read_through"] >= 1


def test_a_call_that_fails_part_way_is_rolled_back_at_close(tmp_path):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=BITS)
    store.append_fingerprints([("low", "1" * 5, "L"), ("x1", "1" * 20, "X1"), ("x2", "0" * 30 + "1" * 20, "X2")])
    store.close()
    with h5py.File(path, "r+") as f:  # x1 and x2 point to each other's entries
        rows = f["MoleculeDataTable"][:]
        rows["fpIndex"][1], rows["fpIndex"][2] = rows["fpIndex"][2], rows["fpIndex"][1]
        f["MoleculeDataTable"][...] = rows
    before = snapshot(path)
    store = korvaneLib.FingerprintStore(path, mode="a")
    # "low" is rewritten first, then the damaged row of x1 stops the update.
    with pytest.raises(RuntimeError, match=f"^damaged database file '{path}': .*'x1'.*holds another id"):
        store.update_fingerprints([("low", "0" + "1" * 5, "L2"), ("x1", "01" * 20, "X1b")])
    with pytest.raises(RuntimeError, match="an earlier update_fingerprints .* failed part-way; close"):
        store.append_fingerprints([("new", "1", "N")])
    store.close()
    assert snapshot(path) == before
    assert not os.path.exists(path + "-journal")


def test_a_torn_file_with_its_journal_is_restored_on_the_next_open_for_writing(small_db, capfd):
    # As a kill can leave it: the superblock already overwritten, the original
    # bytes in the journal (magic, committed size, call name, then records of
    # word offset, length and bytes).
    import struct

    original = pathlib.Path(small_db).read_bytes()
    torn = bytearray(original)
    torn[0:96] = b"\xff" * 96
    pathlib.Path(small_db).write_bytes(bytes(torn) + b"\0" * 4096)
    name = b"perform_clustering_write"
    journal = b"KVJRNL01" + struct.pack("<QI", len(original), len(name)) + name
    journal += struct.pack("<QQ", 0, 96) + original[:96]
    journal += struct.pack("<QQ", 500, 1000)[:12]  # a record cut short by the kill
    pathlib.Path(small_db + "-journal").write_bytes(journal)
    # Readers read the state before through the journal, and change nothing.
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    assert store.num_mols == 40 and store.check_integrity() == []
    store.close()
    engine = korvaneLib.FPSearchEngineBase(small_db, "disk")
    del engine
    assert pathlib.Path(small_db).read_bytes()[:96] == b"\xff" * 96
    capfd.readouterr()
    korvaneLib.FingerprintStore(small_db, mode="a").close()
    assert "Rolled back the interrupted perform_clustering_write" in capfd.readouterr().err
    assert not os.path.exists(small_db + "-journal")
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    assert store.num_mols == 40 and store.check_integrity() == []
    store.close()


# ----------------------------------------------------- mode "w" and locks


HOLDERS = {
    "store r": lambda p: korvaneLib.FingerprintStore(p, mode="r"),
    "store a": lambda p: korvaneLib.FingerprintStore(p, mode="a"),
    "engine": lambda p: korvaneLib.FPSearchEngineBase(p, "memory"),
}


@pytest.mark.parametrize("holder", [*HOLDERS, "another process"])
def test_mode_w_leaves_a_file_open_elsewhere_untouched(small_db, holder):
    if holder == "another process":
        other = subprocess.Popen([sys.executable, "-c", "import sys, korvaneLib\n"
                                  "s = korvaneLib.FingerprintStore(sys.argv[1], mode='r')\n"
                                  "print('open', flush=True); sys.stdin.read()", small_db],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert other.stdout.readline() == "open\n"
        release = lambda: (other.stdin.close(), other.wait(), other.stdout.close())
    else:
        held = HOLDERS[holder](small_db)
        release = held.close
    try:
        before = pathlib.Path(small_db).read_bytes()  # as the holder has it
        with pytest.raises(RuntimeError, match=f"cannot create database file '{small_db}'"):
            korvaneLib.FingerprintStore(small_db, mode="w")
        assert pathlib.Path(small_db).read_bytes() == before
        if holder == "engine":
            assert len(held._search(random_fp(__import__("random").Random(1), BITS, 10), 0.0, 100)) == 40
    finally:
        release()
    korvaneLib.FingerprintStore(small_db, mode="w").close()  # free again: emptied
    assert korvaneLib.FingerprintStore(small_db, mode="r").num_mols == 0


# ----------------------------------------------------------- damaged files


def first_bin(f):
    return f"popCountBins/popCountBin_{int(f['popCountArray'][0])}"


def replace(f, name, data):
    del f[name]
    f[name] = data


def set_words(name, index, value):
    def mutate(f):
        words = f[name(f)][:]
        words[index] = value(words[index])
        f[name(f)][...] = words
    return mutate


MUTATIONS = {
    # what is damaged: (mutation, where it is found, words of the message)
    "fpSize stored as an array": (lambda f: f.attrs.__setitem__("fpSize", np.array([4, 4], "i4")), "open",
                                  "attribute 'fpSize' holds 2 values"),
    "CFPSize off by one": (lambda f: f.attrs.__setitem__("CFPSize", np.int32(8)), "open",
                           "'CFPSize' 8 and 'CFPPopCountIndex' 6 do not fit"),
    "molIdMaxLength against the id words": (lambda f: f.attrs.__setitem__("molIdMaxLength", np.int32(0)), "open",
                                            "'molIdOffset' is 2, but 'molIdMaxLength' 0 needs 1 id words"),
    "threshold out of range": (lambda f: f.attrs.__setitem__("innerClusteringThreshold", np.float32(13.75)),
                               "open", "'innerClusteringThreshold' is 13.75"),
    "info stored as a number": (lambda f: f.attrs.__setitem__("info", np.int32(5)), "open",
                                "attribute 'info' is not a string"),
    "2-D popCountArray": (lambda f: replace(f, "popCountArray", np.stack([f["popCountArray"][:]] * 2)), "open",
                          "/popCountArray: has rank 2"),
    "popCountArray with a repeat": (lambda f: replace(f, "popCountArray", np.repeat(f["popCountArray"][:], 2)),
                                    "open", "popCountArray is not strictly increasing"),
    "a listed bin without its group": (lambda f: replace(f, "popCountArray", np.append(f["popCountArray"][:], 256)),
                                       "open", "the group popCountBins/popCountBin_256 is missing"),
    "2-D MoleculeDataTable": (lambda f: replace(f, "MoleculeDataTable", np.stack([f["MoleculeDataTable"][:]] * 2)),
                              "open", "MoleculeDataTable: has rank 2"),
    "2-D clusterIDs": (lambda f: replace(f, first_bin(f) + "/clusters/clusterIDs",
                                         np.zeros((1, len(f[first_bin(f) + "/clusters/clusterIDs"])), "i4")),
                       "load", "clusterIDs: has rank 2"),
    "misaligned member end offset": (set_words(lambda f: first_bin(f) + "/clusters/clusterFP", 0, lambda w: w + 1),
                                     "load", "member end offset of cluster 0"),
    "wrong member popcount word": (set_words(lambda f: first_bin(f) + "/clusters/fpArrayInCluster", 6,
                                             lambda w: w + 1), "members", "has popcount word"),
    "member id without its end": (set_words(lambda f: first_bin(f) + "/clusters/fpArrayInCluster", slice(0, 2),
                                            lambda w: 0x5858585858585858), "members", "is empty or not terminated"),
    "member with an empty id": (set_words(lambda f: first_bin(f) + "/clusters/fpArrayInCluster", 0, lambda w: 0),
                                "members", "is empty or not terminated"),
}


@pytest.mark.parametrize("name", MUTATIONS)
def test_damaged_files_give_a_clear_error(small_db, name):
    mutate, where, words = MUTATIONS[name]
    with h5py.File(small_db, "r+") as f:
        mutate(f)
    message = f"^damaged database file '{small_db}': .*{words}"
    for mode in ("r", "a"):
        if where == "open":
            with pytest.raises(RuntimeError, match=message):
                korvaneLib.FingerprintStore(small_db, mode=mode)
        else:  # the checks that read members run where members are read
            store = korvaneLib.FingerprintStore(small_db, mode=mode)
            assert store.check_integrity() != [] or mode == "a"
            store.close()
    query = "1" * BITS
    for mode in ("memory", "disk"):
        if where == "members" and mode == "disk":
            engine = korvaneLib.FPSearchEngineBase(small_db, mode)
            with pytest.raises(RuntimeError, match=message):
                engine._search(query, 0.0, 100)
            engine.close()
        else:
            with pytest.raises(RuntimeError, match=message):
                korvaneLib.FPSearchEngineBase(small_db, mode)


def test_a_wrong_stored_id_index_is_caught_and_rebuilt(small_db):
    with h5py.File(small_db, "r+") as f:
        index = f["MolIdIndexTable"][:]
        index["index"] = (index["index"] + 1) % len(index)
        f["MolIdIndexTable"][...] = index
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    with pytest.raises(RuntimeError, match="damaged database file .*the molecule-id index maps 'm3' to row .*"
                                           "build_mol_id_index_table"):
        store.get_smiles_for_id("m3")
    assert len(store.check_integrity()) == 40
    store.close()
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    store.build_mol_id_index_table()
    assert store.get_smiles_for_id("m3") == "C3" and store.check_integrity() == []
    store.close()


def test_damaged_bins_are_refused_by_writers(small_db):
    with h5py.File(small_db, "r+") as f:
        name = first_bin(f) + "/cfpData"
        replace(f, name, f[name][:].astype("f8"))
        popcount = int(f["popCountArray"][0])
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    with pytest.raises(RuntimeError, match="damaged database file .*cfpData: has another element type"):
        store.append_fingerprints([("new", "1" * popcount, "N")])
    store.close()


# --------------------------------------------------------- check_integrity


def test_check_integrity_and_clustering_of_stale_bins(small_db):
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    assert store.check_integrity() == []
    store.close()
    # A bin that says it is clustered but misses a molecule, as a kill during
    # an update left files before updates were atomic.
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    store.append_fingerprints([("late", "1" * 17, "L")])
    store.close()
    # Stored, but left for a clustering call that never came: no search finds it.
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    assert [p for p in store.check_integrity() if "not clustered" in p] == [
        "popCountBins/popCountBin_17: 1 of its 3 entries are not clustered, so no search finds them "
        "(run perform_clustering_write, or korvane repair, to cluster them)"]
    store.close()
    with h5py.File(small_db, "r+") as f:
        f["popCountBins/popCountBin_17"].attrs["innerClusteringThreshold"] = np.float32(0.3)
        cluster_fp = f[first_bin(f) + "/clusters/clusterFP"]
        words = cluster_fp[:]
        words[2] ^= 1 << 63
        cluster_fp[...] = words
        rows = f["MoleculeDataTable"][:]
        rows["fpIndex"][0] += 7 * 1000
        f["MoleculeDataTable"][...] = rows
    store = korvaneLib.FingerprintStore(small_db, mode="r")
    problems = store.check_integrity()
    store.close()
    assert any("popCountBin_17: the bin is marked clustered, but its" in p for p in problems)
    assert any("clusters/clusterFP: cluster 0 is not the union of its members" in p for p in problems)
    assert any(p.startswith("MoleculeDataTable row 0 ('m") and "word offset" in p for p in problems)
    assert any("belongs to no row of MoleculeDataTable" in p for p in problems)
    assert len(problems) == 4
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    store.perform_clustering_write()  # re-clusters bin 17 whatever its attribute says
    store.close()
    engine = korvaneLib.FPSearchEngineBase(small_db, "memory")
    assert engine._search("1" * 17, 1.0, 10) == [("late", 1.0)]
    engine.close()


# ------------------------------------------------------------- settings


@pytest.mark.parametrize("kwargs, message", [
    (dict(fpSize=0), "fpSize must be between 64"), (dict(fpSize=63), "got 63"),
    (dict(mol_id_max_chars=0), "mol_id_max_chars must be between 1 and 63"), (dict(mol_id_max_chars=64), "got 64"),
    (dict(cluster_threshold=0.0), r"cluster_threshold must be in \(0, 1\]"), (dict(cluster_threshold=5), "got 5"),
    (dict(cluster_threshold=-1), "got -1"), (dict(cluster_threshold=float("nan")), "got nan"),
])
def test_creation_settings_are_checked_before_the_file_is_touched(small_db, kwargs, message):
    before = snapshot(small_db)
    with pytest.raises(ValueError, match=message):
        korvaneLib.FingerprintStore(small_db, mode="w", **kwargs)
    assert snapshot(small_db) == before


def test_redo_threshold_is_checked(small_db):
    store = korvaneLib.FingerprintStore(small_db, mode="a")
    for bad in (0.0, 1.5, float("nan")):
        with pytest.raises(ValueError, match="cluster_threshold must be in"):
            store.redo_clustering_write(bad)
    assert store.inner_clustering_threshold == pytest.approx(0.3)
    store.close()


# -------------------------------------------------------------- fuzzing


def test_short_fuzz_run():
    # Mutated copies of a small database, each opened, checked, written and
    # searched in a child process: no crash, no impossible result.
    summary = load_script("fuzz_files").run(count=120, seed=11)
    assert summary["failures"] == []
    assert summary["files"] == 120
