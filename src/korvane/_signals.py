"""The signals that stop a command: a terminal's Ctrl-C (SIGINT) and
SIGTERM, both sent to a whole process group by terminals and service
managers."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from typing import Iterator

STOPPING = frozenset({signal.SIGINT, signal.SIGTERM})


@contextmanager
def stopping_signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM wait while the block runs (in the main thread;
    other threads never receive them), and arrive after it. Processes
    started meanwhile start with them held too."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
