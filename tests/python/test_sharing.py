"""Many processes, one database: a command that changes a database never
fails because readers hold it, and readers keep answering from the state
they opened, or, following the file (the default), from the new state once
it is in place; a served database is picked up after a change; writers take turns; reading needs no write access and leaves
nothing behind."""

import os
import subprocess
import sys
import time

import pytest

import korvane
from korvane.atomic import DatabaseBusyError, writer_lock
from chem import read_smi
from helpers import run


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "db.h5"
    korvane.build(read_smi()[:80], path, workers=1)
    return path


NEW = [("late1", "CCOC(=O)c1ccccc1N"), ("late2", "CCCCCCCCCCO")]


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_every_command_changes_a_database_that_readers_hold_open(db, tmp_path, mode):
    smi = tmp_path / "new.smi"
    smi.write_text("".join(f"{s} {i}\n" for i, s in NEW))
    update = tmp_path / "update.smi"
    update.write_text(f"CCO {read_smi()[0][0]}\n")
    with korvane.SearchEngine(db, mode=mode, follow=False) as held, korvane.SearchEngine(db, mode=mode) as following:
        following.RECHECK_SECONDS = 0.0
        before = [h.id for h in held.search(NEW[0][1], 0.3)]
        assert [h.id for h in following.search(NEW[0][1], 0.3)] == before
        old_store = following.fp_store
        # A reader in another process holds it too, searching meanwhile.
        reader = subprocess.Popen([sys.executable, "-c", "import sys, time, korvane\n"
                                   "e = korvane.SearchEngine(sys.argv[1], mode='disk'); time.sleep(30)", str(db)])
        try:
            time.sleep(1.0)
            run("add", smi, db, "-q")
            run("update", update, db, "-q")
            run("delete", db, read_smi()[1][0])
            assert reader.poll() is None
        finally:
            reader.kill()
            reader.wait()
        # An engine that keeps the state it opened answers from it, one that
        # follows the file (the default) from the new state, as a new one does.
        assert [h.id for h in held.search(NEW[0][1], 0.3)] == before
        assert len(held) == 80
        assert following.search(NEW[0][1], 1.0)[0].id == "late1" and len(following) == 81
        assert following.smiles("late2") == NEW[1][1]
        assert old_store.num_mols == 80  # a store handed out before is still safe to touch
    # ... and a new one from the new state.
    with korvane.SearchEngine(db, mode=mode) as fresh:
        assert len(fresh) == 81 and fresh.search(NEW[0][1], 1.0)[0].id == "late1"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".db.h5")) == []


def test_a_second_writer_waits_then_says_who_holds_the_database(db, tmp_path, monkeypatch):
    smi = tmp_path / "new.smi"
    smi.write_text("".join(f"{s} {i}\n" for i, s in NEW))
    with writer_lock(db):
        start = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "korvane", "add", str(smi), str(db), "-q"], capture_output=True,
                              text=True, env=dict(os.environ, KORVANE_LOCK_TIMEOUT="1"))
        assert time.monotonic() - start >= 1.0
        monkeypatch.setenv("KORVANE_LOCK_TIMEOUT", "0")
        with pytest.raises(DatabaseBusyError, match=f"being changed by another command \\(process {os.getpid()}\\)"):
            korvane.delete(db, ["x"])
        monkeypatch.delenv("KORVANE_LOCK_TIMEOUT")
    assert done.returncode == 1 and f"process {os.getpid()}" in done.stderr and "Traceback" not in done.stderr
    assert korvane.info(db).molecules == 80
    # Once the first is done, the second goes through.
    assert korvane.add(smi, db, workers=1).stored == 2


def test_a_served_database_answers_from_its_new_state_after_a_change(db, tmp_path):
    httpx = pytest.importorskip("httpx")
    pytest.importorskip("fastapi")
    from serving import running_server

    smi = tmp_path / "new.smi"
    smi.write_text("".join(f"{s} {i}\n" for i, s in NEW))
    with running_server(db, tmp_path / "serve.log", "--workers", 1) as url:
        def hits():
            answer = httpx.get(url + "api/search", params={"q": NEW[1][1], "threshold": 1.0}, timeout=10)
            assert answer.status_code == 200, answer.text
            return [h["id"] for h in answer.json()["hits"]]

        assert hits() == []
        run("add", smi, db, "-q")
        # Each server process opens the new file when a request shows it the
        # change: wait until ten requests in a row, spread over them, agree.
        deadline, agreeing = time.monotonic() + 30, 0
        while agreeing < 10:
            new = hits() == ["late2"] and httpx.get(url + "api/info", timeout=10).json()["molecules"] == 82
            agreeing = agreeing + 1 if new else 0
            assert time.monotonic() < deadline, (tmp_path / "serve.log").read_text()
            time.sleep(0.05 if new else 0.2)


def test_reading_needs_no_write_access_and_leaves_nothing_behind(db, tmp_path):
    folder = db.parent
    listing = sorted(os.listdir(folder))
    os.chmod(db, 0o444)
    os.chmod(folder, 0o555)
    try:
        code = ("import sys, korvane\n"
                "with korvane.SearchEngine(sys.argv[1], mode='disk') as e: print(len(e.search('CCO', 0.0)))\n")
        done = subprocess.run([sys.executable, "-c", code, str(db)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert int(done.stdout) == 80
        assert run("info", db, "--check").returncode == 0
        assert run("ids", db).stdout.count("\n") == 80
        assert sorted(os.listdir(folder)) == listing
    finally:
        os.chmod(folder, 0o755)
        os.chmod(db, 0o644)


def test_the_short_run_of_the_write_attacks():
    # Every changing command interrupted by each signal once, readers
    # searching meanwhile, on the test molecules.
    from pathlib import Path

    from chem import SAMPLE

    script = Path(__file__).resolve().parents[2] / "scripts" / "attack_writes.py"
    sample = SAMPLE
    done = subprocess.run([sys.executable, str(script), "--trials", "18", "--molecules", "200", "--smiles",
                           str(sample), "--max-minutes", "8"], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-2000:]
    counts = done.stdout.strip().splitlines()[-1]
    assert "hangs 0" in counts and "other 0" in counts and "reads refused 0, reads wrong 0" in counts, counts


def test_an_engine_following_its_file_answers_from_one_state_at_a_time(db, tmp_path):
    """Threads search while the file changes under the engine: every answer
    is the old state's or the new one's, never a mixture, and none fails."""
    import threading

    smi = tmp_path / "new.smi"
    smi.write_text("".join(f"{s} {i}\n" for i, s in NEW))
    queries = [NEW[0][1]] + [s for _, s in read_smi()[:10]]
    with korvane.SearchEngine(db, follow=False) as old:
        expected_old = [[h.id for h in old.search(q, 0.2)] for q in queries]
    with korvane.SearchEngine(db) as engine:
        engine.RECHECK_SECONDS = 0.0
        stop, got, errors = threading.Event(), [], []

        def searcher():
            while not stop.is_set():
                try:
                    got.append([[h.id for h in engine.search(q, 0.2, threads=1)] for q in queries])
                except Exception as e:  # noqa: BLE001 - counted below
                    errors.append(e)

        threads = [threading.Thread(target=searcher) for _ in range(3)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.3)
            run("add", smi, db, "-q")
            deadline = time.monotonic() + 10
            while len(engine) != 82 and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
        finally:
            stop.set()
            for t in threads:
                t.join()
        expected_new = [[h.id for h in engine.search(q, 0.2)] for q in queries]
    assert errors == []
    assert expected_new != expected_old and got[-1] == expected_new
    # Each search is answered from one state (the state may change between
    # the queries of one round).
    assert all(hits in (expected_old[i], expected_new[i]) for answers in got for i, hits in enumerate(answers))
