"""Sharded databases when something fails under them: a client whose lease
lapses in the middle of an add or update, two adds at once, a shard file
replaced, written over or removed under a loaded engine, and a scheduler
that restarts (on a cluster started with Dask's own ``dask scheduler`` and
``dask worker`` commands)."""

import hashlib
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest

pytest.importorskip("distributed")

import korvane  # noqa: E402
import korvane.distributed as kd  # noqa: E402
from korvane.distributed import lease  # noqa: E402
from chem import QUERIES, SAMPLE, read_smi  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

ID_CHARS = 24
#: Seconds a new Dask process may take to start: a busy machine makes it long.
STARTING = 120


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


# ---------------------------------- a shard file changed under an engine --

@pytest.fixture(scope="module")
def folders(client, molecules, tmp_path_factory):
    """A database of 2 shards, and another of other molecules."""
    root = tmp_path_factory.mktemp("folders")
    kd.build(molecules[:250], root / "db.shards", shards=2, client=client, mol_id_max_chars=ID_CHARS)
    kd.build(molecules[250:], root / "other.shards", shards=2, client=client, mol_id_max_chars=ID_CHARS)
    return root / "db.shards", root / "other.shards"


def _rebuilt_with_half(folder, other, client, molecules):
    path = folder / "shard-0000.h5"
    with korvane.SearchEngine(path) as shard:
        pairs = [(h.id, h.smiles) for h in shard.search("C", threshold=0.0)]
    korvane.build(pairs[::2], folder / "rebuilt.h5", workers=1, mol_id_max_chars=ID_CHARS)
    os.replace(folder / "rebuilt.h5", path)


def _overwritten_by_another_folders_shard(folder, other, client, molecules):
    shutil.copyfile(other / "shard-0000.h5", folder / "shard-0000.h5")  # in place: the same file, other bytes


def _removed(folder, other, client, molecules):
    (folder / "shard-0000.h5").unlink()


def _added_to(folder, other, client, molecules):
    kd.add(molecules[300:340], folder, client=client)


def _holder(client, engine, shard):
    return next(iter(client.who_has([engine._loaded[shard]])[engine._loaded[shard].key]))


def _kill(client, worker):
    """Kills a worker's process; returns once the scheduler has let it go and
    its nanny's new process has joined."""
    os.kill(client.run(os.getpid)[worker], signal.SIGKILL)
    _wait_for(lambda: worker not in client.scheduler_info(n_workers=-1)["workers"]
              and len(client.scheduler_info(n_workers=-1)["workers"]) == 2, "the worker replaced", STARTING)


@pytest.mark.parametrize("change, mode, meanwhile, refusal", [
    (_rebuilt_with_half, "memory", "as loaded", "holds another database"),
    (_overwritten_by_another_folders_shard, "disk", "refused", "holds another database"),
    (_removed, "disk", "as loaded", "its file is gone"),
    (_added_to, "memory", "as loaded", r"holds \d+ molecules, the engine loaded \d+"),
])
def test_a_shard_file_changed_under_a_loaded_engine_is_never_searched_unseen(
        client, folders, molecules, queries, tmp_path, change, mode, meanwhile, refusal):
    """A loaded engine's shard file is replaced, rewritten, removed or added
    to. The engine answers from the file it loaded while it still has it
    open, or refuses naming the shard; once the shard's worker dies and the
    shard must be opened again, the file is another than the one loaded and
    the engine refuses, naming the shard. Never an answer of the new file
    mixed with the other shards'."""
    folder = tmp_path / "db.shards"
    shutil.copytree(folders[0], folder)
    with kd.ShardedSearchEngine(folder, client, mode) as engine:
        expected = _answers(engine, queries)
        change(folder, folders[1], client, molecules)
        if meanwhile == "as loaded":
            assert _answers(engine, queries) == expected
        else:
            with pytest.raises(kd.ShardError, match="shard 0 .*written over in place") as caught:
                _answers(engine, queries)
            assert caught.value.shard == 0
        _kill(client, _holder(client, engine, 0))
        with pytest.raises(kd.ShardError, match=f"shard 0 .*{refusal}") as caught:
            _answers(engine, queries)
        assert caught.value.shard == 0
        with pytest.raises(kd.ShardError, match="shard 0 "):  # and again: never a late answer
            engine.smiles_of([i for i, _ in molecules[:250]])


# ----------------------------------------------- a scheduler restarted --

DASK = Path(sys.executable).with_name("dask")  # the environment's own command


@contextmanager
def _processes(log_folder):
    """Starts ``dask ...`` commands, each in a process group of its own
    (a worker's nanny starts the worker process), and kills every group at
    the end, whatever happened."""
    started = []

    def start(*args):
        log = open(log_folder / f"{args[0]}-{len(started)}.log", "w")
        started.append(subprocess.Popen([str(DASK), *args], stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True))
        log.close()
        return started[-1]

    try:
        yield start
    finally:
        for process in started:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in started:
            process.wait(timeout=30)


def _scheduler(start, address_file, port):
    address_file.unlink(missing_ok=True)
    process = start("scheduler", "--host", "127.0.0.1", "--port", str(port), "--scheduler-file", str(address_file),
                    "--no-dashboard")
    _wait_for(lambda: process.poll() is None and address_file.exists() and address_file.read_text().strip()
              or process.poll() is not None, "the scheduler's address", STARTING)
    assert process.poll() is None, "the scheduler did not start"
    return process, json.loads(address_file.read_text())["address"]


def _workers(start, address_file, scratch):
    return [start("worker", "--scheduler-file", str(address_file), "--nthreads", "1", "--host", "127.0.0.1",
                  "--no-dashboard", "--local-directory", str(scratch)) for _ in range(2)]


def _search_in_time(engine, queries):
    """The engine's answer, or what it raised, within 30 s."""
    outcome = {}

    def run():
        try:
            outcome["answer"] = _answers(engine, queries)
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(30)
    assert not thread.is_alive(), "the search still waits"
    return outcome


@pytest.mark.parametrize("address", ["the same", "another"])
def test_after_a_scheduler_restart_the_old_engine_says_to_reopen_and_a_new_one_answers(
        molecules, queries, tmp_path, address):
    """A cluster of ``dask scheduler`` and ``dask worker`` processes builds
    and searches a sharded database as a local cluster does. Its scheduler is
    killed and started again (at the same address, where the client and
    workers find it again, or at another) and the workers with it: the
    engine opened before refuses at once, saying to open a new engine, and a
    new engine answers as one file does."""
    address_file = tmp_path / "scheduler.json"
    folder = tmp_path / "db.shards"
    pairs = molecules[:200]
    expected = _one_file_answers(pairs, queries, tmp_path / "one.h5")
    with _processes(tmp_path) as start, ExitStack() as stack:
        scheduler, first = _scheduler(start, address_file, 0)
        workers = _workers(start, address_file, tmp_path)
        with Client(scheduler_file=str(address_file), timeout=STARTING) as client:
            client.wait_for_workers(2, timeout=STARTING)
            kd.build(pairs, folder, shards=3, client=client, mol_id_max_chars=ID_CHARS)
            with kd.ShardedSearchEngine(folder, client) as engine:
                assert _answers(engine, queries) == expected
                for process in [scheduler] + workers:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait(timeout=30)
                port = first.rsplit(":", 1)[1] if address == "the same" else 0
                _, second = _scheduler(start, address_file, port)
                _workers(start, address_file, tmp_path)
                assert (second == first) == (address == "the same")
                outcome = _search_in_time(engine, queries)
                error = outcome.get("error")
                assert isinstance(error, kd.ClusterLostError), outcome
                assert "close the engine and open a new one" in str(error)
            if address == "the same":  # the client found the scheduler again: a new engine opens through it
                _wait_for(lambda: client.status == "running", "the client back", STARTING)
                again = client
            else:
                again = stack.enter_context(Client(scheduler_file=str(address_file), timeout=STARTING))
            again.wait_for_workers(2, timeout=STARTING)
            with kd.ShardedSearchEngine(folder, again) as engine:
                assert _answers(engine, queries) == expected
