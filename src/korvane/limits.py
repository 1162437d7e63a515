"""The limits and names that the core fixes, read from korvaneLib so that the
package, the command line and the server cannot drift from what a database
file can hold.
"""

from __future__ import annotations

from typing import Tuple

import korvaneLib

__all__ = ["DEFAULT_METRIC", "FINGERPRINT_KINDS", "MAX_ID_BYTES", "MAX_SMILES_BYTES", "METRICS"]

MAX_ID_BYTES: int = int(korvaneLib.MAX_ID_BYTES)
"""The longest molecule id a database stores, in UTF-8 bytes: a molecule
with a longer id is skipped and reported when it is written."""
MAX_SMILES_BYTES: int = int(korvaneLib.MAX_SMILES_BYTES)
"""The longest SMILES a database stores, in UTF-8 bytes: a molecule with a
longer SMILES is skipped and reported when it is written."""
METRICS: Tuple[str, ...] = tuple(korvaneLib.METRICS)
"""The similarity metrics a search can rank by ("tanimoto", "dice",
"cosine", "tversky"); the first is the default."""
DEFAULT_METRIC: str = METRICS[0]
"""The metric of a search that names none: the first of `METRICS`."""
FINGERPRINT_KINDS: Tuple[str, ...] = tuple(korvaneLib.FINGERPRINT_KINDS)
"""The fingerprint kinds a database can be built with, in the core's order;
`korvane.KINDS` describes each."""
