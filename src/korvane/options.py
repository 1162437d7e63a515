"""The options of building, adding and updating, as one value.

:func:`korvane.build`, :func:`korvane.add`, :func:`korvane.update` and their
sharded forms in :mod:`korvane.distributed` take these as keyword arguments
and pass them on as a :class:`BuildOptions`; a shard task receives one.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Tuple, Union

from .fingerprints import FingerprintType
from .limits import MAX_ID_BYTES

__all__ = ["DEFAULT_CLUSTER_THRESHOLD", "BuildOptions", "fingerprint_type", "keep_option"]


def fingerprint_type(fingerprint: Union[FingerprintType, str, None]) -> Optional[FingerprintType]:
    """``fingerprint`` as a FingerprintType: itself, or the default
    parameters of the kind it names; None stays None (the default type, or
    an FPS file's own)."""
    if fingerprint is None or isinstance(fingerprint, FingerprintType):
        return fingerprint
    if isinstance(fingerprint, str):
        return FingerprintType(fingerprint)
    raise TypeError(f"fingerprint must be a FingerprintType or a kind name, not {type(fingerprint).__name__}")


def keep_option(keep) -> Union[None, bool, Tuple[str, ...]]:
    """The ``keep`` argument checked and made hashable: None, True or names."""
    from .sources import kept_names

    wanted = kept_names(keep)
    return wanted if wanted is None or wanted is True else tuple(wanted)


#: The clustering threshold of new databases. Clusters of 0.3 are tight
#: enough that a search opens few members beyond its hits: on 1.76 million
#: molecules, 3.4 times as many clusters as at 0.15 made top-100 searches 3.5
#: times and threshold-0.5 searches 2.9 times faster, at 128 bytes of memory
#: a cluster, with threshold searches of 0.7 and 0.9 slower by 0.1 ms.
DEFAULT_CLUSTER_THRESHOLD = 0.3


@dataclass(frozen=True)
class BuildOptions:
    """How molecules are read, fingerprinted and written; each field as the
    keyword argument of :func:`korvane.build` of the same name.

    ``fingerprint``, ``mol_id_max_chars``, ``cluster_threshold`` and ``info``
    shape a new database; adding and updating keep the database's own.
    """

    #: None: Morgan radius 2, 1024 bits, or the type an FPS source names.
    fingerprint: Optional[FingerprintType] = None
    id_column: Optional[str] = None
    smiles_column: Optional[str] = None
    delimiter: Optional[str] = None
    id_property: Optional[str] = None
    auto_ids: Union[None, bool, str] = None
    #: The table columns or SD tags kept beside each molecule (True: all).
    keep: Union[None, bool, Tuple[str, ...]] = None
    #: None: fit the ids of the first batch (at least 15 bytes).
    mol_id_max_chars: Optional[int] = None
    cluster_threshold: float = DEFAULT_CLUSTER_THRESHOLD
    info: str = ""
    batch_size: int = 50_000
    workers: Optional[int] = None
    progress: bool = False

    def check_new(self) -> None:
        """ValueError for a cluster threshold or an id length that a new
        database cannot take."""
        if not 0.0 < self.cluster_threshold <= 1.0:
            raise ValueError(f"cluster_threshold must be in (0, 1], not {self.cluster_threshold}")
        if self.mol_id_max_chars is not None and not 1 <= self.mol_id_max_chars <= MAX_ID_BYTES:
            raise ValueError(f"mol_id_max_chars (--id-chars) must be between 1 and {MAX_ID_BYTES}, not {self.mol_id_max_chars}")

    def read(self, source):
        """The molecules of ``source`` as these options read them."""
        from .sources import read_molecules

        return read_molecules(source, id_column=self.id_column, smiles_column=self.smiles_column,
                              delimiter=self.delimiter, id_property=self.id_property, auto_ids=self.auto_ids,
                              fingerprints=True, keep=self.keep)
