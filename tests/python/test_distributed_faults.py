"""Sharded databases when something fails under them: a client whose lease
lapses in the middle of an add or update, and two adds at once."""

import hashlib
import importlib
import os
import threading
import time

import pytest

pytest.importorskip("distributed")

import korvane  # noqa: E402
import korvane.distributed as kd  # noqa: E402
from korvane.distributed import lease  # noqa: E402
from chem import QUERIES, SAMPLE, read_smi  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

ID_CHARS = 24


@pytest.fixture(autouse=True)
def package_receiver(core_prints):
    korvane._messages.install()


@pytest.fixture(scope="module")
def client():
    # Two threads a worker, as users' workers mostly have: shard tasks share
    # a process, and one held up on purpose never keeps another waiting.
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def molecules():
    return read_smi(SAMPLE)


@pytest.fixture(scope="module")
def queries(molecules):
    return [s for _, s in read_smi(QUERIES)] + [s for _, s in molecules[::50]]


def _answers(engine, queries):
    return engine.batch_search(queries, 0.3, 10)


def _one_file_answers(pairs, queries, path):
    """The answers of one database file of ``pairs``, built at ``path``."""
    korvane.build(pairs, path, workers=1, mol_id_max_chars=ID_CHARS)
    with korvane.SearchEngine(path) as one:
        return _answers(one, queries)


def _files(folder):
    """Every file of the folder with a digest of its bytes."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir())}


def _wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting: {what}"
        time.sleep(0.05)


# -------------------------------------------- a lease lost during a change --

def _held_reading(shard_file, marker):
    """Run on a worker: the shard task of ``shard_file`` takes its first
    molecule, says so in the file ``marker``, and reads no further until its
    client's lease is lost; the other shards read as usual."""
    from korvane.distributed.lease import CHECK_EVERY, lease_lost, while_leased

    build = importlib.import_module("korvane.distributed.build")  # the module; the package's "build" is the function

    def held(items, path, stale_after, what):
        for n, item in enumerate(while_leased(items, path, stale_after, what)):
            if n == 0 and shard_file in what:
                open(marker, "w").close()
                deadline = time.monotonic() + 60
                while lease_lost(path, stale_after) is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(CHECK_EVERY)  # due for its next look at the lease
            yield item

    build.while_leased = held


def _usual_reading():
    from korvane.distributed.lease import while_leased

    importlib.import_module("korvane.distributed.build").while_leased = while_leased


def _task_states(prefix, dask_scheduler=None):
    return {str(k): ts.state for k, ts in dask_scheduler.tasks.items() if str(k).startswith(prefix)}


@pytest.mark.parametrize("action", ["add", "update"])
def test_a_change_whose_lease_lapses_changes_no_shard(client, molecules, queries, tmp_path, monkeypatch, action):
    """The client's lease-refresh thread stalls while one shard's task has
    finished its change and the other's still reads: the reading task stops
    with LeaseLost, the command fails naming it, and the folder is as it was
    before the command, byte for byte; the next change goes through."""
    old, new = molecules[:250], molecules[250:]
    changes = new if action == "add" else [(i, new[n][1]) for n, (i, _) in enumerate(old[:120])]
    after = old + new if action == "add" else changes + old[120:]
    folder = tmp_path / "db.shards"
    kd.build(old, folder, shards=2, client=client, mol_id_max_chars=ID_CHARS)
    before = _files(folder)
    marker = tmp_path / "reading"
    client.run(_held_reading, "shard-0001.h5", str(marker))
    outcome = {}

    def run():
        try:
            outcome["report"] = getattr(kd, action)(changes, folder, client=client)
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    try:
        with monkeypatch.context() as stalled:
            stalled.setattr(lease, "REFRESH", 3600.0)  # the refresh thread never comes round
            thread = threading.Thread(target=run)
            thread.start()
            first = f"korvane-{action}-shard-0-"
            _wait_for(lambda: marker.exists() and "memory" in
                      client.run_on_scheduler(_task_states, prefix=first).values(), "shard 0 changed, shard 1 reading")
            stale = time.time() - 2 * lease.STALE_AFTER
            os.utime(next(folder.glob(".korvane-lease-*")), (stale, stale))
            thread.join(60)
            assert not thread.is_alive()
    finally:
        client.run(_usual_reading)
    error = outcome.get("error")
    assert isinstance(error, kd.ShardError) and error.shard == 1, outcome
    assert "LeaseLost" in str(error) and "not renewed its lease" in str(error)
    assert "no shard was changed" in str(error)
    assert _files(folder) == before
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert _answers(engine, queries) == _one_file_answers(old, queries, tmp_path / "before.h5")
    report = getattr(kd, action)(changes, folder, client=client)
    assert report.stored == len(changes) and not report.skipped
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert _answers(engine, queries) == _one_file_answers(after, queries, tmp_path / "after.h5")
    assert sorted(p.name for p in folder.iterdir()) == sorted(before)


def test_two_changes_of_a_folder_at_once_both_arrive_whole(client, molecules, queries, tmp_path, monkeypatch):
    """Two clients add to one folder at the same time. Each shard task
    changes a copy of its shard, put in place when its whole command is
    done; the second command waits for the first (the folder's writer lock)
    instead of changing copies of the shards the first is about to replace."""
    monkeypatch.setenv("KORVANE_LOCK_TIMEOUT", "120")  # however slow the first is
    folder = tmp_path / "db.shards"
    kd.build(molecules[:200], folder, shards=2, client=client, mol_id_max_chars=ID_CHARS)
    batches = [molecules[200:300], molecules[300:]]
    start = threading.Barrier(2)
    reports, errors = [], []

    def add(batch):
        start.wait()
        try:
            reports.append(kd.add(batch, folder, client=client))
        except Exception as e:  # noqa: BLE001 - handed to the test
            errors.append(e)

    threads = [threading.Thread(target=add, args=(batch,)) for batch in batches]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not errors and sorted(r.stored for r in reports) == [100, 100]
    assert kd.info(folder).molecules == len(molecules)
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert _answers(engine, queries) == _one_file_answers(molecules, queries, tmp_path / "one.h5")

