"""Attacks ``korvane serve`` on a small real database and counts what it
answers: every request must get a 2xx or a 4xx JSON refusal, never a 5xx, a
dropped connection or a dead server.

    .venv/bin/python scripts/attack_service.py                # 4 to 6 minutes on 2 cores
    .venv/bin/python scripts/attack_service.py --soak 5000    # shorter

The database is the first --molecules (50,000) of the MOSES training set when
scripts/get_moses.py has cached it (--fetch downloads it), else the MOSES
molecules of tests/data; it is built once into build/attack/. The server runs
on 127.0.0.1 with --workers 2. The phases, each bounded in requests and time,
with a fixed seed:

  clients   100 clients at once, each on its own connection, 20 requests each
            (searches, batches, drawings, look-ups, bad requests)
  costly    the costliest requests still allowed: batches of max_batch_hits
            hits at threshold 0, batches of 2,000-character queries, drawings
            at the atom limit at the largest size with a 2,000-character
            highlight; then searches while costly ones run
  hits      threshold 0 with and without k, and a costly batch whose client
            leaves: the server's CPU time after it left
  bodies    bodies over the limit (declared, chunked, endless), malformed
            lengths, deep JSON, long URLs and headers, bytes that are not HTTP
  smarts    SMARTS (recursive, huge, malformed) where the API takes SMILES
  soak      --soak (50,000) mixed requests on 8 connections; resident memory
            before and after

It prints each phase's requests by status class with latencies, the server's
resident memory, and a list of findings; exit status 1 when there are any.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import httpx

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
sys.path.insert(0, str(ROOT / "scripts"))
import get_moses  # noqa: E402
from attack_kit import SMARTS, Probe, post_head, endless_chunks, raw, request_mix, shapes  # noqa: E402


# ---------------------------------------------------------------- tallies --


class Tally:
    """Answers per phase: status counts, latencies, broken connections and
    refusals that are not the JSON ``{"detail": ...}`` of the API."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.status: Dict[str, Counter] = defaultdict(Counter)
        self.ms: Dict[str, List[float]] = defaultdict(list)
        self.findings: List[str] = []

    def record(self, phase: str, status: Optional[int], ms: float, note: str = "") -> None:
        with self.lock:
            self.status[phase]["broken" if status is None else f"{status // 100}xx"] += 1
            if status is not None:
                self.ms[phase].append(ms)
            if note and len(self.findings) < 40:
                self.findings.append(f"{phase}: {note}")

    def find(self, note: str) -> None:
        with self.lock:
            self.findings.append(note)


def percentile(values: List[float], p: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ask(tally: Tally, phase: str, client: httpx.Client, probe: Probe) -> Optional[httpx.Response]:
    """Sends one request and records its answer; a finding for a 5xx, an
    answer other than expected, or a refusal that is not JSON."""
    method, path, payload, expect = probe
    t0 = time.perf_counter()
    try:
        if method == "GET":
            got = client.get(path, params=payload)
        else:
            got = client.post(path, json=payload)
    except httpx.HTTPError as e:
        tally.record(phase, None, 0, f"{method} {path[:40]}: no answer ({type(e).__name__})")
        return None
    ms = (time.perf_counter() - t0) * 1000
    note = ""
    if got.status_code >= 500:
        note = f"{got.status_code} for {method} {path[:40]} {str(payload)[:80]}"
    elif got.status_code >= 400 and not _json_detail(got):
        note = f"{got.status_code} without a JSON detail for {method} {path[:40]}"
    elif expect == "ok" and got.status_code != 200 or expect == "bad" and got.status_code < 400:
        note = f"{got.status_code} (expected {expect}) for {method} {path[:40]} {str(payload)[:80]}: {got.text[:100]}"
    tally.record(phase, got.status_code, ms, note)
    return got


def _json_detail(got: httpx.Response) -> bool:
    try:
        return got.headers.get("content-type") == "application/json" and isinstance(got.json()["detail"], str)
    except (ValueError, KeyError, TypeError):
        return False


# ----------------------------------------------------------------- server --


class Server:
    """``korvane serve`` on 127.0.0.1 on a free port, with its resident
    memory and CPU time read from /proc."""

    def __init__(self, database: Path, workers: int, log: Path) -> None:
        self.log = log
        with open(log, "w") as err:
            self.proc = subprocess.Popen([sys.executable, "-m", "korvane", "serve", str(database), "--port", "0",
                                          "--workers", str(workers)], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 300
        while not (found := re.search(r"at (http://127\.0\.0\.1:(\d+)/) ", log.read_text())):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"korvane serve did not start:\n{log.read_text()}")
            time.sleep(0.1)
        self.url, self.port = found.group(1), int(found.group(2))

    def rss_mb(self) -> float:
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def cpu_s(self) -> float:
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def read_bytes(self) -> int:
        """Bytes the server has read by system calls, sockets included."""
        for line in Path(f"/proc/{self.proc.pid}/io").read_text().splitlines():
            if line.startswith("rchar:"):
                return int(line.split()[1])
        return 0

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class PeakRss:
    """The server's peak resident memory while a block runs (every 10 ms)."""

    def __init__(self, server: Server) -> None:
        self.server, self.peak = server, 0.0

    def __enter__(self) -> "PeakRss":
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, self.server.rss_mb())

    def __exit__(self, *exc: Any) -> None:
        self._stop.set()
        self._thread.join()


# ----------------------------------------------------------------- phases --


def database(count: int, fetch: bool) -> Tuple[Path, List[str], str]:
    """The database file, query SMILES, and what it holds."""
    folder = get_moses.cache_dir()
    if fetch:
        get_moses.fetch(folder)
    out = ROOT / "build" / "attack"
    out.mkdir(parents=True, exist_ok=True)
    train = folder / "train.smi"
    if train.is_file():
        lines = []
        with open(train) as f:
            for line in f:
                lines.append(line)
                if len(lines) == count:
                    break
        source, what = out / f"moses_{len(lines)}.smi", f"{len(lines)} MOSES training molecules"
    else:
        lines = [line + "\n" for name in ("moses_400.smi", "moses_queries.smi")
                 for line in (DATA / name).read_text().splitlines() if line.strip()]
        source, what = out / "tests_data.smi", f"{len(lines)} MOSES molecules of tests/data (no cached MOSES set)"
    path = source.with_suffix(".h5")
    if not path.is_file():
        import korvane

        source.write_text("".join(lines))
        partial = path.with_suffix(".part.h5")
        korvane.build(source, partial, workers=1, overwrite=True)
        partial.replace(path)  # a build cut short is not taken for a database next time
    queries = [line.split()[0] for line in (DATA / "moses_queries.smi").read_text().splitlines() if line.strip()]
    return path, queries + [line.split()[0] for line in lines[: 200]], what


def run_clients(tally: Tally, phase: str, url: str, work: List[List[Probe]], timeout: float = 120) -> None:
    """Each list of ``work`` sent by its own client (one connection) on its
    own thread, all starting together."""
    start = threading.Barrier(len(work))

    def client(probes: List[Probe]) -> None:
        with httpx.Client(base_url=url, timeout=timeout) as c:
            start.wait()
            for probe in probes:
                ask(tally, phase, c, probe)

    threads = [threading.Thread(target=client, args=(probes,)) for probes in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Attack:
    """The phases, against one running server, with one tally."""

    def __init__(self, server: Server, queries: List[str], seed: int) -> None:
        self.server, self.queries, self.rng = server, queries, random.Random(seed)
        self.tally = Tally()
        self.client = httpx.Client(base_url=server.url, timeout=120)
        self.info = self.client.get("/api/info").json()
        self.limits = self.info["limits"]
        hits = self.client.get("/api/search", params={"q": queries[0], "threshold": 0, "k": 200}).json()["hits"]
        self.ids = [h["id"] for h in hits]
        self.notes: List[str] = []

    def mix(self, n: int) -> List[Probe]:
        return request_mix(self.rng, self.queries, self.ids, n)

    def clients(self) -> None:
        run_clients(self.tally, "clients", self.server.url, [self.mix(20) for _ in range(100)])

    def costly(self) -> None:
        lim, qs = self.limits, self.queries
        per_query = lim["max_batch_hits"] // lim["max_batch"]
        long_queries = [("C" * lim["max_query_chars"]), "c1ccccc1" * (lim["max_query_chars"] // 8),
                        "C(C)" * (lim["max_query_chars"] // 4), "OC" * (lim["max_query_chars"] // 2)]
        highlight = long_queries[1]
        cases: List[Tuple[str, Probe]] = [
            (f"batch {lim['max_batch']} x k {per_query} at 0",
             ("POST", "/api/batch", {"queries": (qs * 9)[: lim["max_batch"]], "threshold": 0, "k": per_query}, "ok")),
            (f"batch {lim['max_batch_hits'] // lim['max_k']} x k {lim['max_k']} at 0",
             ("POST", "/api/batch", {"queries": qs[: lim["max_batch_hits"] // lim["max_k"]], "threshold": 0,
                                     "k": lim["max_k"]}, "ok")),
            (f"batch {lim['max_batch']} x k {lim['max_k']} (over the hits)",
             ("POST", "/api/batch", {"queries": (qs * 9)[: lim["max_batch"]], "threshold": 0, "k": lim["max_k"]},
              "bad")),
            (f"batch {lim['max_batch']} x {lim['max_query_chars']}-char queries",
             ("POST", "/api/batch", {"queries": (long_queries * 64)[: lim["max_batch"]], "threshold": 0,
                                     "k": per_query}, "ok")),
        ]
        px, atoms = lim["max_depict_pixels"], lim["max_depict_atoms"]
        for name, smiles in shapes(atoms).items():
            cases.append((f"drawing {name} at {atoms} atoms, {px} px",
                          ("GET", "/api/depict.svg", {"smiles": smiles, "width": px, "height": px,
                                                      "highlight": highlight}, "ok")))
        cases.append((f"drawing chain of {lim['max_query_chars']} atoms",
                      ("GET", "/api/depict.svg", {"smiles": long_queries[0], "width": px, "height": px}, "bad")))
        worst = (0.0, "")
        with PeakRss(self.server) as peak:
            for label, probe in cases:
                t0 = time.perf_counter()
                got = ask(self.tally, "costly", self.client, probe)
                ms = (time.perf_counter() - t0) * 1000
                size = len(got.content) if got is not None else 0
                self.notes.append(f"  {label:45s} {got.status_code if got else 'none'}  {ms:8.0f} ms  "
                                  f"{size / 1e6:6.2f} MB")
                if got is not None and got.status_code == 200 and ms > worst[0]:
                    worst = (ms, label)
        self.notes.append(f"  slowest allowed: {worst[1]} ({worst[0]:.0f} ms); server peak memory "
                          f"{peak.peak:.0f} MB")
        self._searches_beside_costly(cases)

    def _searches_beside_costly(self, cases: List[Tuple[str, Probe]]) -> None:
        """Normal searches while 8 clients send the costliest requests."""
        costly = [probe for _, probe in cases if probe[3] == "ok"]
        stop = threading.Event()

        def hammer(i: int) -> None:
            with httpx.Client(base_url=self.server.url, timeout=300) as c:
                for n in range(6):
                    if stop.is_set():
                        return
                    ask(self.tally, "costly", c, costly[(i + n) % len(costly)])

        threads = [threading.Thread(target=hammer, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        ms = []
        for q in self.queries[:40]:
            t0 = time.perf_counter()
            ask(self.tally, "costly", self.client, ("GET", "/api/search", {"q": q, "threshold": 0.7, "k": 10}, "ok"))
            ms.append((time.perf_counter() - t0) * 1000)
        stop.set()
        for t in threads:
            t.join()
        self.notes.append(f"  40 searches beside 8 clients of costly requests: p50 {percentile(ms, 50):.0f} ms, "
                          f"max {max(ms):.0f} ms")
        if max(ms) > 5000:
            self.tally.find(f"costly: a search waited {max(ms):.0f} ms beside costly requests")

    def hits(self) -> None:
        lim, q, n = self.limits, self.queries[0], self.info["molecules"]
        for params, k in (({"q": q, "threshold": 0}, lim["default_k"]), ({"q": q, "threshold": 0, "k": lim["max_k"]},
                                                                          lim["max_k"])):
            got = ask(self.tally, "hits", self.client, ("GET", "/api/search", params, "ok"))
            if got is not None and got.status_code == 200:
                body = got.json()
                if len(body["hits"]) != min(k, n) or body["truncated"] != (n > k):
                    self.tally.find(f"hits: threshold 0, k {k}: {len(body['hits'])} hits, truncated "
                                    f"{body['truncated']}")
                self.notes.append(f"  threshold 0, k {k}: {len(body['hits'])} hits of {n}, truncated "
                                  f"{body['truncated']}, {len(got.content) / 1e3:.0f} kB")
        self._client_leaves()

    def _client_leaves(self) -> None:
        """A costly batch whose client leaves a quarter of the way through:
        the server's CPU time after it left, against the whole batch's."""
        lim = self.limits
        per_query = lim["max_batch_hits"] // lim["max_batch"]
        probe = ("POST", "/api/batch", {"queries": (self.queries * 9)[: lim["max_batch"]], "threshold": 0,
                                       "k": per_query}, "ok")
        cpu0, t0 = self.server.cpu_s(), time.perf_counter()
        ask(self.tally, "hits", self.client, probe)
        whole_cpu, whole_s = self.server.cpu_s() - cpu0, time.perf_counter() - t0
        body = json.dumps(probe[2]).encode()
        with socket.create_connection(("127.0.0.1", self.server.port)) as s:
            s.sendall(post_head(len(body)) + body)
            time.sleep(whole_s / 4)
            cpu0 = self.server.cpu_s()
        time.sleep(max(2.0, whole_s))
        after = self.server.cpu_s() - cpu0
        self.notes.append(f"  batch of {lim['max_batch']} x k {per_query} at 0: {whole_s * 1000:.0f} ms, "
                          f"{whole_cpu:.2f} s CPU; its client left after {whole_s * 250:.0f} ms: "
                          f"{after:.2f} s CPU after")
        if whole_cpu > 0.2 and after > 0.6 * whole_cpu:
            self.tally.find(f"hits: the server kept working after the client left ({after:.2f} of "
                            f"{whole_cpu:.2f} s CPU)")

    def bodies(self) -> None:
        most = self.limits["max_body_bytes"]
        deep = b'{"queries": ' + b"[" * (most // 3) + b"]" * (most // 3) + b"}"
        many = json.dumps({"queries": ["C"] * (most // 6)}).encode()
        cases = [
            ("1 GB declared, none sent", post_head(10 ** 9), [], False),
            ("2x the limit sent", post_head(2 * most), [b"C" * 65536] * (2 * most // 65536), False),
            ("endless chunked body", post_head(0).replace(b"Content-Length: 0", b"Transfer-Encoding: chunked"),
             endless_chunks(16 * most), False),
            ("length not a number", post_head("abc"), [b"{}"], False),
            ("length negative", post_head(-1), [b"{}"], False),
            ("two lengths", post_head(2, extra=b"Content-Length: 5\r\n"), [b"{}"], False),
            ("deep JSON", post_head(len(deep)), [deep], False),
            ("many queries", post_head(len(many)), [many], False),
            ("URL of 100 kB", b"GET /api/search?q=" + b"C" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", [], False),
            ("URL of 1 MB", b"GET /api/search?q=" + b"C" * 1_000_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", [], False),
            ("header of 100 kB", b"GET /api/info HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 100_000 + b"\r\n\r\n", [],
             True),
            ("5,000 headers", b"GET /api/info HTTP/1.1\r\nHost: x\r\n" +
             b"".join(b"X-%d: a\r\n" % i for i in range(5000)) + b"\r\n", [], True),
            ("not HTTP", b"\x00\xff" * 100 + b"\r\n\r\n", [], False),
        ]
        for label, head, chunks, may_pass in cases:
            read0 = self.server.read_bytes()
            status, body, sent, seconds = raw(self.server.port, head, chunks)
            time.sleep(0.2)
            read = self.server.read_bytes() - read0  # the client's "sent" counts the sockets' buffers too
            note = ""
            if status is None or status >= 500:
                note = f"{label}: {status or 'no answer'}"
            elif status >= 400 and not body.startswith(b'{"detail"'):
                note = f"{label}: {status} without a JSON detail: {body[:80]!r}"
            elif status < 400 and not may_pass:
                note = f"{label}: {status}"
            elif read > 2 * most:
                note = f"{label}: the server read {read} bytes before refusing"
            self.tally.record("bodies", status, seconds * 1000, note)
            self.notes.append(f"  {label:28s} {status}  {seconds * 1000:6.0f} ms  {sent / 1e6:5.2f} MB sent, "
                              f"{read / 1e6:5.2f} MB read by the server")

    def smarts(self) -> None:
        slowest = 0.0
        for text in SMARTS:
            for probe in (("GET", "/api/search", {"q": text, "threshold": 0.5}, "any"),
                         ("POST", "/api/batch", {"queries": ["CCO", text]}, "any"),
                         ("GET", "/api/depict.svg", {"smiles": text}, "any"),
                         ("GET", "/api/depict.svg", {"smiles": "CCO", "highlight": text}, "any")):
                t0 = time.perf_counter()
                ask(self.tally, "smarts", self.client, probe)
                slowest = max(slowest, time.perf_counter() - t0)
        self.notes.append(f"  {len(SMARTS)} SMARTS as queries, batch queries, drawings and highlights: slowest "
                          f"{slowest * 1000:.0f} ms")

    def soak(self, n: int, seconds: float) -> Tuple[float, float]:
        run_clients(self.tally, "warm-up", self.server.url, [self.mix(250) for _ in range(8)])
        before = self.server.rss_mb()
        deadline = time.monotonic() + seconds
        work = [self.mix(n // 8 + (i < n % 8)) for i in range(8)]

        def client(probes: List[Probe]) -> None:
            with httpx.Client(base_url=self.server.url, timeout=120) as c:
                for probe in probes:
                    if time.monotonic() > deadline:
                        return
                    ask(self.tally, "soak", c, probe)

        threads = [threading.Thread(target=client, args=(w,)) for w in work]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        after = self.server.rss_mb()
        made = sum(self.tally.status["soak"].values())
        if made < n:
            self.notes.append(f"  soak cut off at {seconds:.0f} s after {made} of {n} requests")
        if after > before * 1.10:
            self.tally.find(f"soak: resident memory grew {before:.0f} -> {after:.0f} MB over {made} requests")
        return before, after


# ------------------------------------------------------------------- main --


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return f"{line.split(':', 1)[1].strip()} ({os.cpu_count()} cores)"
    return f"unknown ({os.cpu_count()} cores)"


def report(tally: Tally, order: List[str]) -> Tuple[int, int]:
    """Prints the table of answers; (requests, 5xx)."""
    print(f"{'phase':10s} {'requests':>9s} {'2xx':>7s} {'4xx':>7s} {'5xx':>5s} {'broken':>6s} {'p50 ms':>8s} "
          f"{'p99 ms':>8s} {'max ms':>8s}")
    total: Counter = Counter()
    every: List[float] = []
    for phase in order + ["total"]:
        counts = total if phase == "total" else tally.status[phase]
        ms = every if phase == "total" else tally.ms[phase]
        if phase != "total":
            total.update(counts)
            every += ms
        print(f"{phase:10s} {sum(counts.values()):9d} {counts['2xx']:7d} {counts['4xx']:7d} {counts['5xx']:5d} "
              f"{counts['broken']:6d} {percentile(ms, 50):8.1f} {percentile(ms, 99):8.1f} "
              f"{max(ms, default=float('nan')):8.0f}")
    return sum(total.values()), total["5xx"]


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--molecules", type=int, default=50_000, help="MOSES molecules in the database")
    ap.add_argument("--soak", type=int, default=50_000, help="requests of the memory soak")
    ap.add_argument("--soak-seconds", type=float, default=1200, help="the soak stops after this long")
    ap.add_argument("--workers", type=int, default=2, help="the server's search threads")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--fetch", action="store_true", help="download the MOSES set first (about 52 MB)")
    args = ap.parse_args(argv)
    db, queries, what = database(args.molecules, args.fetch)
    print(f"CPU: {cpu_model()}\ndatabase: {what}, {db}", flush=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(db, args.workers, Path(tmp) / "server.log")
        try:
            start_rss = server.rss_mb()
            attack = Attack(server, queries, args.seed)
            phases: List[Tuple[str, Callable[[], Any]]] = [
                ("clients", attack.clients), ("costly", attack.costly), ("hits", attack.hits),
                ("bodies", attack.bodies), ("smarts", attack.smarts),
                ("soak", lambda: attack.soak(args.soak, args.soak_seconds))]
            soak_rss = (float("nan"), float("nan"))
            for name, run in phases:
                t0 = time.monotonic()
                print(f"== {name}", flush=True)
                result = run()
                if name == "soak":
                    soak_rss = result
                for line in attack.notes:
                    print(line)
                attack.notes.clear()
                print(f"  {time.monotonic() - t0:.0f} s; server resident memory {server.rss_mb():.0f} MB", flush=True)
                if not server.alive():
                    attack.tally.find(f"the server died during {name}")
                    break
            end_rss = server.rss_mb()
        finally:
            crashed = not server.alive()
            status = server.proc.returncode if crashed else server.stop()
            log = server.log.read_text()
    print()
    requests, errors = report(attack.tally, ["warm-up", "clients", "costly", "hits", "bodies", "smarts", "soak"])
    failures = [line for line in log.splitlines() if "failed" in line or "Traceback" in line]
    for line in failures[:10]:
        attack.tally.find(f"server log: {line[:160]}")
    print(f"\nrequests {requests}, 5xx {errors}, crashes {int(crashed)} (server exit status {status}), "
          f"{time.monotonic() - started:.0f} s")
    print(f"server resident memory: {start_rss:.0f} MB at start, {end_rss:.0f} MB at the end; over the soak "
          f"{soak_rss[0]:.0f} -> {soak_rss[1]:.0f} MB ({(soak_rss[1] / soak_rss[0] - 1) * 100:+.1f}%)")
    findings = attack.tally.findings
    print("findings: " + ("none" if not findings else f"{len(findings)}"))
    for line in findings:
        print(f"  {line}")
    return 1 if findings or crashed else 0


if __name__ == "__main__":
    sys.exit(main())
