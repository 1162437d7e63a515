"""What every search engine offers, whether it searches one database file
(:class:`korvane.SearchEngine`) or a sharded folder
(:class:`korvane.distributed.ShardedSearchEngine`). :func:`korvane.open`
returns one; the command line and the server need nothing more.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence

from .fingerprints import FingerprintType
from .queries import Query, QueryEncoder, SearchRequest

if TYPE_CHECKING:
    import numpy as np

    from .search import Hit

try:
    from typing import Protocol, runtime_checkable
except ImportError:  # pragma: no cover - Python 3.7
    from typing_extensions import Protocol, runtime_checkable  # type: ignore[assignment]

__all__ = ["Engine"]


@runtime_checkable
class Engine(Protocol):
    """An open database that answers similarity searches.

    ``encoder`` turns queries into the database's packed fingerprints and
    :meth:`search_packed` searches those with a checked
    :class:`~korvane.queries.SearchRequest`: a caller that reports each bad
    query on its own (the command line, the server) encodes them one by one
    and searches the good ones together.
    """

    path: Path
    mode: str
    fingerprint_type: Optional[FingerprintType]
    encoder: QueryEncoder
    #: The names of the properties kept beside the molecules, in order.
    property_names: List[str]

    @property
    def num_mols(self) -> int: ...

    @property
    def sharded(self) -> bool: ...

    def __len__(self) -> int: ...

    def __enter__(self) -> "Engine": ...

    def __exit__(self, *exc: object) -> None: ...

    def close(self) -> None: ...

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str: ...

    def search(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *, smiles: bool = True,
               properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
               beta: float = 0.5) -> List["Hit"]: ...

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True,
              properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
              beta: float = 0.5) -> List["Hit"]: ...

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True, properties: bool = True, errors: str = "raise", metric: str = "tanimoto",
                     alpha: float = 0.5, beta: float = 0.5) -> List[List["Hit"]]: ...

    def search_packed(self, rows: "np.ndarray", request: SearchRequest, *, smiles: bool = True,
                      properties: bool = True) -> List[List["Hit"]]: ...

    def smiles(self, mol_id: str) -> str: ...

    def smiles_of(self, mol_ids: Sequence[str]) -> List[Optional[str]]: ...

    def properties_of(self, mol_ids: Sequence[str]) -> List[Optional[Dict[str, str]]]: ...
