"""Structure drawings as SVG, with RDKit's rdMolDraw2D.

A drawing may mark the atoms that a query shares with the molecule: the
atoms of every circular (Morgan) environment of radius 1 or more that both
molecules have, with the bonds inside it. For a database of Morgan
fingerprints these are the environments the score counts; for other kinds,
radius-2 Morgan environments show the same idea.

>>> svg = Depicter().svg("c1ccccc1O", highlight="c1ccccc1N")     # doctest: +SKIP
>>> svg.startswith("<?xml")                                      # doctest: +SKIP
True
"""

from __future__ import annotations

import threading
from typing import Any, Optional, Set, Tuple

from ..fingerprints import FingerprintType

__all__ = ["Depicter"]

#: Highlight colour (RGB, 0 to 1): a light green that keeps atom labels legible.
_SHARED = (0.56, 0.87, 0.56)


class Depicter:
    """Draws molecules of at most ``max_atoms`` atoms (None: any number);
    ``fp_type`` is the database's fingerprint type, which chooses the
    environments a highlight compares. Safe to share between threads: each
    thread makes its own fingerprint generator."""

    def __init__(self, fp_type: Optional[FingerprintType] = None, max_atoms: Optional[int] = None) -> None:
        self.max_atoms = max_atoms
        morgan = fp_type is not None and fp_type.kind in ("morgan", "feature-morgan")
        self.radius = fp_type.radius if morgan and fp_type is not None else 2
        self.features = bool(fp_type is not None and fp_type.kind == "feature-morgan")
        self._local = threading.local()

    def svg(self, smiles: str, width: int = 300, height: int = 220, highlight: Optional[str] = None) -> str:
        """The drawing of ``smiles``, ``width`` by ``height`` pixels, marking
        what it shares with the SMILES ``highlight`` when given. ValueError
        for a SMILES that RDKit cannot parse or one of more atoms than the
        depicter draws (laying them out would take seconds to minutes)."""
        from rdkit.Chem.Draw import rdMolDraw2D

        mol = _mol(smiles, "SMILES")
        if self.max_atoms is not None and mol.GetNumAtoms() > self.max_atoms:
            raise ValueError(f"the molecule has {mol.GetNumAtoms()} atoms; this server draws molecules of at "
                             f"most {self.max_atoms}")
        atoms: Set[int] = set()
        bonds: Set[int] = set()
        if highlight is not None:
            atoms, bonds = self.shared(mol, _mol(highlight, "highlight SMILES"))
        drawer = rdMolDraw2D.MolDraw2DSVG(width, height)
        options: Any = drawer.drawOptions()
        options.clearBackground = False
        colours = {i: _SHARED for i in atoms}
        bond_colours = {i: _SHARED for i in bonds}
        rdMolDraw2D.PrepareAndDrawMolecule(drawer, mol, highlightAtoms=sorted(atoms),
                                           highlightBonds=sorted(bonds), highlightAtomColors=colours,
                                           highlightBondColors=bond_colours)
        drawer.FinishDrawing()
        return drawer.GetDrawingText()

    def shared(self, mol: Any, query: Any) -> Tuple[Set[int], Set[int]]:
        """(atoms, bonds) of ``mol`` in environments that ``query`` has too."""
        from rdkit import Chem

        query_bits = set(self._environments(query))
        atoms: Set[int] = set()
        bonds: Set[int] = set()
        for bit, places in self._environments(mol).items():
            if bit not in query_bits:
                continue
            for centre, radius in places:
                env = Chem.FindAtomEnvironmentOfRadiusN(mol, radius, centre)
                atoms.add(centre)
                for b in env:
                    bond = mol.GetBondWithIdx(b)
                    bonds.add(b)
                    atoms.update((bond.GetBeginAtomIdx(), bond.GetEndAtomIdx()))
        return atoms, bonds

    def _environments(self, mol: Any) -> dict:
        """{bit: ((centre atom, radius), ...)} of the environments of radius
        1 or more."""
        from rdkit.Chem import rdFingerprintGenerator as gen

        local = self._local
        if getattr(local, "generator", None) is None:
            extra = {"atomInvariantsGenerator": gen.GetMorganFeatureAtomInvGen()} if self.features else {}
            local.generator = gen.GetMorganGenerator(radius=self.radius, **extra)
            local.output = gen.AdditionalOutput()
            local.output.AllocateBitInfoMap()
        local.generator.GetSparseCountFingerprint(mol, additionalOutput=local.output)
        return {bit: tuple(p for p in places if p[1] > 0)
                for bit, places in local.output.GetBitInfoMap().items() if any(p[1] > 0 for p in places)}


def _mol(smiles: str, what: str) -> Any:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # the caller reports the failure
    if not smiles.strip():
        raise ValueError(f"the {what} is empty")
    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        raise ValueError(f"RDKit cannot parse the {what} {smiles!r}")
    return mol
