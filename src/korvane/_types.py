"""Type aliases shared by the package's modules."""

from __future__ import annotations

import os
from typing import Union

#: A file or folder name: a str or an ``os.PathLike``.
PathLike = Union[str, "os.PathLike[str]"]
