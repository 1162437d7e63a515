"""Killing a Dask worker while it searches a shard: the pieces that the
sharded-engine tests on a local cluster and on separate processes share."""

import os
import signal
import threading
import time

#: Seconds a new Dask worker process may take to start (a nanny's restart
#: after a kill): a busy machine makes it long.
STARTING = 120


def pids(client):
    return client.run(os.getpid)


def slow_batches(seconds, marker):
    """Run on a worker: its file engines wait before every search of a shard, so
    that the test can kill the worker while it searches; the file ``marker``
    tells that one has begun."""
    import korvane.search

    original = korvane.search.SearchEngine.search_rows

    def slow(self, *args, **kwargs):
        open(marker, "w").close()
        time.sleep(seconds)
        return original(self, *args, **kwargs)

    korvane.search.SearchEngine.search_rows = slow


def kill_while_searching(client, engine, queries, victim, marker, **search):
    """Runs a batch search in a thread and kills the worker ``victim`` (its
    process, by pid) once it is searching a shard; returns the answer or the
    exception of the search."""
    pid = pids(client)[victim]
    client.run(slow_batches, 1.0, str(marker), workers=[victim])
    outcome = {}

    def run():
        try:
            outcome["answer"] = engine.batch_search(queries, **search)
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 30
    while not marker.exists():
        assert time.monotonic() < deadline, "the victim never searched"
        time.sleep(0.01)
    time.sleep(0.2)  # inside the slowed search
    os.kill(pid, signal.SIGKILL)
    thread.join(120)
    assert not thread.is_alive()
    client.wait_for_workers(2, timeout=STARTING)  # the nanny starts a new process
    return outcome
