"""scripts/smoke_test.py, which the wheel and fresh-system checks run against
other builds: it passes against this one, its write and check halves give the
results of a whole run, and it fails on a database that is not what it wrote."""

import pathlib
import subprocess
import sys

import korvaneLib

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "smoke_test.py"


def run(tmp_path, *args, check=True):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=tmp_path, capture_output=True,
                          text=True, check=check)


def test_write_then_check_gives_the_results_of_a_whole_run(tmp_path):
    db = tmp_path / "db.h5"
    run(tmp_path, "write", db)
    halves = run(tmp_path, "check", db, "--json", tmp_path / "halves.json")
    whole = run(tmp_path, "--json", tmp_path / "whole.json")
    assert "smoke test passed" in halves.stdout and "smoke test passed" in whole.stdout
    assert (tmp_path / "halves.json").read_bytes() == (tmp_path / "whole.json").read_bytes()
    store = korvaneLib.FingerprintStore(str(db))
    assert store.num_mols == 2500  # check appended its molecules
    store.close()


def test_check_fails_on_a_database_it_did_not_write(tmp_path):
    db = tmp_path / "db.h5"
    run(tmp_path, "write", db)
    run(tmp_path, "check", db)
    again = run(tmp_path, "check", db, check=False)  # now holds the appended molecules too
    assert again.returncode == 1
    assert "FAILED" in again.stderr and "2500 molecules" in again.stderr
