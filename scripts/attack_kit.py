"""What scripts/attack_service.py sends: molecules whose drawings cost the
most, mixes of good and bad requests (SMARTS among them), and requests
written byte by byte on a socket, for what an HTTP client will not send."""

from __future__ import annotations

import random
import re
import select
import socket
import time
from typing import Any, Dict, Iterable, List, Optional, Tuple

Probe = Tuple[str, str, Dict[str, Any], str]  # (method, path, params or JSON body, what is expected: ok/bad/any)

# -------------------------------------------------------------- molecules --


def shapes(atoms: int) -> Dict[str, str]:
    """SMILES of ``atoms`` atoms (about) whose layout costs the most: a chain,
    a macrocycle, a chain of benzene rings, fused rings, a square grid of
    rings, a cage of random ring bonds, and many fragments."""
    from rdkit import Chem

    rng = random.Random(11)
    grid = Chem.RWMol()
    side = int(atoms ** 0.5)
    ids = [[grid.AddAtom(Chem.Atom(6)) for _ in range(side)] for _ in range(side)]
    for y in range(side):
        for x in range(side):
            if x + 1 < side:
                grid.AddBond(ids[y][x], ids[y][x + 1], Chem.BondType.SINGLE)
            if y + 1 < side:
                grid.AddBond(ids[y][x], ids[y + 1][x], Chem.BondType.SINGLE)
    cage = Chem.RWMol()
    for i in range(atoms):
        cage.AddAtom(Chem.Atom(6))
        if i:
            cage.AddBond(i - 1, i, Chem.BondType.SINGLE)
    degree = [2] * atoms
    for _ in range(atoms * 4):
        a, b = rng.sample(range(atoms), 2)
        if abs(a - b) > 2 and degree[a] < 4 and degree[b] < 4 and cage.GetBondBetweenAtoms(a, b) is None:
            cage.AddBond(a, b, Chem.BondType.SINGLE)
            degree[a] += 1
            degree[b] += 1
    fused = Chem.RWMol(Chem.MolFromSmiles("C1CCCCC1"))
    edge = (4, 5)
    while fused.GetNumAtoms() + 4 <= atoms:  # each ring shares a bond with the one before
        new = [fused.AddAtom(Chem.Atom(6)) for _ in range(4)]
        for a, b in zip([edge[1]] + new, new + [edge[0]]):
            fused.AddBond(a, b, Chem.BondType.SINGLE)
        edge = (new[1], new[2])
    return {"chain": "C" * atoms, "macrocycle": "C1" + "C" * (atoms - 2) + "C1",
            "benzenes": "c1ccccc1" * (atoms // 6), "grid": Chem.MolToSmiles(grid), "cage": Chem.MolToSmiles(cage),
            "fragments": ".".join(["CC"] * (atoms // 2)), "fused": Chem.MolToSmiles(fused)}


# ----------------------------------------------------------------- mixes --


BAD_SMILES = ["C1CC", "C(C", "C\0C", "not a smiles", "C" * 2001, "(" * 300 + "C" + ")" * 300, "[Xx]", "c1cccc1"]
SMARTS = ["[$([#6]~[#7])]", "[#6;R2]~*", "[C@@H](", "*~*", "[$([C;$(C=O)])]",
          "[$(" * 140 + "C" + ")]" * 140, "[$(" * 700 + "C" + ")]" * 700, "C(~[!#1;!$([#6]=O)])" * 40]


def request_mix(rng: random.Random, queries: List[str], ids: List[str], n: int) -> List[Probe]:
    """n requests: mostly good searches, with batches, drawings, look-ups
    and every kind of bad request."""
    out: List[Probe] = []
    for _ in range(n):
        r = rng.random()
        q = rng.choice(queries)
        if r < 0.45:
            params = {"q": q, "threshold": rng.choice([0.4, 0.6, 0.7, 0.9])}
            if rng.random() < 0.7:
                params["k"] = rng.choice([1, 10, 50, 200])
            out.append(("GET", "/api/search", params, "ok"))
        elif r < 0.50:
            out.append(("GET", "/api/search", {"q": q, "threshold": 0}, "ok"))
        elif r < 0.58:
            out.append(("POST", "/api/batch", {"queries": rng.sample(queries, rng.randint(2, 16)),
                                               "threshold": rng.choice([0.5, 0.7]), "k": 20}, "ok"))
        elif r < 0.70:
            params = {"smiles": q} if rng.random() < 0.5 else {"id": rng.choice(ids)}
            if rng.random() < 0.5:
                params["highlight"] = rng.choice(queries)
            out.append(("GET", "/api/depict.svg", params, "ok"))
        elif r < 0.75:
            out.append(("GET", f"/api/molecules/{rng.choice(ids)}", {}, "ok"))
        elif r < 0.77:
            out.append(("GET", "/api/info", {}, "ok"))
        else:
            out.append(rng.choice(_bad(rng, q)))
    return out


def _bad(rng: random.Random, q: str) -> List[Probe]:
    return [("GET", "/api/search", {"q": rng.choice(BAD_SMILES)}, "bad"),
            ("GET", "/api/search", {"q": rng.choice(SMARTS)}, "any"),
            ("GET", "/api/search", {"q": q, "threshold": 1.5}, "bad"),
            ("GET", "/api/search", {"q": q, "k": 10 ** 6}, "bad"),
            ("GET", "/api/search", {"q": q, "metric": "jaccard"}, "bad"),
            ("POST", "/api/batch", {"queries": [q, rng.choice(BAD_SMILES)]}, "bad"),
            ("POST", "/api/batch", {"queries": [q] * 300}, "bad"),
            ("GET", "/api/depict.svg", {"smiles": rng.choice(BAD_SMILES)}, "bad"),
            ("GET", "/api/depict.svg", {"smiles": "C" * 400, "width": 1200, "height": 1200}, "bad"),
            ("GET", "/api/depict.svg", {"smiles": q, "width": 5000}, "bad"),
            ("GET", "/api/molecules/NO_SUCH_ID", {}, "bad"),
            ("GET", "/api/nothing", {}, "bad")]




# ------------------------------------------------------------ raw sockets --


def raw(port: int, head: bytes, chunks: Iterable[bytes] = (), timeout: float = 10) -> Tuple[Optional[int], bytes, int,
                                                                                                 float]:
    """Sends ``head``, then ``chunks`` until the server answers; (status or
    None, the answer's body, bytes of chunks sent, seconds to the answer)."""
    t0 = time.perf_counter()
    sent, data = 0, b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(head)
            for chunk in chunks:
                if select.select([s], [], [], 0)[0]:
                    break  # the server has answered (or closed): stop sending
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the server closed the connection while the body was still coming
        try:
            while not _complete(data):
                got = s.recv(65536)
                if not got:
                    break
                data += got
        except OSError:
            pass
    found = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(found.group(1)) if found else None), data.partition(b"\r\n\r\n")[2], sent, time.perf_counter() - t0


def _complete(data: bytes) -> bool:
    head, sep, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    return bool(sep and length and len(body) >= int(length.group(1)))


def post_head(length: Any, path: str = "/api/batch", extra: bytes = b"") -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n").encode() + extra + b"\r\n"


def endless_chunks(most: int) -> Iterable[bytes]:
    yield b'e\r\n{"queries": ["\r\n'
    for _ in range(most // 65536):
        yield b"10000\r\n" + b"C" * 65536 + b"\r\n"

