"""korvane.open on a file and on a sharded folder, the typed errors a
damaged or half-written file raises, and a query refused once, with the same
message, by every way into a search."""

import subprocess
from pathlib import Path
import sys

import numpy as np
import pytest

import korvane
import korvaneLib
from chem import read_smi
from helpers import break_first_member
from test_journal_and_failed_writes import killed_add


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("open") / "db.h5"
    korvane.build(read_smi()[:100], path, workers=1)
    return path


def test_open_gives_a_file_engine_for_a_file(db):
    with korvane.open(db, mode="disk") as engine:
        assert isinstance(engine, korvane.SearchEngine) and isinstance(engine, korvane.Engine)
        assert engine.mode == "disk" and not engine.sharded and len(engine) == 100
        with korvane.SearchEngine(db) as direct:
            assert engine.top_k("CCO", 5) == direct.top_k("CCO", 5)
    assert engine.closed


def test_importing_korvane_leaves_dask_out():
    code = "import sys, korvane, korvane.cli; print('dask' in sys.modules or 'distributed' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip() == "False"


def test_open_gives_a_sharded_engine_for_a_folder(db, tmp_path):
    kd = pytest.importorskip("korvane.distributed")
    pairs = read_smi()[:100]
    kd.build(pairs, tmp_path / "lib.shards", shards=2, client=None, progress=False)
    with korvane.open(tmp_path / "lib.shards") as engine, korvane.open(db) as one:
        assert isinstance(engine, kd.ShardedSearchEngine) and isinstance(engine, korvane.Engine)
        assert engine.sharded and len(engine) == len(one) == 100
        assert engine.top_k("CCO", 5) == one.top_k("CCO", 5)
        ids = [pairs[7][0], "no-such-id", pairs[3][0]]
        assert engine.smiles_of(ids) == one.smiles_of(ids) == [pairs[7][1], None, pairs[3][1]]
        request = korvane.SearchRequest.check(0.2, k=3, metric="dice")
        rows = np.stack([engine.encoder.encode_packed(q) for q in ("CCO", "c1ccccc1")])
        assert engine.search_packed(rows, request) == one.search_packed(rows, request)


def test_a_folder_without_a_manifest_is_refused_by_name(tmp_path):
    pytest.importorskip("korvane.distributed")
    with pytest.raises(FileNotFoundError, match="no manifest korvane-shards.json"):
        korvane.open(tmp_path)


def test_a_damaged_file_raises_damaged_file_error_from_the_core_and_from_info(db, tmp_path):
    damaged = tmp_path / "damaged.h5"
    damaged.write_bytes(db.read_bytes())
    break_first_member(damaged)  # a popcount word that no longer counts its bits
    for attempt in (lambda: korvane.open(damaged), lambda: korvane.info(damaged, check=True)):
        with pytest.raises(korvane.DamagedFileError, match=f"^damaged database file '{damaged}': ") as caught:
            attempt()
        assert isinstance(caught.value, RuntimeError)
    assert korvane.DamagedFileError is korvaneLib.DamagedFileError


def test_readers_of_a_file_left_half_written_read_the_state_before(tmp_path):
    # A store killed in the middle of an in-place write leaves its journal:
    # readers read the last committed state through it and leave the file
    # and journal as they are; the next write rolls it back.
    path = tmp_path / "db.h5"
    korvane.build(read_smi()[:100], path, workers=1)
    killed_add(path)
    half_written = path.read_bytes()
    with korvane.SearchEngine(path) as engine:
        assert len(engine) == 100
    assert korvane.info(path, check=True).molecules == 100
    assert path.read_bytes() == half_written and Path(f"{path}-journal").exists()
    assert korvane.add([("late", "CCN")], path, workers=1).stored == 1
    assert not Path(f"{path}-journal").exists() and korvane.info(path).molecules == 101


@pytest.mark.parametrize("options, error, message", [
    ({"threshold": 1.5}, ValueError, "threshold must be between 0 and 1, not 1.5"),
    ({"threshold": "high"}, TypeError, "threshold must be a number, not str"),
    ({"k": 0}, ValueError, r"k must be at least 1 \(or None for every hit\), not 0"),
    ({"k": 2.5}, TypeError, "k must be an int or None, not float"),
    ({"metric": "jaccard"}, ValueError, "unknown metric 'jaccard'; choose one of tanimoto, dice, cosine, tversky"),
    ({"metric": "tversky", "alpha": -1}, ValueError, "alpha must be between 0 and 1, not -1"),
    ({"metric": "tanimoto", "alpha": 0.3}, ValueError, "the tanimoto metric takes no alpha"),
    ({"metric": "dice", "beta": 0.9}, ValueError, "the dice metric takes no beta"),
    ({"alpha": 0.2, "beta": 0.8}, ValueError, "the tanimoto metric takes no alpha"),
    ({"threads": -1}, ValueError, r"threads must be 0 \(one per core\) or more, not -1"),
])
def test_a_bad_option_is_refused_alike_by_the_request_and_every_search(db, options, error, message):
    with pytest.raises(error, match=message):
        korvane.SearchRequest.check(**options)
    with korvane.open(db) as engine:
        for search in (lambda: engine.search("CCO", **options), lambda: engine.batch_search(["CCO"], **options)):
            with pytest.raises(error, match=message):
                search()


def test_a_request_knows_its_limit_and_metric():
    request = korvane.SearchRequest.check(0.5, k=None, metric="tversky", alpha=0.9, beta=0.1)
    assert request.k is None and request.limit == 2**31 - 1
    assert request.metric_options() == {"metric": "tversky", "alpha": 0.9, "beta": 0.1}
    assert korvane.SearchRequest.check(0.5, k=7).k == 7


def test_the_limits_are_the_cores():
    assert (korvane.MAX_ID_BYTES, korvane.MAX_SMILES_BYTES) == (korvaneLib.MAX_ID_BYTES, korvaneLib.MAX_SMILES_BYTES)
    assert korvane.METRICS == tuple(korvaneLib.METRICS)
    assert tuple(korvane.KINDS) == tuple(korvaneLib.FINGERPRINT_KINDS)
