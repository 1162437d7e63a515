"""The undo journal bound to its file, and failed writes that end in an
exception: a journal left beside a file that was rebuilt, restored or
reached through a link is never applied to the wrong file; a damaged journal
is refused, never trusted and never deleted; a full disk (a file-size limit)
at many points ends in an exception, never a crash, and the file keeps every
call that returned and none that failed."""

import os
import resource
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import korvane
import korvaneLib
from chem import read_smi
from helpers import random_fp, snapshot

# The package's commands change a private copy of the file; the store's own
# writes change the file in place, under the journal.
KILLED_ADD = (
    "import sys, korvaneLib, numpy as np\n"
    "fps = np.packbits(np.random.default_rng(0).random((200, 1024)) < 0.05, axis=1)\n"
    "store = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
    "store.append_packed([f'new{i}' for i in range(200)], fps, ['C'] * 200)\n"
    "store.perform_clustering_write()\n"
    "store.close()\n"
)


def killed_add(path, at=6):
    """Leaves the database at ``path`` half-written by a killed add."""
    done = subprocess.run([sys.executable, "-c", KILLED_ADD, str(path)], capture_output=True,
                          env=dict(os.environ, KORVANE_FAULT_AFTER_WRITES=str(at)))
    assert done.returncode == -9, done.stderr
    assert Path(f"{os.path.realpath(path)}-journal").exists()


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "db.h5"
    korvane.build(read_smi()[:100], path, workers=1)
    return path


def ids_of(path):
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        return store.num_mols, store.check_integrity()
    finally:
        store.close()


@pytest.mark.parametrize("replace", ["rebuild", "restore"])
def test_a_journal_of_another_file_is_moved_aside(db, tmp_path, replace, capfd):
    backup = tmp_path / "backup.h5"
    shutil.copy(db, backup)
    killed_add(db)
    if replace == "rebuild":
        korvane.build(read_smi()[100:160], db, workers=1, overwrite=True)
        expected = 60
    else:
        os.replace(backup, db)  # the backup takes the database's place
        expected = 100
    assert ids_of(db) == (expected, [])  # readers see the file, not the stale journal
    korvaneLib.FingerprintStore(str(db), mode="a").close()  # a writer leaves it as it is
    assert ids_of(db) == (expected, [])
    assert "was made for another file" in capfd.readouterr().err
    assert not Path(f"{db}-journal").exists() and list(tmp_path.glob("db.h5-journal.stale-*"))


def forge(journal: Path, edit):
    data = bytearray(journal.read_bytes())
    edit(data)
    journal.write_bytes(bytes(data))


@pytest.mark.parametrize("damage", ["flipped header", "huge size", "cut header"])
def test_a_damaged_journal_is_refused_and_kept(db, damage):
    killed_add(db)
    journal = Path(f"{db}-journal")
    if damage == "flipped header":
        forge(journal, lambda d: d.__setitem__(9, d[9] ^ 0x40))
    elif damage == "huge size":  # a consistent header of the earlier format claiming 2^40 bytes
        forge(journal, lambda d: d.__setitem__(slice(0, 16), b"KVJRNL01" + struct.pack("<Q", 1 << 40)))
    else:
        forge(journal, lambda d: d.__delitem__(slice(20, None)))
    kept = journal.read_bytes()
    size = db.stat().st_size
    for mode in ("r", "a"):
        with pytest.raises(RuntimeError, match="undo journal .* is damaged"):
            korvaneLib.FingerprintStore(str(db), mode=mode)
    with pytest.raises(RuntimeError, match="is damaged"):
        korvane.SearchEngine(db)
    assert journal.read_bytes() == kept and db.stat().st_size == size


def test_a_writer_through_a_link_leaves_its_journal_where_readers_look(db, tmp_path):
    link = tmp_path / "link.h5"
    link.symlink_to(db)
    killed_add(link)
    assert Path(f"{db}-journal").exists() and not Path(f"{link}-journal").exists()
    assert ids_of(db) == (100, [])  # read through the journal where readers look
    korvaneLib.FingerprintStore(str(db), mode="a").close()
    assert not Path(f"{db}-journal").exists()
    assert ids_of(db) == (100, [])


FULL_DISK = r"""
import random, resource, signal, sys
sys.path.insert(0, sys.argv[3])
from helpers import random_fp
import korvaneLib
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
rng = random.Random(1)
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
store = korvaneLib.FingerprintStore(sys.argv[1], mode="a")
stored = 0
for k in range(6):
    try:
        store.append_fingerprints([(f"b{k}_{i}", random_fp(rng), "C" * 300) for i in range(400)])
        stored += 400
    except (RuntimeError, ValueError):
        break
try:
    store.close()
except RuntimeError:
    pass
print(stored)
"""


def test_a_full_disk_ends_in_an_exception_and_keeps_what_returned(tmp_path):
    rng = __import__("random").Random(2)
    base = tmp_path / "base.h5"
    store = korvaneLib.FingerprintStore(str(base), mode="w")
    store.append_fingerprints([(f"m{i}", random_fp(rng), "C") for i in range(100)])
    store.close()
    start = base.stat().st_size
    helpers = str(Path(__file__).parent)
    for limit in range(start + 20_000, start + 4_000_000, 155_000):
        path = tmp_path / f"full{limit}.h5"
        shutil.copy(base, path)
        done = subprocess.run([sys.executable, "-c", FULL_DISK, str(path), str(limit), helpers],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (limit, done.returncode, done.stderr[-2000:])
        stored = int(done.stdout.split()[-1])
        store = korvaneLib.FingerprintStore(str(path), mode="a")
        store.perform_clustering_write()  # the core's append leaves clustering to a call of its own
        store.close()
        assert ids_of(path) == (100 + stored, []), limit
        path.unlink()


ADD_THEN_DIE = (
    "import os, signal, sys, korvane\n"
    "from korvane import builder\n"
    "builder._cluster = lambda store, progress: os.kill(os.getpid(), signal.SIGKILL)\n"
    "korvane.add([(f'new{i}', 'CCO' + 'C' * (i % 7)) for i in range(50)], sys.argv[1], workers=1)\n"
)


@pytest.mark.parametrize("recover", ["repair", "next add"])
def test_an_add_killed_before_clustering_leaves_the_database_as_before(db, tmp_path, recover):
    # The add changes a private copy: killed at any point, the database is
    # the one before the command, with no repair needed.
    before = snapshot(db)
    done = subprocess.run([sys.executable, "-c", ADD_THEN_DIE, str(db)], capture_output=True)
    assert done.returncode == -9
    assert snapshot(db) == before and ids_of(db) == (100, [])
    assert list(tmp_path.glob(".db.h5.*.partial"))  # the dead command's copy
    if recover == "repair":
        report = korvane.repair(db)
        assert report.removed and not report.rolled_back and not report.clustered
    else:
        assert korvane.add([("late", "CCN")], db, workers=1).stored == 1
    assert not list(tmp_path.glob(".db.h5.*.partial*"))
    with korvane.SearchEngine(db) as engine:
        assert len(engine) == 100 + (recover == "next add")
    assert ids_of(db)[1] == []


def test_a_killed_build_leaves_nothing_the_next_build_keeps(tmp_path):
    target = tmp_path / "db.h5"
    child = ("import sys, korvane\n"
             "from chem import read_smi\n"
             "korvane.build(read_smi(), sys.argv[1], workers=1, batch_size=50)\n")
    env = dict(os.environ, KORVANE_FAULT_AFTER_WRITES="20", PYTHONPATH=os.pathsep.join(
        [str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", child, str(target)], capture_output=True, env=env)
    assert done.returncode == -9
    assert list(tmp_path.glob(".db.h5.*.partial*")) and not target.exists()
    korvane.build(read_smi()[:10], target, workers=1)
    assert not list(tmp_path.glob(".db.h5.*.partial*")) and ids_of(target) == (10, [])


def test_the_short_run_of_the_journal_attacks():
    script = Path(__file__).resolve().parents[2] / "scripts" / "journal_attacks.py"
    done = subprocess.run([sys.executable, str(script), "--trials", "3", "--seed", "5"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-2000:]
    assert "FAILED" not in done.stdout and done.stdout.count("3 trials") == 3
