"""Sharded databases on a real local Dask cluster (2 worker processes of one
thread each): every kind of search answers exactly as one korvane file of
the same molecules does, through worker deaths; add and update reach the
shard that holds each id; damaged folders are refused naming the shard."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

pytest.importorskip("distributed")

import korvane  # noqa: E402
import korvane.distributed as kd  # noqa: E402
from chem import QUERIES, SAMPLE, read_smi  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from dask_faults import kill_while_searching as _kill_while_searching  # noqa: E402
from dask_faults import STARTING  # noqa: E402
from dask_faults import pids as _pids  # noqa: E402
from helpers import break_first_member  # noqa: E402
from helpers import run_expecting as run  # noqa: E402

ID_CHARS = 24


@pytest.fixture(autouse=True)
def package_receiver(core_prints):
    korvane._messages.install()


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


def _molecules():
    """About 2400 molecules from the 400 MOSES molecules of the fixtures: each
    as it is, under a second id with the same SMILES (so that many scores tie
    across shards), and with an atom put in front of its SMILES where RDKit
    accepts that, in an interleaved order."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out = []
    for i, (mol_id, smiles) in enumerate(read_smi(SAMPLE)):
        out.append((mol_id, smiles))
        out.append((f"twin{i:04d}", smiles))
        for atom in ("C", "O", "N", "Cl", "S"):
            if Chem.MolFromSmiles(atom + smiles) is not None:
                out.append((f"{atom}{i:04d}", atom + smiles))
    return out


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A SMILES file of the molecules, with a few lines a build must skip,
    and one file database of it (the reference answer)."""
    root = tmp_path_factory.mktemp("sharded")
    lines = [f"{s} {i}" for i, s in _molecules()]
    lines[10] = "not-a-smiles bad0001"
    lines[1500] = "CCO"  # no id
    lines.append(lines[3])  # a duplicate id, at the end
    src = root / "molecules.smi"
    src.write_text("\n".join(lines) + "\n")
    one = root / "one.h5"
    report = korvane.build(src, one, workers=1, mol_id_max_chars=ID_CHARS)
    return src, one, report


@pytest.fixture(scope="module")
def sharded(data, client, tmp_path_factory):
    """The same molecules in 4 shards, read in partitions of about 16 kB."""
    src = data[0]
    folder = tmp_path_factory.mktemp("db") / "molecules.shards"
    report = kd.build(src, folder, shards=4, client=client, mol_id_max_chars=ID_CHARS, blocksize=16_000)
    return folder, report


@pytest.fixture(scope="module")
def queries(data):
    held_out = [s for _, s in read_smi(QUERIES)]
    stored = [s for _, s in _molecules()[::400]]
    return held_out + stored


def _key(skipped):
    return sorted((s.line, s.id, s.reason) for s in skipped)


def test_build_reports_what_one_file_reports(data, sharded):
    _, _, one = data
    folder, report = sharded
    assert report.stored == one.stored and report.skipped_count == one.skipped_count
    # Lines counted across partition boundaries, as the single-file build counts them.
    assert _key(report.skipped) == _key(one.skipped)
    assert {s.reason for s in report.skipped} >= {"RDKit cannot parse the SMILES", "no id",
                                                 "the id appears earlier in the input"}
    manifest = json.loads((folder / kd.MANIFEST).read_text())
    assert manifest["format"] == "korvane-shards/1"
    assert [s["molecules"] for s in manifest["shards"]] == report.shards
    assert sum(report.shards) == one.stored and min(report.shards) > 0
    assert manifest["fingerprint"]["type"] == "morgan" and manifest["mol_id_max_chars"] == ID_CHARS
    assert sorted(os.listdir(folder)) == sorted([kd.MANIFEST] + [s["file"] for s in manifest["shards"]])
    assert not [p for p in folder.parent.iterdir() if p.name.startswith(".")]  # no partial build left


def test_every_shard_is_a_database_holding_the_ids_that_hash_to_it(sharded):
    folder, _ = sharded
    manifest = kd.read_manifest(folder)
    for k in range(4):
        with korvane.SearchEngine(manifest.path(k)) as engine:
            assert len(engine) == manifest.shards[k].molecules
            hits = engine.search("c1ccccc1", threshold=0.0, smiles=False)
            assert hits and all(kd.shard_of(h.id, 4) == k for h in hits)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_sharded_search_is_the_single_file_answer(data, sharded, queries, client, mode):
    _, one_path, _ = data
    folder, _ = sharded
    with korvane.SearchEngine(one_path, mode=mode) as one, kd.ShardedSearchEngine(folder, client, mode) as engine:
        assert len(engine) == len(one)
        # Every hit of a low threshold would be slow to look SMILES up for, not to find.
        for threshold, limits in [(0.0, (1, 3, 10)), (0.3, (None, 1, 3, 25)), (0.6, (None, 2)), (1.0, (None, 1))]:
            for k in limits:
                expected = one.batch_search(queries, threshold, k)
                assert engine.batch_search(queries, threshold, k) == expected, (threshold, k)
                assert [engine.search(q, threshold, k) for q in queries[:4]] == expected[:4]
        for k in (1, 7, 100):
            assert engine.top_k(queries[0], k) == one.top_k(queries[0], k)
        assert engine.batch_search([], 0.5) == []
        assert engine.search(queries[0], 0.3, 5, smiles=False) == one.search(queries[0], 0.3, 5, smiles=False)
        for metric in (dict(metric="cosine"), dict(metric="tversky", alpha=0.8, beta=0.2)):
            assert engine.batch_search(queries, 0.4, 10, **metric) == one.batch_search(queries, 0.4, 10, **metric)
            assert engine.top_k(queries[1], 5, **metric) == one.top_k(queries[1], 5, **metric)
        hit = one.top_k(queries[-1], 1)[0]
        assert engine.smiles(hit.id) == hit.smiles
        assert all(engine._actors)  # every shard answered through its actor, none by a task
        assert len(engine._lines) == len(engine._actor_futures)  # ... and single queries over its line
        # One actor a worker, asked once a search for all of the worker's shards.
        assert len({id(a) for a in engine._actors}) == len(engine._actor_futures) <= len(client.nthreads())
        with pytest.raises(KeyError):
            engine.smiles("no-such-id")


def test_a_workers_line_answers_only_its_engine(data, sharded, queries, client):
    """A connection to a worker's line that does not show the engine's
    token is closed unanswered; a line that fails leaves the search to Dask,
    with the same answer."""
    import socket
    import struct

    _, one_path, _ = data
    folder, _ = sharded
    with korvane.SearchEngine(one_path) as one, kd.ShardedSearchEngine(folder, client) as engine:
        line = next(iter(engine._lines.values()))
        with socket.create_connection((line.host, line.port), timeout=10) as intruder:
            intruder.sendall(b"x" * 32)
            head = b'{"shards": {}}'
            intruder.sendall(struct.pack("!I", len(head) + 1) + head + b"\n")
            try:
                answer = intruder.recv(100)
            except ConnectionResetError:  # closed with the request unread
                answer = b""
            assert answer == b""  # closed without an answer
        assert engine.search(queries[0], 0.5, 5) == one.search(queries[0], 0.5, 5)
        for line in engine._lines.values():
            line.close()  # every connection broken under the engine
        assert engine.search(queries[1], 0.5, 5) == one.search(queries[1], 0.5, 5)
        assert engine.search(queries[2], 0.5, 5) == one.search(queries[2], 0.5, 5)


def test_ties_at_a_limit_keep_the_smallest_ids_across_shards(data, sharded, client):
    # Every molecule has a twin with the same SMILES, usually in another shard.
    _, one_path, _ = data
    folder, _ = sharded
    smiles = read_smi(SAMPLE)[5][1]
    with korvane.SearchEngine(one_path) as one, kd.ShardedSearchEngine(folder, client) as engine:
        everything = one.search(smiles, 0.0, smiles=False)
        assert everything[0].score == everything[1].score == 1.0
        for k in (1, 2, 3, 200):
            assert engine.search(smiles, 0.0, k, smiles=False) == everything[:k]
        assert engine.search(smiles, 0.0, smiles=False) == everything


@pytest.mark.parametrize("bad", [
    ("not a molecule", ValueError, "cannot parse"),
    ("0101", ValueError, "bits"),
    (3.5, TypeError, "expected a SMILES"),
])
def test_bad_queries_and_arguments_are_refused_as_by_a_file_engine(sharded, client, bad):
    folder, _ = sharded
    query, error, words = bad
    with kd.ShardedSearchEngine(folder, client) as engine:
        with pytest.raises(error, match=words):
            engine.search(query)
        with pytest.raises(error, match="query 2"):
            engine.batch_search(["CCO", query])
        with pytest.raises(ValueError, match="threshold"):
            engine.search("CCO", threshold=1.5)
        with pytest.raises(ValueError, match="k must be"):
            engine.search("CCO", k=0)
    with pytest.raises(RuntimeError, match="closed"):
        engine.search("CCO")


def test_a_worker_killed_during_a_batch_search_does_not_change_the_answer(data, sharded, queries, client, tmp_path):
    _, one_path, _ = data
    folder, _ = sharded
    with korvane.SearchEngine(one_path) as one:
        expected = one.batch_search(queries, 0.4, 10)
    with kd.ShardedSearchEngine(folder, client) as engine:
        victim = sorted(client.scheduler_info()["workers"])[0]
        outcome = _kill_while_searching(client, engine, queries, victim, tmp_path / "searching", threshold=0.4, k=10)
        assert "error" not in outcome, outcome.get("error")
        assert outcome["answer"] == expected
        # The shards the victim held now live elsewhere and answer again.
        assert engine.batch_search(queries, 0.4, 10) == expected
        assert victim not in _pids(client)


def test_a_shard_that_cannot_be_loaded_anywhere_fails_the_search_naming_it(sharded, queries, client, tmp_path):
    folder = tmp_path / "copy.shards"
    shutil.copytree(sharded[0], folder)
    with kd.ShardedSearchEngine(folder, client) as engine:
        who = client.who_has(engine._loaded)
        victim = sorted(client.scheduler_info()["workers"])[1]
        lost = [k for k, f in enumerate(engine._loaded) if victim in who[f.key]]
        assert lost
        for k in lost:
            # Renamed over the shard: the loaded file answers until the victim
            # dies (one written over in place would be refused at once).
            garbage = tmp_path / f"garbage-{k}"
            garbage.write_bytes(b"not an HDF5 file")
            os.replace(garbage, engine.manifest.path(k))
        outcome = _kill_while_searching(client, engine, queries, victim, tmp_path / "searching", threshold=0.4)
        error = outcome.get("error")
        assert isinstance(error, kd.ShardError), outcome
        assert error.shard in lost and f"shard {error.shard} (" in str(error)


def _damage_missing(folder, manifest):
    manifest.path(2).unlink()
    return FileNotFoundError, "shard 2 .*missing"


def _damage_garbage(folder, manifest):
    manifest.path(1).write_bytes(b"\x89HDF\r\n\x1a\n" + os.urandom(4000))
    return kd.ShardError, "shard 1 "


def _damage_count(folder, manifest):
    doc = json.loads((folder / kd.MANIFEST).read_text())
    doc["shards"][3]["molecules"] += 1
    (folder / kd.MANIFEST).write_text(json.dumps(doc))
    return ValueError, "shard 3 .*manifest says"


def _damage_fingerprint(folder, manifest):
    path = manifest.path(0)
    with korvane.SearchEngine(path) as engine:
        pairs = [(h.id, h.smiles) for h in engine.search("C", threshold=0.0)]
    path.unlink()
    korvane.build(pairs, path, workers=1, mol_id_max_chars=ID_CHARS, fingerprint=korvane.FingerprintType(radius=3))
    return ValueError, "shard 0 .*radius=3.*share"


def _damage_manifest(folder, manifest):
    doc = json.loads((folder / kd.MANIFEST).read_text())
    doc["shards"][1]["file"] = "../elsewhere.h5"
    (folder / kd.MANIFEST).write_text(json.dumps(doc))
    return ValueError, "not a valid manifest: shard 1: file must be a plain file name"


def _damage_not_json(folder, manifest):
    (folder / kd.MANIFEST).write_text('{"format": "korvane-shards/1", ')
    return ValueError, "not a readable manifest"


@pytest.mark.parametrize("damage", [_damage_missing, _damage_garbage, _damage_count, _damage_fingerprint,
                                    _damage_manifest, _damage_not_json])
def test_damaged_folders_are_refused_naming_the_shard(sharded, client, tmp_path, damage):
    folder = tmp_path / "copy.shards"
    shutil.copytree(sharded[0], folder)
    error, words = damage(folder, kd.read_manifest(folder))
    with pytest.raises(error, match=words):
        kd.info(folder)
    with pytest.raises(error, match=words):
        kd.ShardedSearchEngine(folder, client)
    with pytest.raises(error, match=words):
        kd.add([("new1", "CCO")], folder, client=client)


def test_build_options_reach_every_shard_as_they_reach_one_file(client, tmp_path):
    pairs = _molecules()[:300]
    options = dict(fingerprint=korvane.FingerprintType("atom-pair", fp_size=512), mol_id_max_chars=20,
                   cluster_threshold=0.3, info="screening set", batch_size=7)
    expected = korvane.info(korvane.build(pairs, tmp_path / "one.h5", workers=1, **options).path)
    kd.build(pairs, tmp_path / "lib.shards", shards=2, client=client, **options)
    described = kd.info(tmp_path / "lib.shards")
    for shard in described.shards:
        for field in ("fingerprint", "fp_params_json", "fp_bits", "mol_id_max_chars", "cluster_threshold", "info"):
            assert getattr(shard, field) == getattr(expected, field), field
    manifest = described.manifest
    assert (manifest.fingerprint, manifest.mol_id_max_chars, manifest.info) == \
        (expected.fingerprint, 20, "screening set")
    assert manifest.cluster_threshold == pytest.approx(expected.cluster_threshold)
    assert sum(s.molecules for s in described.shards) == expected.molecules


def test_add_and_update_reach_the_shard_that_holds_each_id(data, client, tmp_path, queries):
    molecules = [m for m in _molecules() if not m[1].startswith(("Cl", "S"))]
    first, later = molecules[:1200], molecules[1200:]
    folder = tmp_path / "grown.shards"
    one = tmp_path / "one.h5"
    kd.build(first, folder, shards=3, client=client, mol_id_max_chars=ID_CHARS, partition_size=500)
    korvane.build(first, one, workers=1, mol_id_max_chars=ID_CHARS)

    report = kd.add(later + first[:5], folder, client=client, partition_size=300)
    assert report.skipped_count == korvane.add(later + first[:5], one, workers=1).skipped_count
    assert {s.id for s in report.skipped} >= {i for i, _ in first[:5]}
    assert all("already in the database" in s.reason for s in report.skipped if s.id in dict(first[:5]))

    changed = [(i, "c1ccccc1" + "C" * n) for n, (i, _) in enumerate(molecules[::97])]
    report = kd.update(changed + [("nobody", "CCO")], folder, client=client)
    korvane.update(changed + [("nobody", "CCO")], one, workers=1)
    assert report.stored == len(changed) and [s.id for s in report.skipped] == ["nobody"]

    manifest = kd.read_manifest(folder)
    assert manifest.molecules == korvane.info(one).molecules == sum(report.shards)
    for k in range(3):
        assert korvane.info(manifest.path(k)).molecules == manifest.shards[k].molecules
        with korvane.SearchEngine(manifest.path(k)) as shard:
            for mol_id, smiles in changed + later[::50]:
                found = shard.fp_store.get_smiles_for_ids([mol_id])[0]
                if kd.shard_of(mol_id, 3) == k:
                    assert found == dict(changed).get(mol_id, smiles)
                else:
                    assert found is None
    with korvane.SearchEngine(one) as single, kd.ShardedSearchEngine(folder, client) as engine:
        for k in (None, 5):
            assert engine.batch_search(queries + ["c1ccccc1CCC"], 0.4, k) == \
                single.batch_search(queries + ["c1ccccc1CCC"], 0.4, k)

    # Add or replace: known ids replaced in the shards that hold them, new ones added.
    release = [(i, "c1ccncc1" + "C" * n) for n, (i, _) in enumerate(molecules[::131])] + [("fresh", "CCOCC")]
    report = kd.add(release, folder, client=client, replace=True)
    single_report = korvane.add(release, one, workers=1, replace=True)
    assert (report.stored, report.replaced) == (single_report.stored, single_report.replaced) == \
        (len(release), len(release) - 1)
    with korvane.SearchEngine(one) as single, kd.ShardedSearchEngine(folder, client) as engine:
        assert len(engine) == len(single)
        assert engine.batch_search(queries + ["c1ccncc1CC"], 0.4) == single.batch_search(queries + ["c1ccncc1CC"], 0.4)


def test_build_refuses_without_leaving_anything(tmp_path, client):
    folder = tmp_path / "db.shards"
    table = tmp_path / "m.csv"
    table.write_text("name,label\nCCO,a\n")
    with pytest.raises(ValueError, match="which column holds the SMILES"):
        kd.build(table, folder, shards=2, client=client)
    with pytest.raises(ValueError, match="shards must be"):
        kd.build([("a", "CCO")], folder, shards=0, client=client)
    assert list(tmp_path.iterdir()) == [table]
    kd.build([("a", "CCO"), ("b", "CCN")], folder, shards=2, client=client)
    with pytest.raises(FileExistsError, match="overwrite"):
        kd.build([("a", "CCO")], folder, shards=2, client=client)
    kd.build([("c", "CCC")], folder, shards=5, client=client, overwrite=True)
    assert kd.read_manifest(folder).molecules == 1 and len(kd.read_manifest(folder).shards) == 5
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="not a sharded"):
        kd.build([("a", "CCO")], tmp_path / "other", shards=2, client=client, overwrite=True)
    assert (tmp_path / "other" / "notes.txt").read_text() == "mine"


def test_ids_are_assigned_by_the_hash_the_manifest_names():
    for mol_id, shards in [("CHEMBL25", 8), ("MOSES_SC0000114", 4), ("é", 1000)]:
        digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
        assert kd.shard_of(mol_id, shards) == int.from_bytes(digest, "big") % shards
    # Pinned: a change would send the molecules of existing databases elsewhere.
    assert [kd.shard_of("CHEMBL25", 8), kd.shard_of("MOSES_SC0000114", 4), kd.shard_of("é", 1000)] == [6, 1, 743]


def test_command_line_builds_searches_and_describes_folders(data, client, tmp_path, capsys):
    from korvane.cli import main

    src, one_path, _ = data
    folder = tmp_path / "cli.shards"
    address = client.scheduler.address
    assert main(["build", str(src), str(folder), "--shards", "3", "--scheduler", address, "--id-chars",
                 str(ID_CHARS), "-q"]) == 1  # the input holds molecules to skip
    assert "skipped 3 molecules" in capsys.readouterr().err
    queries = tmp_path / "q.smi"
    shutil.copy(QUERIES, queries)
    argv = ["--queries", str(queries), "-t", "0.4", "-k", "5"]
    assert main(["search", str(one_path), *argv]) == 0
    expected = capsys.readouterr().out
    for extra in ([], ["--batch"]):
        assert main(["search", str(folder), *argv, *extra, "--scheduler", address]) == 0
        assert capsys.readouterr().out == expected
    assert main(["info", str(folder), "--json"]) == 0
    described = json.loads(capsys.readouterr().out)
    assert described["shards"] == "3" and described["molecules"] == str(korvane.info(one_path).molecules)
    assert main(["add", str(queries), str(folder), "--scheduler", address, "-q"]) == 0
    assert kd.read_manifest(folder).molecules == korvane.info(one_path).molecules + 12


def test_without_dask_the_module_names_the_extra():
    code = ("import sys; sys.modules['distributed'] = None\n"
            "try:\n    import korvane.distributed\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "korvane[distributed]" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("recover", ["repair", "next add"])
def test_an_add_killed_with_its_shards_changed_is_counted_again(client, tmp_path, recover):
    molecules = [m for m in _molecules() if not m[1].startswith(("Cl", "S"))][:300]
    folder = tmp_path / "killed.shards"
    kd.build(molecules, folder, shards=2, client=client, mol_id_max_chars=ID_CHARS)
    # What a killed add leaves: its pending record, and a shard whose own add
    # finished after the client died.
    manifest = kd.read_manifest(folder)
    manifest.with_pending("add").write()
    late = ("late", "CCOC(=O)c1ccccc1")
    korvane.add([late], manifest.path(kd.shard_of("late", 2)), workers=1)
    lease = folder / ".korvane-lease-0123"  # the dead client's, a minute old
    lease.touch()
    os.utime(lease, (time.time() - 60, time.time() - 60))
    # Each shard changed whole: readers go on, with the shards' own counts.
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert len(engine) == 301 and [h.id for h in engine.search(late[1], 1.0)] == ["late"]
    assert kd.info(folder).molecules == 301
    if recover == "repair":
        assert kd.repair(folder).molecules == 301
    else:
        kd.add([("later", "CCN")], folder, client=client)
    assert kd.read_manifest(folder).pending is None and not lease.exists()
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert [h.id for h in engine.search(late[1], 1.0)] == ["late"]
        assert len(engine) == 301 + (recover == "next add")


def _slow_clustering(seconds, marker):
    """Run on a worker: its adds wait before they cluster, inside their
    change of a shard, so that the test can kill the worker there."""
    import korvane.builder

    original = korvane.builder._cluster

    def slow(store, progress):
        try:
            with open(marker, "x") as f:  # the first worker to get here says who it is
                f.write(str(os.getpid()))
        except FileExistsError:
            pass
        time.sleep(seconds)
        return original(store, progress)

    slow.original = original  # type: ignore[attr-defined]
    korvane.builder._cluster = slow


def _normal_clustering():
    import korvane.builder

    korvane.builder._cluster = getattr(korvane.builder._cluster, "original", korvane.builder._cluster)


def test_a_worker_killed_during_an_add_leaves_every_shard_whole(client, tmp_path):
    molecules = [m for m in _molecules() if not m[1].startswith(("Cl", "S"))]
    old, new = molecules[:300], molecules[300:500]
    folder = tmp_path / "killed-add.shards"
    kd.build(old, folder, shards=2, client=client, mol_id_max_chars=ID_CHARS)
    marker = tmp_path / "clustering"
    client.run(_slow_clustering, 2.0, str(marker))  # on every worker: either may get a shard
    outcome = {}

    def run():
        try:
            outcome["report"] = kd.add(new, folder, client=client)
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    try:
        deadline = time.monotonic() + 60
        while not marker.exists() or not marker.read_text():
            assert time.monotonic() < deadline, "no worker added"
            time.sleep(0.01)
        os.kill(int(marker.read_text()), signal.SIGKILL)  # inside its change of a shard
        thread.join(180)
        assert not thread.is_alive()
        client.wait_for_workers(2, timeout=STARTING)
    finally:
        client.run(_normal_clustering)
    # Dask ran the shard's task again elsewhere: every molecule is there once,
    # and the killed attempt left nothing that a reader sees.
    assert "error" not in outcome, outcome.get("error")
    with kd.ShardedSearchEngine(folder, client) as engine:
        assert len(engine) == 500
        for mol_id, smiles in new[::40] + old[::60]:
            assert mol_id in [h.id for h in engine.search(smiles, 1.0)]
    assert kd.info(folder, check=True).molecules == 500


@pytest.mark.parametrize("edit, message", [
    ("swap", "is another database than the manifest names"),
    ("duplicate", "two shards name the same"),
    ("remove", "an entry was removed or changed"),
    ("foreign", "is another database than the manifest names"),
])
def test_an_edited_manifest_or_a_foreign_shard_is_refused_naming_it(client, tmp_path, edit, message):
    import json

    molecules = [m for m in _molecules() if not m[1].startswith(("Cl", "S"))][:200]
    folder = tmp_path / "edited.shards"
    kd.build(molecules, folder, shards=3, client=client, mol_id_max_chars=ID_CHARS)
    manifest_file = folder / kd.MANIFEST
    doc = json.loads(manifest_file.read_text())
    if edit == "swap":
        doc["shards"][0]["file"], doc["shards"][1]["file"] = doc["shards"][1]["file"], doc["shards"][0]["file"]
        doc["shards"][0]["molecules"], doc["shards"][1]["molecules"] = (doc["shards"][1]["molecules"],
                                                                        doc["shards"][0]["molecules"])
    elif edit == "duplicate":
        doc["shards"][2] = dict(doc["shards"][1])
    elif edit == "remove":
        del doc["shards"][2]
    else:
        other = tmp_path / "other.shards"
        kd.build(molecules, other, shards=3, client=client, mol_id_max_chars=ID_CHARS)
        shutil.copy(other / doc["shards"][0]["file"], folder / doc["shards"][0]["file"])
    manifest_file.write_text(json.dumps(doc))
    with pytest.raises((ValueError, kd.ShardError), match=message):
        with kd.ShardedSearchEngine(folder, client) as engine:
            engine.search("CCO")


def test_info_finds_the_damaged_shard_that_search_refuses(sharded, client, tmp_path):
    folder = tmp_path / "copy.shards"
    shutil.copytree(sharded[0], folder)
    path = kd.read_manifest(folder).path(2)
    break_first_member(path)  # a popcount word that no longer counts its bits
    for check in (False, True):
        with pytest.raises(kd.ShardError, match="shard 2 .*damaged.*has popcount word") as caught:
            kd.info(folder, check=check)
        assert caught.value.shard == 2
    with pytest.raises(kd.ShardError, match="shard 2 "):
        kd.ShardedSearchEngine(folder, client)


KILLED_CLIENT = r"""
import sys
import korvane.distributed as kd
from korvane.distributed import lease
lease.REFRESH, lease.STALE_AFTER = 0.2, 2.0
molecules = [(f"m{k}_{i}", s) for k in range(25) for i, s in enumerate(sys.argv[3].split())]
kd.build(molecules, sys.argv[1], shards=2, client=sys.argv[2], batch_size=10, mol_id_max_chars=24)
"""


def test_shard_tasks_stop_writing_when_their_client_is_killed(client, tmp_path):
    """A build's client killed while its shard tasks write: the tasks stop
    once its lease lapses, and the next build of the target cleans up."""
    folder = tmp_path / "killed.shards"
    smiles = " ".join(s for _, s in read_smi(SAMPLE))
    child = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, str(folder), client.scheduler.address, smiles],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not list(tmp_path.glob(".killed.shards.*.partial/.shard-*.partial")):
            assert child.poll() is None and time.monotonic() < deadline, "the shard tasks never started writing"
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    staging = next(tmp_path.glob(".killed.shards.*.partial"))
    # Each task ends by removing its partial shard file, long before it could
    # have written all of its 5000 molecules in batches of 10.
    deadline = time.monotonic() + 30
    while list(staging.glob(".shard-*.partial*")):
        assert time.monotonic() < deadline, sorted(p.name for p in staging.iterdir())
        time.sleep(0.1)
    assert not list(staging.glob("shard-*.h5")), "a shard task ran to its end"
    kd.build([("a", "CCO")], folder, shards=2, client=client)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["killed.shards"]


def test_kept_properties_come_back_from_the_shard_that_holds_each_hit(client, tmp_path, queries):
    """A sharded build with --keep and an update with new values answer
    every hit with the values a single file gives."""
    import csv

    molecules = _molecules()[:600]
    with open(tmp_path / "in.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "smiles", "vendor", "note"])
        w.writerows([(i, s, f"V{n % 7}", f"n{n}, \"q\"") for n, (i, s) in enumerate(molecules)])
    folder, one = tmp_path / "kept.shards", tmp_path / "one.h5"
    run("build", tmp_path / "in.csv", folder, "--shards", "3", "--keep-all", "--scheduler",
        client.scheduler.address, "-q", "--id-chars", ID_CHARS)
    korvane.build(tmp_path / "in.csv", one, keep=True, workers=1, mol_id_max_chars=ID_CHARS)
    changed = [(i, s, {"vendor": "NEW"}) for i, s in molecules[::37]]
    kd.update(changed, folder, client=client)
    korvane.update(changed, one, workers=1)
    with korvane.SearchEngine(one) as single, kd.ShardedSearchEngine(folder, client) as engine:
        assert engine.property_names == single.property_names == ["vendor", "note"]
        for k in (None, 7):
            got, expected = engine.batch_search(queries, 0.35, k), single.batch_search(queries, 0.35, k)
            assert got == expected
            assert [[h.properties for h in hits] for hits in got] == [[h.properties for h in hits] for hits in expected]
        assert {"NEW"} == {p["vendor"] for p in engine.properties_of([i for i, _, _ in changed])}
        assert engine.properties_of(["nobody"]) == [None]
