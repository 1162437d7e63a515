"""The korvane package: building from molecule files, searching by SMILES,
adding and updating, against an RDKit + numpy brute-force oracle."""

import gzip
import json
import logging

import h5py
import numpy as np
import pytest

import korvane
import korvaneLib
from chem import QUERIES, SAMPLE, assert_same_hits, morgan_bits, oracle, read_smi

THRESHOLDS = (0.3137, 0.4729, 0.5, 0.6911)


@pytest.fixture(autouse=True)
def package_receiver(core_prints):
    korvane._messages.install()


@pytest.fixture(scope="module")
def sample():
    pairs = read_smi(SAMPLE)
    ids = [i for i, _ in pairs]
    return pairs, ids, morgan_bits([s for _, s in pairs])


@pytest.fixture(scope="module")
def queries():
    pairs = read_smi(QUERIES)
    return [s for _, s in pairs], morgan_bits([s for _, s in pairs])


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("db") / "sample.h5"
    korvane.build(SAMPLE, path, workers=1)
    return path


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_search_by_smiles_matches_bruteforce(db, sample, queries, mode):
    pairs, ids, bits = sample
    smiles_of = dict(pairs)
    q_smiles, q_bits = queries
    with korvane.SearchEngine(db, mode=mode) as engine:
        assert len(engine) == len(pairs)
        for smiles, qb in zip(q_smiles + [pairs[7][1]], list(q_bits) + [bits[7]]):
            for t in THRESHOLDS:
                hits = engine.search(smiles, threshold=t)
                assert_same_hits(hits, oracle(ids, bits, qb, t))
                assert all(h.smiles == smiles_of[h.id] for h in hits)
                assert_same_hits(engine.search(smiles, threshold=t, k=3), oracle(ids, bits, qb, t, 3))
            for k in (1, 10, 50):
                assert_same_hits(engine.top_k(smiles, k), oracle(ids, bits, qb, 0.0, k))
            # The same hits as two arrays, threshold 0 included (every molecule).
            for t, k in ((0.0, None), (0.35, None), (0.0, 7), (1.0, None)):
                got = engine.search_arrays(smiles, t, k)
                assert got.ids.dtype.kind == "S" and got.scores.dtype == np.float32
                assert [(i.decode(), float(s)) for i, s in zip(got.ids, got.scores)] == [
                    (h.id, h.score) for h in engine.search(smiles, t, k, smiles=False)]


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_batch_search_equals_single_searches(db, sample, queries, mode):
    _, ids, bits = sample
    q_smiles, q_bits = queries
    with korvane.SearchEngine(db, mode=mode) as engine:
        for threshold, k in [(0.3137, None), (0.3137, 2), (0.0, 5), (0.0, 40)]:
            batch = engine.batch_search(q_smiles, threshold=threshold, k=k)
            assert len(batch) == len(q_smiles)
            for q, qb, hits in zip(q_smiles, q_bits, batch):
                assert hits == engine.search(q, threshold=threshold, k=k)
                # Equal scores in id order, and a limit keeps the smallest ids of a tie.
                assert [(h.id, h.score) for h in hits] == oracle(ids, bits, qb, threshold, k)


def test_one_engine_searched_by_smiles_from_several_threads(db, sample, queries, monkeypatch):
    """Each thread fingerprints its queries with a fingerprinter of its own:
    packing yields to the other threads mid-way, as a preempted thread would,
    and every answer is still the query's own."""
    import threading
    import time

    from korvane import fingerprints

    pairs, _, _ = sample
    smiles = queries[0] + [s for _, s in pairs[:20]]
    with korvane.SearchEngine(db) as engine:
        expected = [engine.search(q, 0.4, 5) for q in smiles]
        class YieldingNumpy:  # packs a fingerprinter's row only after the other threads had a turn
            def __getattr__(self, name):
                return getattr(np, name)

            def packbits(self, *args, **kwargs):
                time.sleep(0.001)
                return np.packbits(*args, **kwargs)

        monkeypatch.setattr(fingerprints, "np", YieldingNumpy())
        wrong = []

        def worker(offset):
            for i in range(len(smiles)):
                j = (i + offset) % len(smiles)
                if engine.search(smiles[j], 0.4, 5) != expected[j]:
                    wrong.append(smiles[j])

        threads = [threading.Thread(target=worker, args=(t * 7,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []


def test_queries_as_molecules_texts_and_bit_vectors(db, sample):
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdFingerprintGenerator

    pairs, ids, bits = sample
    smiles = pairs[3][1]
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    bv = gen.GetFingerprint(Chem.MolFromSmiles(smiles))
    with korvane.SearchEngine(db) as engine:
        expected = engine.search(smiles, 0.4729)
        assert expected[0].id == pairs[3][0] and expected[0].score == 1.0
        for query in (Chem.MolFromSmiles(smiles), DataStructs.BitVectToText(bv), bv):
            assert engine.search(query, 0.4729) == expected
        assert engine.search(smiles, 0.4729, smiles=False) == [h._replace(smiles=None) for h in expected]
        assert engine.smiles(pairs[3][0]) == smiles


def test_database_records_its_fingerprint_type(db):
    with h5py.File(db, "r") as f:
        params = json.loads(f.attrs["fp_params"] if "fp_params" in f.attrs else f["/"].attrs["fp_params"])
    assert params["type"] == "morgan" and params["radius"] == 2 and params["fpSize"] == 1024
    info = korvane.info(db)
    assert info.molecules == 400 and info.fingerprint == korvane.FingerprintType()
    assert info.bins > 1 and info.clusters >= info.bins and info.unclustered_bins == 0
    assert info.file_size == db.stat().st_size


@pytest.mark.parametrize(
    "fp_type, make",
    [
        (korvane.FingerprintType("morgan", radius=3, fp_size=2048),
         lambda g: g.GetMorganGenerator(radius=3, fpSize=2048)),
        (korvane.FingerprintType("feature-morgan", fp_size=512),
         lambda g: g.GetMorganGenerator(radius=2, fpSize=512, atomInvariantsGenerator=g.GetMorganFeatureAtomInvGen())),
        (korvane.FingerprintType("atom-pair", fp_size=1024), lambda g: g.GetAtomPairGenerator(fpSize=1024)),
        (korvane.FingerprintType("torsion", fp_size=1024), lambda g: g.GetTopologicalTorsionGenerator(fpSize=1024)),
        (korvane.FingerprintType("rdkit", fp_size=1024, max_path=5),
         lambda g: g.GetRDKitFPGenerator(fpSize=1024, minPath=1, maxPath=5)),
        (korvane.FingerprintType("maccs"), None),
    ],
    ids=lambda v: v.kind if isinstance(v, korvane.FingerprintType) else "",
)
def test_fingerprint_kinds_match_rdkit_and_are_padded(tmp_path, sample, fp_type, make):
    from rdkit import Chem, DataStructs
    from rdkit.Chem import MACCSkeys, rdFingerprintGenerator

    pairs, ids, _ = sample
    pairs = pairs[:60]
    mols = [Chem.MolFromSmiles(s) for _, s in pairs]
    if make is None:
        fps = [MACCSkeys.GenMACCSKeys(m) for m in mols]
    else:
        gen = make(rdFingerprintGenerator)
        fps = [gen.GetFingerprint(m) for m in mols]
    texts = [DataStructs.BitVectToText(fp) for fp in fps]
    assert fp_type.store_bits % 64 == 0 and fp_type.store_bits - fp_type.bits < 64
    path = tmp_path / "kind.h5"
    korvane.build(pairs, path, fingerprint=fp_type, workers=1)
    with korvane.SearchEngine(path) as engine:
        assert engine.fingerprint_type == fp_type
        assert engine.fp_store.fp_bits_size == fp_type.store_bits
        assert engine.fingerprint(pairs[0][1]) == texts[0] + "0" * (fp_type.store_bits - fp_type.bits)
        # An unpadded text of the generator's own length is padded; another length is refused.
        hits = engine.search(texts[0], 0.999)
        assert pairs[0][0] in {h.id for h in hits} and hits[0].score == 1.0
        with pytest.raises(ValueError, match=f"database holds {fp_type.store_bits}-bit"):
            engine.search("01" * 50, 0.5)
        # Scores agree with RDKit's own Tanimoto.
        expected = DataStructs.BulkTanimotoSimilarity(fps[5], fps)
        got = {h.id: h.score for h in engine.search(pairs[5][1], 0.0)}
        for (mol_id, _), score in zip(pairs, expected):
            assert got[mol_id] == pytest.approx(score, abs=1e-6)


def _write_sources(tmp_path, pairs):
    smi = tmp_path / "in.smi"
    smi.write_text("# a comment\n\n" + "".join(f"{s} {i} extra words\n" for i, s in pairs))
    csv_gz = tmp_path / "in.csv.gz"
    with gzip.open(csv_gz, "wt") as f:
        f.write("Name,mw,canonical_smiles\n" + "".join(f"{i},1.0,{s}\n" for i, s in pairs))
    tsv = tmp_path / "in.tsv"
    tsv.write_text("code\tstructure\n" + "".join(f"{i}\t{s}\n" for i, s in pairs))
    return {"smi": (smi, {}), "csv.gz": (csv_gz, {}), "tsv": (tsv, {"id_column": "code"}), "pairs": (pairs, {})}


@pytest.mark.parametrize("kind", ["smi", "csv.gz", "tsv", "pairs"])
def test_every_source_kind_builds_the_same_database(tmp_path, sample, kind):
    pairs = sample[0][:50]
    source, kwargs = _write_sources(tmp_path, pairs)[kind]
    path = tmp_path / "db.h5"
    report = korvane.build(source, path, workers=1, **kwargs)
    assert report.stored == 50 and report.skipped_count == 0
    with korvane.SearchEngine(path) as engine:
        assert [engine.smiles(i) for i, _ in pairs] == [s for _, s in pairs]


def test_table_without_recognisable_columns_is_refused(tmp_path):
    bad = tmp_path / "x.csv"
    bad.write_text("a,b\n1,CCO\n")
    with pytest.raises(ValueError, match=r"cannot tell which column holds the SMILES among \['a', 'b'\]"):
        korvane.build(bad, tmp_path / "x.h5", workers=1)
    with pytest.raises(ValueError, match="cannot tell the format"):
        korvane.build(tmp_path / "x.xyz", tmp_path / "x.h5", workers=1)
    assert not (tmp_path / "x.h5").exists()


def test_bad_molecules_are_skipped_and_reported(tmp_path, caplog):
    lines = [
        "CCO ok1",
        "C1CC ring_open",          # RDKit cannot parse
        "CCN",                     # no id
        "CCC ok1",                 # duplicate id
        "CCCl " + "waytoolongid_" * 5,
        "c1ccccc1 ok2",
        "C" * 1100 + " longsmiles",
    ]
    src = tmp_path / "bad.smi"
    src.write_text("\n".join(lines) + "\n")
    with caplog.at_level(logging.WARNING, logger="korvane"):
        report = korvane.build(src, tmp_path / "bad.h5", workers=1, mol_id_max_chars=15)
    assert report.stored == 2 and report.skipped_count == 5
    reasons = {s.line: (s.id, s.reason) for s in report.skipped}
    assert reasons[2] == ("ring_open", "RDKit cannot parse the SMILES")
    assert reasons[3] == (None, "no id")
    assert reasons[4][1] == "the id appears earlier in the input"
    assert "longer than 63 bytes" in reasons[5][1]
    assert "SMILES is longer than 1023 bytes" in reasons[7][1]
    assert "skipped 5 molecules: line 2 (ring_open, SMILES 'C1CC'): RDKit cannot parse" in caplog.text
    with korvane.SearchEngine(tmp_path / "bad.h5") as engine:
        assert engine.smiles("ok1") == "CCO" and len(engine) == 2


def test_add_and_update_keep_search_exact(tmp_path, sample, queries):
    pairs, _, _ = sample
    path = tmp_path / "db.h5"
    korvane.build(pairs[:300], path, workers=1)
    report = korvane.add([("new1", "C1CC"), ("new2", "CCOC(=O)c1ccccc1")] + pairs[250:], path, workers=1)
    assert report.stored == 101 and report.skipped_count == 51
    assert report.skipped[0] == korvane.Skipped("new1", 1, "RDKit cannot parse the SMILES", "C1CC")
    assert report.skipped[1].reason == "the id is already in the database (use update to replace it)"
    replaced = [(pairs[0][0], "CCOC(=O)c1ccccc1N"), (pairs[310][0], "c1ccncc1")]
    report = korvane.update(replaced + [("nobody", "CCO")], path, workers=1)
    assert report.stored == 2 and report.skipped[0].reason == "the id is not in the database (use add to add it)"
    assert korvane.info(path).unclustered_bins == 0

    final = dict(pairs)
    final["new2"] = "CCOC(=O)c1ccccc1"
    final.update(replaced)
    ids = list(final)
    bits = morgan_bits([final[i] for i in ids])
    q_smiles, q_bits = queries
    with korvane.SearchEngine(path) as engine:
        assert len(engine) == 401
        assert engine.smiles(pairs[0][0]) == "CCOC(=O)c1ccccc1N"
        for smiles, qb in zip(q_smiles + ["CCOC(=O)c1ccccc1N"], list(q_bits) + list(morgan_bits(["CCOC(=O)c1ccccc1N"]))):
            assert_same_hits(engine.search(smiles, 0.3137), oracle(ids, bits, qb, 0.3137))
            assert_same_hits(engine.top_k(smiles, 7), oracle(ids, bits, qb, 0.0, 7))


def test_add_extends_the_stored_id_index_without_scanning_the_table(tmp_path, sample):
    import h5py

    pairs, _, _ = sample
    path = tmp_path / "db.h5"
    korvane.build(pairs[:200], path, workers=1)
    lines = []
    previous = korvaneLib.set_message_receiver(lambda stream, line: lines.append(line))
    try:
        assert korvane.add(pairs[200:260], path, workers=1, batch_size=25).stored == 60
    finally:
        korvaneLib.set_message_receiver(previous)
    assert not [line for line in lines if "Building map" in line]
    with h5py.File(path, "r") as f:
        index, table = f["MolIdIndexTable"][:], f["MoleculeDataTable"][:]
    assert sorted((r["ID"], int(r["index"])) for r in index) == sorted((r["ID"], k) for k, r in enumerate(table))
    assert len(index) == 260


def test_errors_are_clear(tmp_path, db):
    with korvane.SearchEngine(db) as engine:
        with pytest.raises(KeyError):
            engine.smiles("no-such-id")
        with pytest.raises(ValueError, match="query: RDKit cannot parse the SMILES 'C1CC'"):
            engine.search("C1CC")
        with pytest.raises(ValueError, match="query 2: RDKit cannot parse"):
            engine.batch_search(["CCO", "C1CC"])
        with pytest.raises(ValueError, match="query: the SMILES is empty"):
            engine.search("")
        with pytest.raises(ValueError, match="threshold must be between 0 and 1"):
            engine.search("CCO", threshold=1.5)
        with pytest.raises(ValueError, match="k must be at least 1"):
            engine.search("CCO", k=0)
        with pytest.raises(TypeError):
            engine.batch_search("CCO")
        with pytest.raises(TypeError):
            engine.search(3.5)
    assert engine.fp_store is None  # closed by the with block
    with pytest.raises(ValueError, match='mode must be "memory" or "disk"'):
        korvane.SearchEngine(db, mode="mem")
    with pytest.raises(FileNotFoundError):
        korvane.SearchEngine(tmp_path / "missing.h5")
    with pytest.raises(FileExistsError):
        korvane.build([("a", "CCO")], db, workers=1)
    with pytest.raises(FileNotFoundError):
        korvane.add([("a", "CCO")], tmp_path / "missing.h5")


def test_interrupted_build_leaves_no_file(tmp_path):
    def molecules():
        yield ("a", "CCO")
        yield ("b", "CCN")
        raise KeyboardInterrupt

    path = tmp_path / "db.h5"
    with pytest.raises(KeyboardInterrupt):
        korvane.build(molecules(), path, workers=1, batch_size=1)
    assert list(tmp_path.iterdir()) == []


def test_build_with_worker_processes_equals_one_process(tmp_path, sample):
    pairs = sample[0][:120] + [("bad", "C1CC")]
    one, many = tmp_path / "one.h5", tmp_path / "many.h5"
    korvane.build(pairs, one, workers=1)
    report = korvane.build(pairs, many, workers=2, batch_size=5000)
    assert report.stored == 120 and report.skipped[0].id == "bad"
    with korvane.SearchEngine(one) as a, korvane.SearchEngine(many) as b:
        for _, smiles in pairs[:10]:
            assert a.search(smiles, 0.3137) == b.search(smiles, 0.3137)


def test_batch_search_can_skip_bad_queries_and_hits_become_a_dataframe(db, caplog):
    queries = ["CCO", "C1CC", "", "c1ccccc1O"]
    with korvane.SearchEngine(db) as engine:
        # Skipped queries are warned of as warnings, seen without logging set up.
        with pytest.warns(UserWarning) as warned:
            results = engine.batch_search(queries, 0.2, k=3, errors="skip")
        assert results[1] == [] and results[2] == []
        assert results[0] == engine.search("CCO", 0.2, k=3) and results[3] == engine.search("c1ccccc1O", 0.2, k=3)
        messages = [str(w.message) for w in warned]
        assert any("query 2: RDKit cannot parse" in m for m in messages)
        assert any("query 3: the SMILES is empty" in m for m in messages)
        with pytest.raises(ValueError, match='errors must be "raise" or "skip"'):
            engine.batch_search(queries, errors="ignore")
        frame = korvane.to_dataframe(results, queries)
        assert list(frame.columns) == ["query", "rank", "id", "score", "smiles"]
        assert len(frame) == len(results[0]) + len(results[3])
        assert frame[frame["query"] == "CCO"]["id"].tolist() == [h.id for h in results[0]]
        single = korvane.to_dataframe(results[0])
        assert single["rank"].tolist() == list(range(1, len(results[0]) + 1)) and str(single["score"].dtype) == "float32"


@pytest.mark.parametrize("fp", [
    korvane.FingerprintType("morgan", chiral=True),
    korvane.FingerprintType("atom-pair", fp_size=512, counts=True),
    korvane.FingerprintType("rdkit", counts=True),
    korvane.FingerprintType("pattern", fp_size=2048),
])
def test_fingerprint_options_are_rdkit_s(tmp_path, sample, queries, fp):
    import numpy as np
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdFingerprintGenerator as gen

    def reference(mol):
        if fp.kind == "pattern":
            bv = Chem.PatternFingerprint(mol, fpSize=fp.fp_size)
            return np.array([bv.GetBit(i) for i in range(fp.fp_size)], dtype=np.uint8)
        make = {"morgan": lambda: gen.GetMorganGenerator(radius=2, fpSize=fp.fp_size, includeChirality=fp.chiral),
                "atom-pair": lambda: gen.GetAtomPairGenerator(fpSize=fp.fp_size, countSimulation=True),
                "rdkit": lambda: gen.GetRDKitFPGenerator(fpSize=fp.fp_size, countSimulation=True)}[fp.kind]
        return make().GetFingerprintAsNumPy(mol).astype(np.uint8)

    pairs, _, _ = sample
    pairs = pairs[:150]
    path = tmp_path / "db.h5"
    korvane.build(pairs, path, workers=1, fingerprint=fp)
    ids = [i for i, _ in pairs]
    bits = np.array([reference(Chem.MolFromSmiles(s)) for _, s in pairs])
    with korvane.SearchEngine(path) as engine:
        assert engine.fingerprint_type == fp
        for smiles in queries[0][:3]:
            expected = oracle(ids, bits, reference(Chem.MolFromSmiles(smiles)), 0.0, 5)
            assert_same_hits(engine.top_k(smiles, 5), expected)
    assert DataStructs  # the module is RDKit's own


def test_chirality_tells_enantiomers_apart_and_options_name_the_flags(tmp_path):
    pairs = [("R", "C[C@@H](N)C(=O)O"), ("S", "C[C@H](N)C(=O)O")]
    for chiral, expected in [(True, ["R"]), (False, ["R", "S"])]:
        path = tmp_path / f"{chiral}.h5"
        korvane.build(pairs, path, workers=1, fingerprint=korvane.FingerprintType(chiral=chiral))
        with korvane.SearchEngine(path) as engine:
            assert [h.id for h in engine.search("C[C@@H](N)C(=O)O", 1.0)] == expected
    for bad, message in [(dict(kind="maccs", chiral=True), "--chiral"), (dict(kind="pattern", counts=True), "--counts"),
                         (dict(fp_size=32), "--bits"), (dict(radius=11), "--radius")]:
        with pytest.raises(ValueError, match=message):
            korvane.FingerprintType(**bad)


def test_a_database_from_another_rdkit_warns(tmp_path, caplog):
    import json

    import h5py

    path = tmp_path / "db.h5"
    korvane.build([("a", "CCO"), ("b", "CCN")], path, workers=1)
    with h5py.File(path, "r+") as f:
        params = json.loads(f.attrs["fp_params"])
        params["rdkit"] = "2001.01.1"
        f.attrs["fp_params"] = json.dumps(params)
    with caplog.at_level(logging.WARNING, logger="korvane"):
        korvane.SearchEngine(path).close()
    assert "fingerprinted with RDKit 2001.01.1" in caplog.text


def test_fingerprinting_reports_progress_a_chunk_at_a_time(sample):
    from korvane.fingerprints import FingerprintType, fingerprint_smiles, make_pool

    smiles = [s for _, s in sample[0]] * 12 + ["C1CC"]  # 4801 molecules, one unparsable
    for workers in (1, 2):
        seen = []
        pool = make_pool(FingerprintType(), workers)
        with pool if pool is not None else __import__("contextlib").nullcontext():
            ok, packed = fingerprint_smiles(smiles, FingerprintType(), pool, workers, on_chunk=seen.append)
        assert sum(seen) == len(smiles) and len(seen) >= 3 and max(seen) <= 2000
        assert ok.sum() == len(packed) == len(smiles) - 1
