"""Load test of korvane serve on loopback: latency and throughput of
/api/search at threshold 0.7 with 1, 4 and 16 concurrent clients, against the
engine's own search in the same run.

Run by hand (bounded: a fixed number of requests per level, each level cut
off after --seconds):

    .venv/bin/python bench/bench_server.py build/bench/moses_1760888.korvane.h5

It starts ``korvane serve DATABASE --port 0`` on 127.0.0.1 (memory mode,
--threads search threads), warms it up, then for each number of clients
sends --requests requests from that many threads, each on its own
keep-alive connection: mostly good searches (the 100 MOSES molecules of
tests/data as queries, k 10, with SMILES), and every --bad-every-th a bad
one (an unparsable SMILES, a threshold of 1.5, a k over the limit, an
unknown metric, an unknown id), which must get a 4xx. It reports the median
and 95th-percentile latency of the good searches as the client sees it,
throughput, status counts (server errors: 5xx and broken connections), and
the server processes' memory (their proportional set sizes, shared pages counted once) before and after the levels. The same queries
are then searched by SearchEngine.search(smiles, 0.7, 10) in this process,
one at a time, for the engine's own latency with SMILES.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple
from urllib.parse import urlencode, urlsplit

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
THRESHOLD, K = 0.7, 10


def queries() -> List[str]:
    """100 MOSES molecules: 12 held out of the training set and 88 of the
    scaffold test set."""
    smiles = []
    for name, n in (("moses_queries.smi", 12), ("moses_400.smi", 88)):
        lines = (DATA / name).read_text().splitlines()
        smiles += [line.split()[0] for line in lines[:n]]
    return smiles


def request_mix(smiles: List[str], bad_every: int, n: int) -> List[Tuple[str, bool]]:
    """n (path, good) pairs in a fixed order: searches, every bad_every-th
    a bad request."""
    bad = ["/api/search?" + urlencode({"q": "C1CC(", "threshold": THRESHOLD}),
           "/api/search?" + urlencode({"q": smiles[0], "threshold": 1.5}),
           "/api/search?" + urlencode({"q": smiles[1], "k": 10**6}),
           "/api/search?" + urlencode({"q": smiles[2], "metric": "jaccard"}),
           "/api/molecules/NO_SUCH_ID"]
    out = []
    for i in range(n):
        if bad_every and i % bad_every == bad_every - 1:
            out.append((bad[(i // bad_every) % len(bad)], False))
        else:
            out.append(("/api/search?" + urlencode({"q": smiles[i % len(smiles)], "threshold": THRESHOLD, "k": K}),
                        True))
    return out


def start_server(database: str, threads: int, log: Path, processes: Optional[int] = None
                 ) -> Tuple[subprocess.Popen, str]:
    err = open(log, "w")
    more = [] if processes is None else ["--processes", str(processes)]
    proc = subprocess.Popen([sys.executable, "-m", "korvane", "serve", database, "--port", "0",
                             "--workers", str(threads), *more], stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        found = re.search(r"at (http://127\.0\.0\.1:\d+/) ", log.read_text())
        if found:
            return proc, found.group(1)
        if proc.poll() is not None:
            raise SystemExit(f"korvane serve exited:\n{log.read_text()}")
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("korvane serve did not start in 300 s")


class Connection:
    """A keep-alive HTTP/1.1 connection that sends GET requests and reads
    the answers with as little work as can be: http.client's header parsing
    would cost the client more than the server spends on a search."""

    def __init__(self, host: str, port: int) -> None:
        self.sock = socket.create_connection((host, port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")

    def get(self, path: bytes) -> int:
        """The status of GET ``path``, its body read and dropped."""
        self.sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status_line = self.reader.readline()
        if not status_line:
            raise ConnectionError("the server closed the connection")
        length = 0
        while True:
            line = self.reader.readline()
            if line in (b"\r\n", b""):
                break
            if line[:15].lower() == b"content-length:":
                length = int(line[15:])
        self.reader.read(length)
        return int(status_line.split()[1])

    def close(self) -> None:
        self.reader.close()
        self.sock.close()


def run_level(url: str, mix: List[Tuple[str, bool]], clients: int, seconds: float, server=None) -> Dict:
    """Sends the requests of ``mix`` from ``clients`` threads, stopping at
    ``seconds``; latencies in ms of good answers, status counts, and the
    processor time that the server (a psutil.Process) and this process spent
    per request."""
    parts = urlsplit(url)
    host, port = parts.hostname or "127.0.0.1", parts.port or 80
    lock = threading.Lock()
    position = [0]
    good_ms: List[float] = []
    statuses: Dict[str, int] = {}
    deadline = time.monotonic() + seconds

    def client() -> None:
        conn = Connection(host, port)
        while time.monotonic() < deadline:
            with lock:
                if position[0] >= len(mix):
                    break
                path, good = mix[position[0]]
                position[0] += 1
            t0 = time.perf_counter()
            try:
                status = str(conn.get(path.encode()))
            except (OSError, ValueError, IndexError):
                status = "connection error"
                conn.close()
                conn = Connection(host, port)
            ms = (time.perf_counter() - t0) * 1000
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                if good and status == "200":
                    good_ms.append(ms)
                # A good search must be answered, a bad request refused with a 4xx.
                if not (status == "200" if good else status.startswith("4")):
                    statuses["unexpected"] = statuses.get("unexpected", 0) + 1
        conn.close()

    cpu0 = _cpu(server), _cpu(None)
    t0 = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    cpu1 = _cpu(server), _cpu(None)
    done = sum(v for k, v in statuses.items() if k != "unexpected")
    return {"clients": clients, "requests": done, "seconds": round(wall, 2),
            "throughput_per_s": round(done / wall, 1), "median_ms": round(statistics.median(good_ms), 3),
            "p95_ms": round(percentile(good_ms, 95), 3), "p99_ms": round(percentile(good_ms, 99), 3),
            "statuses": dict(sorted(statuses.items())),
            "server_errors": sum(v for k, v in statuses.items() if k[0] == "5" or k == "connection error"),
            "server_cpu_ms_per_request": round((cpu1[0] - cpu0[0]) * 1000 / max(done, 1), 3),
            "client_cpu_ms_per_request": round((cpu1[1] - cpu0[1]) * 1000 / max(done, 1), 3)}


def _cpu(process) -> float:
    """User and system seconds of ``process`` (a psutil.Process, with the
    server processes it forked; None: this one)."""
    if process is None:
        t = os.times()
        return t.user + t.system
    total = 0.0
    for p in [process, *process.children(recursive=True)]:
        t = p.cpu_times()
        total += t.user + t.system
    return total


def _memory(process) -> float:
    """MB of memory the server processes take between them: the sum of their
    proportional set sizes (a page they share counts once)."""
    return sum(p.memory_full_info().pss for p in [process, *process.children(recursive=True)]) / 2**20


def percentile(values: List[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def engine_latency(database: str, smiles: List[str], repeats: int) -> Dict:
    import korvane

    with korvane.SearchEngine(database) as engine:
        for q in smiles:
            engine.search(q, THRESHOLD, K)
        times = []
        for _ in range(repeats):
            for q in smiles:
                t0 = time.perf_counter()
                engine.search(q, THRESHOLD, K)
                times.append((time.perf_counter() - t0) * 1000)
    return {"median_ms": round(statistics.median(times), 3), "p95_ms": round(percentile(times, 95), 3),
            "searches": len(times)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("database", help="korvane database file (a full MOSES one for the figures)")
    parser.add_argument("--clients", default="1,4,16", help="client counts (default: %(default)s)")
    parser.add_argument("--requests", type=int, default=2000, help="requests per level (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=60, help="time cap per level (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=None, help="server search threads (default: cores)")
    parser.add_argument("--processes", type=int, default=None,
                        help="server processes (default: the server's own, one per core)")
    parser.add_argument("--bad-every", type=int, default=10, help="every Nth request is bad (default: %(default)s)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures here")
    args = parser.parse_args()

    import psutil

    from korvane.fingerprints import cpu_count

    smiles = queries()
    threads = args.threads or cpu_count()
    # The server's messages: beside the figures, or in a temporary folder.
    log = Path(args.json).with_suffix(".log") if args.json else Path(tempfile.mkdtemp()) / "bench_server.log"
    proc, url = start_server(args.database, threads, log, args.processes)
    try:
        server = psutil.Process(proc.pid)
        run_level(url, request_mix(smiles, 0, 300), 2, 60)  # warm-up: every query once, pages in
        rss_start = _memory(server)
        serving = 1 + len(server.children(recursive=True))
        levels = []
        for clients in (int(c) for c in args.clients.split(",")):
            levels.append(run_level(url, request_mix(smiles, args.bad_every, args.requests), clients, args.seconds,
                                    server))
            print(json.dumps(levels[-1]), file=sys.stderr)
        rss_end = _memory(server)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    engine = engine_latency(args.database, smiles, 5)
    one = next((lv for lv in levels if lv["clients"] == 1), None)
    four = next((lv for lv in levels if lv["clients"] == 4), None)
    summary = {"database": Path(args.database).name, "search_threads": threads, "cores": cpu_count(),
               # Other programs' load on the cores when the levels ran (1, 5 and 15 minutes).
               "load_average": [round(x, 2) for x in os.getloadavg()],
               "levels": levels, "engine_search_with_smiles": engine,
               "server_processes": serving,
               "server_pss_mb": {"start": round(rss_start, 1), "end": round(rss_end, 1)},
               "one_client_minus_engine_median_ms": round(one["median_ms"] - engine["median_ms"], 3) if one else None,
               "throughput_4_over_1": round(four["throughput_per_s"] / one["throughput_per_s"], 2)
               if one and four else None}
    print(json.dumps(summary, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(summary, indent=2) + "\n")


if __name__ == "__main__":
    main()
