"""Starting ``korvane serve`` for the server tests: a real process on
127.0.0.1 on a port the system picks, stopped (SIGTERM) when done."""

import contextlib
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

KORVANE = [str(Path(sys.executable).with_name("korvane"))]
_URL = re.compile(r"at (http://127\.0\.0\.1:\d+/) ")


@contextlib.contextmanager
def running_server(database, log: Path, *options, timeout: float = 120):
    """Yields the base URL of ``korvane serve DATABASE --port 0 OPTIONS``
    once it answers /api/info; stops it after, and checks that it stopped
    cleanly. Its standard error goes to ``log``."""
    import httpx

    with open(log, "w") as err:
        proc = subprocess.Popen(KORVANE + ["serve", str(database), "--port", "0", *map(str, options)],
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    try:
        url = _wait_for_url(proc, log, timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                if httpx.get(url + "api/info", timeout=5).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        yield url
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"the server did not stop on SIGTERM:\n{log.read_text()}")
    assert proc.returncode == 0, log.read_text()
    assert "korvane: stopped" in log.read_text()
    # Every server process is gone: nothing answers on the port.
    with contextlib.suppress(NameError):
        try:
            httpx.get(url + "api/info", timeout=5)
        except httpx.TransportError:
            pass
        else:
            raise AssertionError(f"a server process still answers after the server stopped:\n{log.read_text()}")


def _wait_for_url(proc, log: Path, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = _URL.search(log.read_text())
        if found:
            return found.group(1)
        if proc.poll() is not None:
            raise AssertionError(f"korvane serve exited with status {proc.returncode}:\n{log.read_text()}")
        time.sleep(0.05)
    raise AssertionError(f"korvane serve did not announce its address in {timeout} s:\n{log.read_text()}")
