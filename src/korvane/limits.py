"""The limits and names that the core fixes, read from korvaneLib so that the
package, the command line and the server cannot drift from what a database
file can hold.
"""

from __future__ import annotations

from typing import Tuple

import korvaneLib

__all__ = ["DEFAULT_METRIC", "FINGERPRINT_KINDS", "MAX_ID_BYTES", "MAX_SMILES_BYTES", "METRICS"]

#: The longest molecule id a database stores, in UTF-8 bytes.
MAX_ID_BYTES: int = int(korvaneLib.MAX_ID_BYTES)
#: The longest SMILES a database stores, in UTF-8 bytes.
MAX_SMILES_BYTES: int = int(korvaneLib.MAX_SMILES_BYTES)
#: The similarity metrics a search can rank by; the first is the default.
METRICS: Tuple[str, ...] = tuple(korvaneLib.METRICS)
DEFAULT_METRIC: str = METRICS[0]
#: The fingerprint kinds a database can be built with.
FINGERPRINT_KINDS: Tuple[str, ...] = tuple(korvaneLib.FINGERPRINT_KINDS)
