"""korvane serve under pressure, through a real server on 127.0.0.1: a
batch searched in parts answers as one search, bodies over the limit are
refused before they are read, what is not HTTP gets the API's JSON refusal,
and many clients at once each get their own answer."""

import socket
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("fastapi")

import korvane  # noqa: E402
from chem import SAMPLE, read_smi  # noqa: E402
from serving import running_server  # noqa: E402
from test_server import as_rows, queries  # noqa: E402

#: Clients of the concurrency test, each on its own connection.
CLIENTS = 40


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("limits") / "sample.h5"
    korvane.build(read_smi(SAMPLE), path, workers=1)
    return path


@pytest.fixture(scope="module")
def engine(db):
    with korvane.SearchEngine(db) as e:
        yield e


@pytest.fixture(scope="module")
def server(db, tmp_path_factory):
    log = tmp_path_factory.mktemp("limits-log") / "stderr.txt"
    with running_server(db, log, "--workers", 2, "--max-k", 100, "--max-batch-hits", 2000) as url:
        yield url


def test_a_batch_searched_in_parts_answers_as_one_search(server, engine):
    # 40 queries: parts of 16, 16 and 8; k 50 is all the batch may ask.
    qs = (queries() * 4)[:40]
    got = httpx.post(server + "api/batch", json={"queries": qs, "threshold": 0.2, "k": 50}, timeout=60)
    assert got.status_code == 200, got.text
    results = got.json()["results"]
    assert [r["query"] for r in results] == qs
    assert [r["hits"] for r in results] == [as_rows(h) for h in engine.batch_search(qs, 0.2, 50)]
    assert [r["truncated"] for r in results] == [len(engine.search(q, 0.2, 51)) > 50 for q in qs]
    # A bad query is named by its place in the whole batch, not in its part.
    bad = httpx.post(server + "api/batch", json={"queries": qs[:36] + ["C1CC"]}, timeout=60)
    assert bad.status_code == 400 and bad.json()["detail"].startswith("query 37: RDKit cannot parse")


def _raw(server, data: bytes) -> bytes:
    """Sends ``data`` on a socket of its own and returns what the server
    answers before it closes the connection."""
    url = httpx.URL(server)
    answer = b""
    with socket.create_connection((url.host, url.port), timeout=30) as s:
        s.sendall(data)
        while chunk := s.recv(65536):
            answer += chunk
    return answer


RAW = [
    # A body declared at 1 GB and never sent: refused on its length alone.
    (b"POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n",
     b"413", b'{"detail": "the request body is larger than this server takes (1048576 bytes)"}'),
    (b"\x00\xff" * 50 + b"\r\n\r\n", b"400", b"not valid HTTP/1.1"),
    # A request line past 16 kB, still unfinished (the whole of what is sent
    # is read: the connection closes without a reset).
    (b"GET /api/search?q=" + b"C" * 20_000, b"400", b"not valid HTTP/1.1"),
]


@pytest.mark.parametrize("data, status, words", RAW, ids=["declared 1 GB", "not HTTP", "request line of 20 kB"])
def test_refused_before_being_read_with_a_json_answer(server, data, status, words):
    head, _, body = _raw(server, data).partition(b"\r\n\r\n")
    assert head.split(b" ")[1] == status, head
    assert b"content-type: application/json" in head.lower() and b"connection: close" in head.lower()
    assert body.startswith(b'{"detail"') and words in body
    assert httpx.get(server + "api/info", timeout=30).status_code == 200


def test_an_endless_body_is_cut_off_and_its_connection_closed(server):
    # Past the limit the server answers 413 and closes the connection; kept
    # open, it would read (and drop) whatever the client goes on sending.
    url = httpx.URL(server)
    chunk = b"10000\r\n" + b"C" * 65536 + b"\r\n"
    sent = 0
    with socket.create_connection((url.host, url.port), timeout=30) as s:
        s.sendall(b"POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        try:
            while sent < 64 << 20:
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the server closed the connection
    assert sent < 64 << 20
    assert httpx.get(server + "api/info", timeout=30).status_code == 200


def test_many_clients_at_once_each_get_their_own_answer(server, engine):
    qs = queries()
    expected = {q: as_rows(engine.search(q, 0.3, 10)) for q in qs}
    start = threading.Barrier(CLIENTS)

    def client(i):
        # Each client on its own connection: a search, a drawing, a batch,
        # a bad query (400 counts as expected), a search at threshold 0
        # without k, in turn. Each answer is (200, whether it was right).
        answers = []
        with httpx.Client(base_url=server, timeout=120) as c:
            start.wait(timeout=60)
            for n in range(5):
                q = qs[(i + n) % len(qs)]
                kind = (i + n) % 5
                if kind == 0:
                    got = c.get("/api/search", params={"q": q, "threshold": 0.3})
                    answers.append((got.status_code, got.json()["hits"] == expected[q]))
                elif kind == 1:
                    got = c.get("/api/depict.svg", params={"smiles": q, "highlight": qs[0]})
                    answers.append((got.status_code, got.text.lstrip().startswith("<?xml")))
                elif kind == 2:
                    got = c.post("/api/batch", json={"queries": [q, qs[0]], "threshold": 0.3})
                    answers.append((got.status_code, [r["hits"] for r in got.json()["results"]] ==
                                    [expected[q], expected[qs[0]]]))
                elif kind == 3:
                    got = c.get("/api/search", params={"q": q + "(("})
                    answers.append((200 if got.status_code == 400 else got.status_code,
                                    "cannot parse" in got.json()["detail"]))
                else:
                    got = c.get("/api/search", params={"q": q, "threshold": 0}).json()
                    answers.append((200, len(got["hits"]) == 10 and got["truncated"]))
        return answers

    with ThreadPoolExecutor(CLIENTS) as pool:
        answers = [a for client_answers in pool.map(client, range(CLIENTS)) for a in client_answers]
    assert len(answers) == CLIENTS * 5
    assert [a for a in answers if a != (200, True)] == []
