"""What a database file holds: molecules, bins, clusters, fingerprint
parameters and size.

>>> info("molecules.h5").molecules                              # doctest: +SKIP
99874
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import korvaneLib

from ._types import PathLike
from .errors import damaged_file, no_database_file
from .fingerprints import FingerprintType
from .kept import property_names

__all__ = ["DatabaseInfo", "info"]


@dataclass(frozen=True)
class DatabaseInfo:
    """What [`info`][korvane.info.info] tells about a database file.

    Attributes
    ----------
    path : pathlib.Path
        The database file.
    molecules : int
        The molecules it holds.
    bins : int
        Its popcount bins.
    clusters : int
        The clusters of all bins.
    unclustered_bins : int
        Bins that hold molecules but were never clustered.
    fingerprint : FingerprintType or None
        The fingerprint type; None for a file filled with fingerprint texts
        that korvane did not make, or whose parameters it does not understand.
    fp_params_json : str
        The fingerprint parameters as stored (JSON; "" for none).
    fp_bits : int
        Bits of each stored fingerprint (a multiple of 64).
    mol_id_max_chars : int
        The longest id the file takes, in UTF-8 bytes.
    cluster_threshold : float
        The Tanimoto threshold of the clustering inside each bin.
    file_size : int
        The file's size in bytes.
    info : str
        The free text stored at build time.
    bins_without_smiles : int
        Bins without the SMILES store (a file written by an older korvane):
        their hits' SMILES come from the slower molecule table until
        [`korvane.upgrade`][korvane.upgrade] or the next clustering adds it.
    database_id : str
        A random id written when the file was created ("" for older files).
    properties : list of str
        The names of the properties kept beside the molecules (``keep``,
        ``--keep``).
    """

    path: Path
    molecules: int
    bins: int
    clusters: int
    unclustered_bins: int
    fingerprint: Optional[FingerprintType]
    fp_params_json: str
    fp_bits: int
    mol_id_max_chars: int
    cluster_threshold: float
    file_size: int
    info: str
    bins_without_smiles: int = 0
    database_id: str = ""
    properties: List[str] = field(default_factory=list)

    def as_dict(self) -> Dict[str, Any]:
        """The same as typed values, as ``korvane info --json`` prints them.

        Returns
        -------
        dict
            Names to values: numbers as numbers, the fingerprint parameters
            as an object (the stored text when it is not JSON).
        """
        try:
            params = json.loads(self.fp_params_json) if self.fp_params_json else None
        except ValueError:
            params = self.fp_params_json
        return {
            "path": os.fspath(self.path),
            "molecules": self.molecules,
            "popcount_bins": self.bins,
            "clusters": self.clusters,
            "unclustered_bins": self.unclustered_bins,
            "fingerprint": None if self.fingerprint is None else self.fingerprint.parameters(),
            "fingerprint_bits": self.fp_bits,
            "fp_params": params,
            "mol_id_max_chars": self.mol_id_max_chars,
            "cluster_threshold": float(f"{self.cluster_threshold:.6g}"),
            "file_size_bytes": self.file_size,
            "bins_without_smiles": self.bins_without_smiles,
            "properties": list(self.properties),
            "info": self.info,
        }

    def as_rows(self) -> List[Tuple[str, str]]:
        """The same as text, as ``korvane info`` prints it.

        Returns
        -------
        list of (str, str)
            (name, value) pairs, one a line of the output; "info" only when
            the file has some.
        """
        fp = self.fingerprint
        return [
            ("path", os.fspath(self.path)),
            ("molecules", str(self.molecules)),
            ("popcount_bins", str(self.bins)),
            ("clusters", str(self.clusters)),
            ("unclustered_bins", str(self.unclustered_bins)),
            ("fingerprint", "(texts, no parameters)" if fp is None else
             " ".join(f"{k}={v}" for k, v in fp.parameters().items())),
            ("fingerprint_bits", str(self.fp_bits)),
            ("fp_params", self.fp_params_json),
            ("mol_id_max_chars", str(self.mol_id_max_chars)),
            ("cluster_threshold", f"{self.cluster_threshold:.6g}"),
            ("file_size_bytes", str(self.file_size)),
            ("smiles_store", "complete" if not self.bins_without_smiles else
             f"missing in {self.bins_without_smiles} bins (korvane upgrade adds it)"),
            ("properties", ", ".join(self.properties) if self.properties else "(none kept)"),
        ] + ([("info", self.info)] if self.info else [])  # a database built without --info has none to show


def _refuse_damage(path: Path, problems: List[str]) -> None:
    if problems:
        more = f" (and {len(problems) - 1} more problems)" if len(problems) > 1 else ""
        raise damaged_file(path, f"{problems[0]}{more}")


def info(path: PathLike, check: bool = False) -> DatabaseInfo:
    """Molecules, bins, clusters, fingerprint parameters and size of the
    database at ``path``.

    The file is loaded and checked as a memory-mode search loads and checks
    it (about a second for 1.76 million molecules), read only.

    Parameters
    ----------
    path
        The database file (for a sharded folder, see
        [`korvane.distributed.info`][korvane.distributed.info.info]).
    check
        Read and check everything else as well, as
        ``FingerprintStore.check_integrity`` does: cluster fingerprints
        against their members, molecules that no cluster holds, the molecule
        table (about ten times as long).

    Returns
    -------
    DatabaseInfo
        What the file holds.

    Raises
    ------
    FileNotFoundError
        There is no file at ``path``.
    IsADirectoryError
        ``path`` is a folder.
    korvane.DamagedFileError
        The file is damaged: the first place where a search would refuse it,
        or with ``check``, the first problem found (and how many more).
    RuntimeError
        The file is not a korvane database.

    Examples
    --------
    >>> korvane.info("molecules.h5").molecules                     # doctest: +SKIP
    99874
    """
    path = Path(path)
    if not path.is_file():
        raise no_database_file(path)
    store = korvaneLib.FingerprintStore(os.fspath(path), mode="r")
    try:
        store.load_data_in_memory(False)  # raises "damaged database file ..." as a search's load would
        if check:
            _refuse_damage(path, store.check_integrity())
        bins = store.bin_summary()
        params = store.fp_params_json
        try:
            fp_type = FingerprintType.from_json(params)
        except ValueError:
            fp_type = None
        return DatabaseInfo(
            path=path,
            molecules=store.num_mols,
            bins=len(bins),
            clusters=sum(c for _, _, c in bins),
            unclustered_bins=sum(1 for _, n, c in bins if n and not c),
            fingerprint=fp_type,
            fp_params_json=params,
            fp_bits=store.fp_bits_size,
            mol_id_max_chars=store.mol_id_max_chars,
            cluster_threshold=store.inner_clustering_threshold,
            file_size=path.stat().st_size,
            info=store.info,
            bins_without_smiles=store.bins_without_smiles(),
            database_id=store.database_id,
            properties=property_names(store),
        )
    finally:
        store.close()
