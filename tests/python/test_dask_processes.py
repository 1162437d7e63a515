"""A sharded database on a Dask cluster of separate processes, started with
Dask's own commands (``dask scheduler``, ``dask worker``) as on many
machines: built and searched through the command line and the API, with the
answers of a single file, and a worker killed in the middle of a batch."""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("distributed")

import korvane  # noqa: E402
import korvane.distributed as kd  # noqa: E402
from chem import QUERIES, SAMPLE, read_smi  # noqa: E402
from dask_faults import STARTING, kill_while_searching, pids  # noqa: E402
from distributed import Client  # noqa: E402
from helpers import run_expecting as run  # noqa: E402

DASK = str(Path(sys.executable).with_name("dask"))
HERE = Path(__file__).resolve().parent


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(procs) -> None:
    for p in procs:
        if p.poll() is None:
            p.terminate()
    deadline = time.monotonic() + 20
    for p in procs:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two workers (one thread each, under their nannies),
    each its own process, on 127.0.0.1; the workers can import the tests'
    helpers (to be slowed down)."""
    logs = tmp_path_factory.mktemp("dask-logs")
    address = f"tcp://127.0.0.1:{_free_port()}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    commands = [[DASK, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1], "--no-dashboard"]]
    commands += [[DASK, "worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard", "--name",
                  f"w{i}"] for i in range(2)]
    procs = []
    try:
        for i, command in enumerate(commands):
            with open(logs / f"process{i}.log", "w") as log:
                procs.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log, env=env))
        client = Client(address, timeout=60)
        try:
            client.wait_for_workers(2, timeout=STARTING)
            yield address, client
        finally:
            client.close()
    finally:
        _stop(procs)


def test_separate_processes_build_and_search_as_one_file(cluster, tmp_path):
    address, client = cluster
    pairs = read_smi(SAMPLE)
    (tmp_path / "in.smi").write_text("".join(f"{s} {i}\n" for i, s in pairs))
    queries = [s for _, s in read_smi(QUERIES)][:12]
    one, folder = tmp_path / "one.h5", tmp_path / "db.shards"
    korvane.build(pairs, one, workers=1)
    run("build", tmp_path / "in.smi", folder, "--shards", "3", "--scheduler", address, "-q")
    with korvane.SearchEngine(one) as single, kd.ShardedSearchEngine(folder, address) as engine:
        assert len(engine) == len(single) == len(pairs)
        expected = single.batch_search(queries, 0.35, 10)
        assert engine.batch_search(queries, 0.35, 10) == expected
        assert [engine.search(q, 0.35, 10) for q in queries[:3]] == expected[:3]  # the direct lines
        got = run("search", folder, *queries[:2], "-k", "5", "--scheduler", address).stdout
        assert got == run("search", one, *queries[:2], "-k", "5").stdout

        victim = sorted(client.scheduler_info()["workers"])[0]
        outcome = kill_while_searching(client, engine, queries, victim, tmp_path / "searching",
                                       threshold=0.35, k=10)
        assert "error" not in outcome, outcome.get("error")
        assert outcome["answer"] == expected
        assert engine.batch_search(queries, 0.35, 10) == expected
        assert victim not in pids(client)
