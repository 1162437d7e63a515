"""Similarity matrices, Butina and sphere-exclusion clusters and MaxMin picks
of real molecules, against RDKit and numpy brute force, through the API and
the command line."""

import csv
import io

import numpy as np
import pytest

import korvane
from chem import QUERIES, SAMPLE, morgan_bits, read_smi, tanimoto
from helpers import run, tsv

#: Molecules stored twice under other ids: the same fingerprint elsewhere.
DUPLICATES = 12


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    """The sample with some molecules again under new ids, and its molecules
    in database order: ids and 0/1 fingerprint rows."""
    pairs = read_smi(SAMPLE)
    pairs += [(f"dup{i}", s) for i, (_, s) in enumerate(pairs[::33][:DUPLICATES])]
    path = tmp_path_factory.mktemp("analysis") / "sample.h5"
    korvane.build(pairs, path, workers=1)
    ids = korvane.similarity_matrix(path, 1.0).ids
    smiles = dict(pairs)
    return path, ids, morgan_bits([smiles[i] for i in ids])


def brute_scores(bits):
    """The single-precision Tanimoto of every pair (the search's scores)."""
    return np.stack([tanimoto(bits, row) for row in bits])


def rdkit_fps(db):
    from rdkit import DataStructs

    _, _, bits = db
    fps = []
    for row in bits:
        fp = DataStructs.ExplicitBitVect(len(row))
        fp.SetBitsFromList(np.flatnonzero(row).tolist())
        fps.append(fp)
    return fps


def stored(matrix):
    """{(row, col): score} of the stored entries, explicit zeros included."""
    coo = matrix.tocoo()
    return {(int(r), int(c)): float(v) for r, c, v in zip(coo.row, coo.col, coo.data)}


# ------------------------------------------------------------- matrices --

@pytest.mark.parametrize("threshold", [0.0, 0.35, 0.7, 1.0])
def test_nxn_is_every_pair_reaching_the_threshold_but_the_diagonal(db, threshold):
    path, ids, bits = db
    m = korvane.similarity_matrix(path, threshold, threads=2)
    scores = brute_scores(bits)
    want = {(i, j): float(scores[i, j]) for i, j in zip(*np.nonzero(scores >= np.float32(threshold))) if i != j}
    assert m.ids == m.column_ids == ids and m.matrix.shape == (len(ids), len(ids))
    assert m.matrix.dtype == np.float32 and m.matrix.has_sorted_indices
    assert stored(m.matrix) == want
    # Each duplicate is its twin's neighbour at 1, never its own.
    twins = [(ids.index(f"dup{k}"), int(np.flatnonzero((bits == bits[ids.index(f"dup{k}")]).all(axis=1))[0]))
             for k in range(DUPLICATES)]
    assert all(m.matrix[a, b] == 1.0 and m.matrix[b, a] == 1.0 for a, b in twins)


@pytest.mark.parametrize("k", [1, 3])
def test_k_keeps_each_rows_best_with_ties_by_id(db, k):
    path, ids, bits = db
    m = korvane.similarity_matrix(path, 0.2, k=k)
    scores = brute_scores(bits)
    for i in range(len(ids)):
        row = [(-scores[i, j], ids[j], j) for j in range(len(ids)) if j != i and scores[i, j] >= np.float32(0.2)]
        want = sorted(row)[:k]
        lo, hi = m.matrix.indptr[i], m.matrix.indptr[i + 1]
        assert sorted(m.matrix.indices[lo:hi].tolist()) == sorted(j for _, _, j in want), ids[i]


def test_queries_from_a_file_a_second_database_or_pairs_give_the_same_rows(db, tmp_path):
    path, ids, bits = db
    queries = read_smi(QUERIES)
    qbits = morgan_bits([s for _, s in queries])
    other = tmp_path / "queries.h5"
    korvane.build(QUERIES, other, workers=1)
    from_file = korvane.similarity_matrix(path, 0.3, queries=QUERIES)
    from_pairs = korvane.similarity_matrix(path, 0.3, queries=queries + [("bad", "not a smiles")])
    from_db = korvane.similarity_matrix(path, 0.3, queries=other)
    assert from_file.ids == from_pairs.ids == [i for i, _ in queries]
    assert from_file.left_out == from_db.left_out == [] and [n for n, _ in from_pairs.left_out] == ["bad"]
    assert from_file.column_ids == ids and from_file.matrix.shape == (len(queries), len(ids))
    want = {(q, j): float(s) for q, row in enumerate(qbits)
            for j, s in enumerate(tanimoto(bits, row)) if s >= np.float32(0.3)}
    assert want and stored(from_file.matrix) == stored(from_pairs.matrix) == want
    order = [from_db.ids.index(i) for i in from_file.ids]
    assert stored(from_db.matrix[order]) == want
    none = korvane.similarity_matrix(path, 1.0, queries=QUERIES)
    assert none.matrix.shape == (len(queries), len(ids)) and none.matrix.nnz == 0


def test_save_writes_npz_that_scipy_and_load_read_and_tsv(db, tmp_path):
    import scipy.sparse

    path, ids, _ = db
    m = korvane.similarity_matrix(path, 0.6, k=4)
    m.save(tmp_path / "m.npz")
    back = korvane.SimilarityMatrix.load(tmp_path / "m.npz")
    assert back.ids == m.ids and back.column_ids == m.column_ids
    assert (back.matrix != m.matrix).nnz == 0
    assert (scipy.sparse.load_npz(tmp_path / "m.npz") != m.matrix).nnz == 0
    m.save(tmp_path / "m.tsv")
    rows = list(csv.DictReader(io.StringIO((tmp_path / "m.tsv").read_text()), delimiter="\t"))
    assert len(rows) == m.matrix.nnz
    assert {(r["query"], r["id"]): float(r["score"]) for r in rows} == pytest.approx(
        {(ids[i], ids[j]): s for (i, j), s in stored(m.matrix).items()}, abs=1e-6)
    with pytest.raises(ValueError, match=r"\.npz or \.tsv"):
        m.save(tmp_path / "m.csv")


@pytest.mark.parametrize("call, error, message", [
    (lambda p: korvane.similarity_matrix(p, 1.5), ValueError, "between 0 and 1"),
    (lambda p: korvane.similarity_matrix(p, 0.5, k=0), ValueError, "at least 1"),
    (lambda p: korvane.similarity_matrix(p, 0.5, threads=-1), ValueError, "threads"),
    (lambda p: korvane.similarity_matrix(p.with_name("missing.h5")), FileNotFoundError, "missing.h5"),
    (lambda p: korvane.similarity_matrix(p, queries=p.with_name("q.smi")), FileNotFoundError, "q.smi"),
    (lambda p: korvane.butina(p, -0.1), ValueError, "between 0 and 1"),
    (lambda p: korvane.pick_diverse(p, 0), ValueError, "at least 1"),
    (lambda p: korvane.pick_diverse(p, 10_000), ValueError, "holds 412 molecules"),
    (lambda p: korvane.pick_diverse(p, 3, seed_ids=["MOSES_SC0000001", "nope"]), KeyError, "nope"),
    (lambda p: korvane.pick_diverse(p, 3, seed_ids=["dup1", "dup1"]), ValueError, "twice"),
    (lambda p: korvane.pick_diverse(p, 1, seed_ids=["dup1", "dup2"]), ValueError, "2 seeds"),
])
def test_bad_arguments_are_refused_naming_what_is_wrong(db, call, error, message):
    with pytest.raises(error, match=message):
        call(db[0])


def test_a_database_of_other_fingerprints_is_refused_as_queries(db, tmp_path):
    other = tmp_path / "maccs.h5"
    korvane.build(QUERIES, other, workers=1, fingerprint=korvane.FingerprintType("maccs"))
    with pytest.raises(ValueError, match="other fingerprints"):
        korvane.similarity_matrix(db[0], 0.5, queries=other)


# ------------------------------------------------------------- clusters --

def rdkit_butina(db, cutoff):
    from rdkit import DataStructs
    from rdkit.ML.Cluster import Butina

    fps = rdkit_fps(db)
    dists = []
    for i in range(1, len(fps)):
        dists.extend(1 - x for x in DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]))
    ids = db[1]
    return [[ids[j] for j in c] for c in Butina.ClusterData(dists, len(fps), cutoff, isDistData=True)]


@pytest.mark.parametrize("threshold", [0.0, 0.35, 0.6, 0.7, 1.0])
def test_butina_is_rdkits_clustering(db, threshold):
    got = korvane.butina(db[0], threshold)
    assert got == rdkit_butina(db, 1 - threshold)
    assert sorted(i for c in got for i in c) == sorted(db[1])


def test_butina_decides_pairs_at_the_threshold_as_rdkit_in_double_precision(db):
    """Thresholds on and next to exact similarities of pairs: where the
    single-precision score and the double-precision distance disagree."""
    from rdkit import DataStructs

    fps = rdkit_fps(db)
    sims = sorted({s for i in range(0, 400, 40) for s in DataStructs.BulkTanimotoSimilarity(fps[i], fps)
                   if 0.4 < s < 0.9})
    with korvane.SearchEngine(db[0]) as engine:
        for s in sims[:: max(1, len(sims) // 6)]:
            for t in (s, np.nextafter(s, 0.0), np.nextafter(s, 1.0), float(np.float32(s))):
                assert korvane.butina(engine, float(t)) == rdkit_butina(db, 1 - float(t)), t


def brute_sphere(ids, scores, threshold):
    cluster = [-1] * len(ids)
    leaders = []
    for i in range(len(ids)):
        if cluster[i] < 0:
            for j in np.flatnonzero(scores[i] >= np.float32(threshold)):
                if cluster[j] < 0:
                    cluster[j] = len(leaders)
            cluster[i] = len(leaders)
            leaders.append(i)
    return [[ids[lead]] + [ids[j] for j in range(len(ids)) if cluster[j] == c and j != lead]
            for c, lead in enumerate(leaders)]


@pytest.mark.parametrize("threshold", [0.0, 0.5, 0.7, 1.0])
def test_sphere_exclusion_leads_in_database_order(db, threshold):
    path, ids, bits = db
    got = korvane.sphere_exclusion(path, threshold)
    assert got == brute_sphere(ids, brute_scores(bits), threshold)


# ---------------------------------------------------------------- picks --

def brute_max_min(db, n, seeds=None):
    from rdkit import DataStructs

    _, ids, bits = db
    fps = rdkit_fps(db)
    if seeds:
        picks = [ids.index(s) for s in seeds]
    else:
        mean = bits.mean(axis=0)
        dot = bits @ mean
        centre = dot / (bits.sum(axis=1) + mean @ mean - dot)
        lowest = [i for i in range(len(ids)) if np.isclose(centre[i], centre.min(), rtol=0, atol=1e-12)]
        picks = [min(lowest, key=ids.__getitem__)]
    nearest = np.max([DataStructs.BulkTanimotoSimilarity(fps[p], fps) for p in picks], axis=0)
    distances = [None] * len(picks)
    while len(picks) < n:
        left = [i for i in range(len(ids)) if i not in picks]
        best = min(nearest[i] for i in left)
        pick = min((i for i in left if nearest[i] == best), key=ids.__getitem__)
        picks.append(pick)
        distances.append(1 - best)
        nearest = np.maximum(nearest, DataStructs.BulkTanimotoSimilarity(fps[pick], fps))
    return [(ids[p], d) for p, d in zip(picks, distances)]


@pytest.mark.parametrize("seeds", [None, ["dup3"], ["MOSES_SC0000010", "dup0"]])
def test_max_min_picks_the_farthest_molecule_each_time(db, seeds):
    got = korvane.pick_diverse(db[0], 25, seed_ids=seeds)
    assert [tuple(p) for p in got] == brute_max_min(db, 25, seeds)


def test_picking_every_molecule_ends_with_the_duplicates_at_distance_zero(db):
    got = korvane.pick_diverse(db[0], len(db[1]))
    assert sorted(p.id for p in got) == sorted(db[1])
    assert [p.distance for p in got[-DUPLICATES:]] == [0.0] * DUPLICATES
    distances = [p.distance for p in got[1:]]
    assert distances == sorted(distances, reverse=True)


# ----------------------------------------------------------- the command --



def test_command_line_matrix_cluster_and_pick_match_the_api(db, tmp_path):
    path, ids, _ = db
    run("matrix", path, "-t", "0.6", "-k", "2", "-o", tmp_path / "m.npz", "-q")
    api = korvane.similarity_matrix(path, 0.6, k=2)
    assert (korvane.SimilarityMatrix.load(tmp_path / "m.npz").matrix != api.matrix).nnz == 0
    rows = tsv(run("matrix", path, "--queries", QUERIES, "-t", "0.3", "-q").stdout)
    api = korvane.similarity_matrix(path, 0.3, queries=QUERIES)
    assert [(r["query"], r["id"]) for r in rows] == [(q, i) for q, i, _ in api.entries()] and rows
    # A query that cannot be read is named and makes the exit status 1; the
    # others' rows are still written.
    some_bad = tmp_path / "some_bad.smi"
    some_bad.write_text(QUERIES.read_text() + "C1CC unreadable\n")
    done = run("matrix", path, "--queries", some_bad, "-t", "0.3", "-q", ok=False)
    assert done.returncode == 1 and "unreadable" in done.stderr and "left out 1 queries" in done.stderr
    assert tsv(done.stdout) == rows

    for method, fn in (("butina", korvane.butina), ("sphere", korvane.sphere_exclusion)):
        run("cluster", path, "-t", "0.55", "--method", method, "-o", tmp_path / "c.tsv", "-q")
        rows = tsv((tmp_path / "c.tsv").read_text())
        clusters = fn(path, 0.55)
        assert [(r["id"], int(r["cluster"]), r["centroid"] == "1") for r in rows] == [
            (i, n, k == 0) for n, c in enumerate(clusters, start=1) for k, i in enumerate(c)]

    rows = tsv(run("pick", path, "-n", "5", "--seeds", "dup2").stdout)
    assert [r["id"] for r in rows] == [p.id for p in korvane.pick_diverse(path, 5, seed_ids=["dup2"])]
    assert rows[0]["distance"] == "" and float(rows[1]["distance"]) > 0


@pytest.mark.parametrize("args, status, message", [
    (["matrix", "{db}", "-t", "1.5"], 2, "--threshold must be between 0 and 1"),
    (["matrix", "{db}", "-o", "out.csv"], 2, "-o must name a .npz or .tsv file"),
    (["cluster", "{db}", "-k", "0"], 2, "unrecognized arguments"),
    (["pick", "{db}", "-n", "3", "--seeds", "nope"], 1, "korvane: error: seed id 'nope' is not in the database"),
    (["pick", "{db}", "-n", "5000"], 1, "holds 412 molecules"),
    (["cluster", "missing.h5"], 1, "no database at missing.h5"),
])
def test_command_line_errors_are_one_line(db, tmp_path, args, status, message):
    done = run(*[a.format(db=db[0]) for a in args], ok=False)
    assert done.returncode == status and message in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_the_picker_takes_picks_in_any_batches_and_refuses_bad_arrays():
    import korvaneLib

    rng = np.random.default_rng(3)
    words = rng.integers(0, 2**63, size=(300, 4), dtype=np.uint64) & rng.integers(0, 2**63, size=(300, 4),
                                                                                      dtype=np.uint64)
    words[7] = words[8]  # a tie
    pops = np.bitwise_count(words).sum(axis=1).astype(np.int32)
    ranks = np.arange(300, dtype=np.int64)[::-1].copy()  # ties go to the later row

    def picks(batch):
        picker = korvaneLib.MaxMinPicker(words, pops, ranks, [5])
        out = []
        while len(out) < 299:
            out += picker.pick(batch)
        assert picker.pick(3) == [] and picker.picked == 300
        return out

    assert picks(1) == picks(64) == picks(1000)
    for bad, error in [((words.astype(np.int64), pops, ranks, [0]), TypeError),
                       ((words[:, :2].T, pops, ranks, [0]), TypeError),
                       ((words, pops.astype(np.int64), ranks, [0]), TypeError),
                       ((words, pops, ranks, []), ValueError),
                       ((words, pops, ranks, [3, 3]), ValueError),
                       ((words, pops, ranks, [300]), ValueError)]:
        with pytest.raises(error):
            korvaneLib.MaxMinPicker(*bad)
    with pytest.raises(ValueError, match="threads"):
        korvaneLib.MaxMinPicker(words, pops, ranks, [0], threads=-1)


def test_picks_shared_out_to_threads_are_the_plain_algorithms():
    """Rows enough for the scan to be shared out in blocks: on one thread
    and on two, the picks and distances of comparing every row with every
    pick (numpy, in double precision), ties to the smallest rank."""
    import korvaneLib

    rng = np.random.default_rng(11)
    rows = 70_000
    words = rng.integers(0, 2**63, size=(rows, 2), dtype=np.uint64) & rng.integers(0, 2**63, size=(rows, 2),
                                                                                       dtype=np.uint64)
    words[rows - 1] = words[17]  # a tie far apart
    pops = np.bitwise_count(words).sum(axis=1).astype(np.int32)
    ranks = rng.permutation(rows).astype(np.int64)

    def similarity(pick):
        common = np.bitwise_count(words & words[pick]).sum(axis=1).astype(np.float64)
        union = pops.astype(np.float64) + pops[pick] - common
        return np.divide(common, union, out=np.zeros(rows), where=union != 0)

    picks, nearest, expected = [3], similarity(3), []
    for _ in range(40):
        left = np.ones(rows, dtype=bool)
        left[picks] = False
        best = nearest[left].min()
        pick = min(np.flatnonzero(left & (nearest == best)), key=lambda r: ranks[r])
        expected.append((int(pick), 1.0 - best))
        picks.append(int(pick))
        nearest = np.maximum(nearest, similarity(pick))
    for threads in (1, 2):
        got = korvaneLib.MaxMinPicker(words, pops, ranks, [3], threads=threads).pick(40)
        assert got == expected, threads
