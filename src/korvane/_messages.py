"""Routes the core's progress lines and warnings to logging.

korvaneLib prints its progress lines to standard output and its warnings to
standard error unless a receiver is installed. Importing korvane installs one:
progress lines go to the logger "korvane.core" at DEBUG level, warnings at
WARNING level. (Progress bars get their counts from the core's progress
callbacks, not from these lines.)
"""

from __future__ import annotations

import logging

import korvaneLib

core_log = logging.getLogger("korvane.core")


def _receive(stream: str, line: str) -> None:
    if stream == "stderr":
        core_log.warning(line.strip())
    else:
        core_log.debug(line.strip())


def install() -> None:
    """Installs the receiver, unless the application installed its own."""
    previous = korvaneLib.set_message_receiver(_receive)
    if previous is not None and previous is not _receive:
        korvaneLib.set_message_receiver(previous)
