"""Routes the core's progress lines and warnings to logging and progress bars.

korvaneLib prints its progress lines to standard output and its warnings to
standard error unless a receiver is installed. Importing korvane installs one:
progress lines go to the logger "korvane.core" at DEBUG level, warnings at
WARNING level, and code that shows a progress bar can listen to the lines
while it runs (:func:`listening`).
"""

from __future__ import annotations

import logging
import threading
from contextlib import contextmanager
from typing import Callable, Iterator, List

import korvaneLib

core_log = logging.getLogger("korvane.core")

_lock = threading.Lock()
_listeners: List[Callable[[str], None]] = []


def _receive(stream: str, line: str) -> None:
    with _lock:
        listeners = list(_listeners)
    for listener in listeners:
        listener(line)
    if stream == "stderr":
        core_log.warning(line.strip())
    else:
        core_log.debug(line.strip())


def install() -> None:
    """Installs the receiver, unless the application installed its own."""
    previous = korvaneLib.set_message_receiver(_receive)
    if previous is not None and previous is not _receive:
        korvaneLib.set_message_receiver(previous)


@contextmanager
def listening(listener: Callable[[str], None]) -> Iterator[None]:
    """Calls ``listener(line)`` for every core line while the block runs."""
    with _lock:
        _listeners.append(listener)
    try:
        yield
    finally:
        with _lock:
            _listeners.remove(listener)
