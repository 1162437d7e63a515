"""korvane serve over HTTP: a real server process on 127.0.0.1, asked with
httpx, its answers compared with SearchEngine on the same database; and
every kind of bad request, which gets a 4xx JSON answer naming the problem."""

import re
import subprocess
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("fastapi")

import korvane  # noqa: E402
from korvane.output import score_text  # noqa: E402
from chem import QUERIES, SAMPLE, read_smi  # noqa: E402
from serving import KORVANE, running_server  # noqa: E402

#: Molecules whose ids a URL must carry with care.
ODD_IDS = [("a/b", "CCOc1ccccc1"), ("x y", "CCN"), ("50%", "c1ccncc1"), ("ü-1?#", "OCC(=O)O")]
LIMITS = ["--max-k", 50, "--max-batch", 4, "--max-batch-hits", 100, "--max-query-chars", 1100]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("server") / "sample.h5"
    korvane.build(read_smi(SAMPLE) + ODD_IDS, path, workers=1)
    return path


@pytest.fixture(scope="module")
def engine(db):
    with korvane.SearchEngine(db) as e:
        yield e


@pytest.fixture(scope="module")
def server(db, tmp_path_factory):
    log = tmp_path_factory.mktemp("server-log") / "stderr.txt"
    with running_server(db, log, "--workers", 2, *LIMITS) as url:
        yield url


@pytest.fixture(scope="module")
def client(server):
    with httpx.Client(base_url=server, timeout=60) as c:
        yield c


def as_rows(hits):
    # The API sends each score as the shortest decimal of its single-precision value.
    return [{"rank": r, "id": h.id, "score": float(score_text(h.score)), "smiles": h.smiles}
            for r, h in enumerate(hits, start=1)]


def queries():
    return [s for _, s in read_smi(QUERIES)][:6] + [s for _, s in read_smi(SAMPLE)[::80]]


def truncated(engine, q, threshold, k, **metric):
    # More molecules reach the threshold than the k hits sent.
    return len(engine.search(q, threshold, k + 1, **metric)) > k


# A threshold of 0 without k: the default k of the best, marked truncated.
@pytest.mark.parametrize("threshold, k", [(0.7, None), (0.35, 7), (0.0, 50), (1.0, 3), (0.0, None)])
def test_search_answers_what_the_engine_answers(client, engine, threshold, k):
    params = {"threshold": threshold} if k is None else {"threshold": threshold, "k": k}
    for q in queries():
        got = client.get("/api/search", params={"q": q, **params})
        assert got.status_code == 200, got.text
        body = got.json()
        expected_k = 10 if k is None else k
        assert {key: body[key] for key in ("query", "threshold", "k", "metric")} == {
            "query": q, "threshold": threshold, "k": expected_k, "metric": "tanimoto"}
        assert body["hits"] == as_rows(engine.search(q, threshold, expected_k))
        assert body["truncated"] is truncated(engine, q, threshold, expected_k)
        assert body["ms"] > 0


@pytest.mark.parametrize("metric", [{"metric": "dice"}, {"metric": "cosine"},
                                    {"metric": "tversky", "alpha": 0.9, "beta": 0.1}])
def test_other_metrics_answer_what_the_engine_answers(client, engine, metric):
    for q in queries()[:5]:
        body = client.get("/api/search", params={"q": q, "threshold": 0.4, "k": 8, **metric}).json()
        assert body["metric"] == metric["metric"]
        assert body["hits"] == as_rows(engine.search(q, 0.4, 8, **metric))
    qs = queries()[:3]
    body = client.post("/api/batch", json={"queries": qs, "threshold": 0.4, "k": 8, **metric}).json()
    assert [r["hits"] for r in body["results"]] == [as_rows(h) for h in engine.batch_search(qs, 0.4, 8, **metric)]


def test_search_defaults_and_fingerprint_text_queries(client, engine):
    q = read_smi(SAMPLE)[5][1]
    body = client.get("/api/search", params={"q": q}).json()
    assert (body["threshold"], body["k"]) == (0.7, 10)
    assert body["hits"][0]["score"] == 1.0
    text = engine.fingerprint(q)
    assert client.get("/api/search", params={"q": text}).json()["hits"] == body["hits"]


def test_batch_answers_what_the_engine_answers(client, engine):
    qs = queries()[:4]
    got = client.post("/api/batch", json={"queries": qs, "threshold": 0.3, "k": 5})
    assert got.status_code == 200, got.text
    body = got.json()
    assert (body["threshold"], body["k"], body["metric"]) == (0.3, 5, "tanimoto")
    assert [r["query"] for r in body["results"]] == qs
    assert [r["hits"] for r in body["results"]] == [as_rows(h) for h in engine.batch_search(qs, 0.3, 5)]
    assert [r["truncated"] for r in body["results"]] == [truncated(engine, q, 0.3, 5) for q in qs]
    assert client.post("/api/batch", json={"queries": []}).json()["results"] == []
    # Queries times k up to --max-batch-hits.
    got = client.post("/api/batch", json={"queries": qs[:2], "threshold": 0, "k": 50}).json()
    assert [r["hits"] for r in got["results"]] == [as_rows(engine.search(q, 0, 50)) for q in qs[:2]]
    assert [r["truncated"] for r in got["results"]] == [True, True]


def test_molecules_by_id_even_with_slashes_spaces_and_percent(client, engine):
    for mol_id, smiles in ODD_IDS + read_smi(SAMPLE)[:3]:
        got = client.get("/api/molecules/" + _quote(mol_id))
        assert got.status_code == 200, (mol_id, got.text)
        assert got.json() == {"id": mol_id, "smiles": engine.smiles(mol_id)} == {"id": mol_id, "smiles": smiles}


def _quote(text):
    from urllib.parse import quote

    return quote(text, safe="")


def test_info_describes_the_database_and_limits(client, engine):
    info = client.get("/api/info").json()
    assert info["name"] == "sample.h5" and info["molecules"] == len(engine) == 404
    assert (info["sharded"], info["shards"], info["mode"], info["search_threads"]) == (False, 1, "memory", 2)
    assert info["fingerprint"] == engine.fingerprint_type.parameters()
    assert [m["name"] for m in info["metrics"]] == ["tanimoto", "dice", "cosine", "tversky"]
    assert info["limits"] == {"max_k": 50, "default_k": 10, "max_batch": 4, "max_batch_hits": 100,
                              "max_query_chars": 1100, "max_body_bytes": 1 << 20, "max_depict_pixels": 1200,
                              "max_depict_atoms": 250}
    # The page's example is one of the database's molecules.
    assert client.get("/api/search", params={"q": info["example"], "threshold": 1.0}).json()["hits"]


def _svg(response):
    assert response.status_code == 200, response.text
    assert response.headers["content-type"].startswith("image/svg+xml")
    root = ET.fromstring(response.content)
    assert root.tag.endswith("svg")
    return response.text


def test_drawings_by_smiles_and_id_with_shared_atoms_marked(client, engine):
    mol_id, smiles = read_smi(SAMPLE)[0]
    by_smiles = _svg(client.get("/api/depict.svg", params={"smiles": smiles}))
    assert _svg(client.get("/api/depict.svg", params={"id": mol_id})) == by_smiles
    sized = _svg(client.get("/api/depict.svg", params={"id": "a/b", "width": 120, "height": 90}))
    assert "width='120px'" in sized and "height='90px'" in sized
    # Marked against itself, the drawing gains a colour; against a molecule
    # that shares no environment with it, it is the plain drawing.
    colours = set(re.findall(r"#[0-9A-F]{6}", by_smiles.upper()))
    marked = _svg(client.get("/api/depict.svg", params={"id": mol_id, "highlight": smiles}))
    assert set(re.findall(r"#[0-9A-F]{6}", marked.upper())) - colours
    assert _svg(client.get("/api/depict.svg", params={"id": mol_id, "highlight": "[Na+].[Cl-]"})) == by_smiles


def test_page_and_docs_load_nothing_from_elsewhere(client):
    page = client.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert "default-src 'none'" in page.headers["content-security-policy"]
    linked = re.findall(r'(?:src|href)="([^"]+)"', page.text)
    assert linked and all(url.startswith("/") for url in linked), linked
    for url in linked:
        assert client.get(url).status_code == 200, url
    docs = client.get("/docs")
    assert docs.status_code == 200 and "/openapi.json" in docs.text
    external = re.findall(r"https?://[^\s'\"]+", docs.text)
    assert not [u for u in external if "swagger.io" not in u], external  # only links in text, nothing loaded
    for url in re.findall(r"(?:src|href)=['\"]([^'\"]+)['\"]", docs.text):
        assert client.get(url).status_code == 200, url
    paths = client.get("/openapi.json").json()["paths"]
    assert {"/api/search", "/api/batch", "/api/molecules/{mol_id}", "/api/info", "/api/depict.svg"} <= set(paths)


LONG = "C" * 1101
BAD_REQUESTS = [
    # (method, path, params or JSON body, status, words of the message)
    ("GET", "/api/search", {"q": "C1CC"}, 400, "RDKit cannot parse the SMILES 'C1CC'"),
    ("GET", "/api/search", {"q": "not a smiles"}, 400, "cannot parse"),
    ("GET", "/api/search", {"q": "C\0C"}, 400, "cannot parse"),
    ("GET", "/api/search", {"q": "/etc/passwd"}, 400, "cannot parse"),
    ("GET", "/api/search", {"q": "  "}, 400, "the SMILES is empty"),
    ("GET", "/api/search", {"q": "0101"}, 400, "the fingerprint has 4 bits"),
    ("GET", "/api/search", {"q": LONG}, 400, "1101 characters; this server takes queries of at most 1100"),
    ("GET", "/api/search", {}, 422, "q: Field required"),
    ("GET", "/api/search", {"q": "CCO", "threshold": 1.5}, 400, "threshold must be between 0 and 1, not 1.5"),
    ("GET", "/api/search", {"q": "CCO", "threshold": -0.1}, 400, "threshold must be between 0 and 1"),
    ("GET", "/api/search", {"q": "CCO", "threshold": "nan"}, 400, "threshold must be between 0 and 1, not nan"),
    ("GET", "/api/search", {"q": "CCO", "threshold": "high"}, 422, "threshold: Input should be a valid number"),
    ("GET", "/api/search", {"q": "CCO", "k": 0}, 400, "k must be between 1 and 50"),
    ("GET", "/api/search", {"q": "CCO", "k": 51}, 400, "k must be between 1 and 50 (this server's limit), not 51"),
    ("GET", "/api/search", {"q": "CCO", "k": 2.5}, 422, "k: Input should be a valid integer"),
    ("GET", "/api/search", {"q": "CCO", "k": 10**30}, 400, "k must be between 1 and 50"),
    ("GET", "/api/search", {"q": "CCO", "metric": "jaccard"}, 400,
     "unknown metric 'jaccard'; this server supports: tanimoto, dice, cosine, tversky"),
    ("GET", "/api/search", {"q": "CCO", "metric": "tversky", "alpha": 1.5}, 400, "alpha must be between 0 and 1"),
    ("POST", "/api/batch", {"queries": ["CCO", "C1CC"]}, 400, "query 2: RDKit cannot parse the SMILES 'C1CC'"),
    ("POST", "/api/batch", {"queries": ["CCO", "CCN", LONG]}, 400, "query 3: 1101 characters"),
    ("POST", "/api/batch", {"queries": ["CCO"] * 5}, 413, "5 queries; this server takes at most 4"),
    ("POST", "/api/batch", {"queries": ["CCO"] * 3, "k": 50, "threshold": 0}, 413,
     "3 queries of k 50 ask for up to 150 hits; this server answers at most 100 in one batch"),
    ("POST", "/api/batch", {"queries": ["CCO"], "threshold": 2}, 400, "threshold must be between 0 and 1"),
    ("POST", "/api/batch", {"queries": ["CCO"], "k": 51}, 400, "k must be between 1 and 50"),
    ("POST", "/api/batch", {"queries": ["CCO"], "metric": "Cosine"}, 400, "unknown metric 'Cosine'"),
    ("POST", "/api/batch", {"queries": ["CCO"], "beta": -1}, 400, "beta must be between 0 and 1, not -1"),
    ("POST", "/api/batch", {"queries": "CCO"}, 422, "queries: Input should be a valid list"),
    ("POST", "/api/batch", {"queries": [1, "CCO"]}, 422, "queries[0]: Input should be a valid string"),
    ("POST", "/api/batch", {}, 422, "queries: Field required"),
    ("POST", "/api/batch", b"{not json", 422, "the request body is not valid JSON"),
    ("POST", "/api/batch", b"[" + b'"CCO",' * 200_000 + b'"CCO"]', 413, "larger than this server takes"),
    ("GET", "/api/molecules/no-such-id", None, 404, "no molecule with id 'no-such-id' in sample.h5"),
    ("GET", "/api/molecules/" + "x" * 500, None, 404, "no molecule with id"),
    ("GET", "/api/molecules/..%2F..%2Fetc%2Fpasswd", None, 404, "no molecule with id '../../etc/passwd'"),
    ("GET", "/api/depict.svg", {}, 400, "give either smiles or id"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "id": "a/b"}, 400, "give either smiles or id"),
    ("GET", "/api/depict.svg", {"smiles": "C1CC"}, 400, "RDKit cannot parse the SMILES 'C1CC'"),
    ("GET", "/api/depict.svg", {"smiles": LONG}, 400, "smiles: 1101 characters"),
    ("GET", "/api/depict.svg", {"id": "no-such-id"}, 404, "no molecule with id"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "highlight": "C1CC"}, 400, "the highlight SMILES 'C1CC'"),
    # Laying out atoms costs about the cube of their number: 2,000 would take half a minute.
    ("GET", "/api/depict.svg", {"smiles": "C" * 251}, 400,
     "the molecule has 251 atoms; this server draws molecules of at most 250"),
    # SMARTS, where the API takes SMILES: plain, recursive, nested deep, too long.
    ("GET", "/api/search", {"q": "[$([#6]~[#7])]"}, 400, "cannot parse the SMILES"),
    ("GET", "/api/search", {"q": "[$(" * 150 + "C" + ")]" * 150}, 400, "cannot parse the SMILES"),
    ("GET", "/api/search", {"q": "[$(" * 300 + "C" + ")]" * 300}, 400, "1501 characters"),
    ("POST", "/api/batch", {"queries": ["CCO", "[C@@H](*~[!#1])"]}, 400, "query 2: RDKit cannot parse"),
    ("GET", "/api/depict.svg", {"smiles": "[$(*~[#7])]"}, 400, "RDKit cannot parse the SMILES"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "highlight": "[$(*~[#7])]"}, 400, "the highlight SMILES"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "width": 5}, 400, "width must be between 16 and 1200"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "height": 100_000}, 400, "height must be between 16 and 1200"),
    ("GET", "/api/depict.svg", {"smiles": "CCO", "width": "wide"}, 422, "width: Input should be a valid integer"),
    ("GET", "/api/nothing", None, 404, "no such page: /api/nothing"),
    ("GET", "/static/korvane.h5", None, 404, "no such file"),
    ("GET", "/static/..%2F..%2F..%2Fpyproject.toml", None, 404, "no such"),
    ("GET", "/static/%2E%2E/%2E%2E/server/app.py", None, 404, "no such"),
    ("GET", "/docs-assets/../app.py", None, 404, "no such"),
    ("POST", "/api/search", {"q": "CCO"}, 405, "Method Not Allowed"),
    ("GET", "/api/batch", None, 405, "Method Not Allowed"),
]


@pytest.mark.parametrize("method, path, payload, status, words", BAD_REQUESTS,
                         ids=[f"{m} {p[:30]} {str(d)[:40]}" for m, p, d, _, _ in BAD_REQUESTS])
def test_bad_requests_get_a_4xx_naming_the_problem(client, method, path, payload, status, words):
    if method == "GET":
        got = client.get(path, params=payload)
    elif isinstance(payload, bytes):
        got = client.post(path, content=payload, headers={"content-type": "application/json"})
    else:
        got = client.post(path, json=payload)
    assert got.status_code == status, got.text
    assert got.headers["content-type"] == "application/json"
    assert words in got.json()["detail"]


def test_a_body_sent_in_chunks_is_cut_off_at_the_limit(client):
    def chunks():
        yield b'{"queries": ["'
        for _ in range(40):
            yield b"C" * 65536
        yield b'"]}'

    got = client.post("/api/batch", content=chunks(), headers={"content-type": "application/json"})
    assert got.status_code == 413 and "larger than this server takes" in got.json()["detail"]
    assert client.get("/api/info").status_code == 200


def test_concurrent_searches_each_get_their_own_answer(client, engine):
    # Fingerprinting is not safe to share between threads: many clients at
    # once must still each get the hits of their own query.
    qs = queries()
    expected = {q: as_rows(engine.search(q, 0.3, 20)) for q in qs}

    def ask(q):
        return q, client.get("/api/search", params={"q": q, "threshold": 0.3, "k": 20}).json()["hits"]

    with ThreadPoolExecutor(8) as pool:
        for q, hits in pool.map(ask, qs * 12):
            assert hits == expected[q]


@pytest.mark.parametrize("options, message", [
    (["--workers", "0"], "--workers must be at least 1, not 0"),
    (["--max-k", "0"], "--max-k must be at least 1"),
    (["--max-k", "50", "--max-batch-hits", "20"], "--max-batch-hits must be at least --max-k (50), not 20"),
    (["--port", "70000"], "--port must be between 0 and 65535"),
    (["--mode", "ram"], "invalid choice: 'ram'"),
])
def test_serve_usage_errors(db, options, message):
    done = subprocess.run(KORVANE + ["serve", str(db), *options], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and message in done.stderr


def test_serve_refuses_a_missing_database_and_a_taken_port(db, tmp_path, server):
    done = subprocess.run(KORVANE + ["serve", str(tmp_path / "missing.h5")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1 and "missing.h5" in done.stderr and "Traceback" not in done.stderr
    port = httpx.URL(server).port
    done = subprocess.run(KORVANE + ["serve", str(db), "--port", str(port)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1 and "korvane: error:" in done.stderr and "Traceback" not in done.stderr


def test_server_processes_share_the_socket_and_end_with_the_server(db, engine, tmp_path):
    """Two forked processes answer (each request gets its own, right
    answer); killed outright, the first takes the other with it: nothing
    is left listening."""
    import os
    import signal
    import time

    log = tmp_path / "serve.log"
    with open(log, "w") as err:
        proc = subprocess.Popen(KORVANE + ["serve", str(db), "--port", "0", "--processes", "2", "--workers", "1"],
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not re.search(r"at (http://127\.0\.0\.1:\d+/) ", log.read_text()):
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        url = re.search(r"at (http://127\.0\.0\.1:\d+/) ", log.read_text()).group(1)
        assert "2 processes of 1 search threads" in log.read_text()
        smiles = [s for _, s in read_smi(SAMPLE)[:40]]

        def one(q):  # a new connection each: the system deals them out to the processes
            answer = httpx.get(url + "api/search", params={"q": q, "threshold": 0.5, "k": 5}, timeout=30)
            return [h["id"] for h in answer.json()["hits"]]

        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(one, smiles * 3))
        assert got == [[h.id for h in engine.search(q, 0.5, 5)] for q in smiles * 3]
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        deadline = time.monotonic() + 20
        while True:
            try:
                httpx.get(url + "api/info", timeout=2)
            except httpx.TransportError:
                break
            assert time.monotonic() < deadline, "a forked server outlived the one that started it"
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture(scope="module")
def sharded(tmp_path_factory):
    """The sample in 2 shards, a single file of the same molecules, and the
    address of the Dask cluster that built them."""
    distributed = pytest.importorskip("distributed")
    import korvane.distributed as kd

    root = tmp_path_factory.mktemp("sharded")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            kd.build(SAMPLE, root / "sample.shards", shards=2, client=c)
        korvane.build(SAMPLE, root / "one.h5", workers=1)
        yield root / "sample.shards", root / "one.h5", cluster.scheduler_address


@pytest.mark.parametrize("how", ["disk mode", "sharded folder"])
def test_disk_mode_and_sharded_folders_answer_as_the_file_engine(db, engine, sharded, tmp_path, how):
    if how == "disk mode":
        served, options, reference = db, ["--mode", "disk"], engine
    else:
        folder, one, address = sharded
        served, options, reference = folder, ["--scheduler", address], korvane.SearchEngine(one)
    try:
        with running_server(served, tmp_path / "log.txt", *options) as url, httpx.Client(base_url=url,
                                                                                          timeout=60) as c:
            info = c.get("/api/info").json()
            assert (info["mode"], info["sharded"], info["shards"]) == (
                ("disk", False, 1) if how == "disk mode" else ("memory", True, 2))
            for q in queries():
                got = c.get("/api/search", params={"q": q, "threshold": 0.4, "k": 20}).json()["hits"]
                assert got == as_rows(reference.search(q, 0.4, 20))
            mol_id, smiles = read_smi(SAMPLE)[7]
            assert c.get(f"/api/molecules/{mol_id}").json()["smiles"] == smiles
            assert c.get("/api/molecules/nope").status_code == 404
            got = c.post("/api/batch", json={"queries": queries()[:3], "threshold": 0.3}).json()
            assert [r["hits"] for r in got["results"]] == [as_rows(h) for h in
                                                           reference.batch_search(queries()[:3], 0.3, 10)]
    finally:
        if reference is not engine:
            reference.close()
