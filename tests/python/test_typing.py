"""The installed type information: korvaneLib's stub package matches the
module, and the korvane package type-checks against it."""

import subprocess
import sys


def _run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd)


def test_stub_matches_the_extension_module(tmp_path):
    done = _run("mypy.stubtest", "korvaneLib", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_package_type_checks_with_its_markers(tmp_path):
    # From an empty folder, so that only the installed package is seen.
    (tmp_path / "use.py").write_text(
        "import korvane\n"
        "with korvane.SearchEngine('db.h5') as e:\n"
        "    hits: list[korvane.Hit] = e.search('CCO', threshold=0.5, k=3)\n"
        "    n: int = e.fp_store.num_mols if e.fp_store else 0\n"
    )
    for target in (["use.py"], ["-p", "korvane"]):
        done = _run("mypy", "--cache-dir", str(tmp_path / ".mypy"), *target, cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
