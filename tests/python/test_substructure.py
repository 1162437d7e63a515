"""Substructure search on a database of pattern fingerprints: exactly
RDKit's HasSubstructMatch over every stored molecule, through the API and
the command line."""

import subprocess
import sys
from pathlib import Path

import pytest

import korvane
from chem import SAMPLE, read_smi

KORVANE = [str(Path(sys.executable).with_name("korvane"))]

QUERIES = [
    "c1ccccc1", "c1ccncc1", "C(=O)N", "C1CCNCC1", "c1ccc2[nH]ccc2c1", "S(=O)(=O)N", "O=C1CCCN1", "CC",
    "c1ccc(cc1)-c1ccccc1", "[Si]",
    "[#7]C(=O)[OX2]", "[CX3](=O)[OX2H1]", "[F,Cl,Br,I]", "[r5]", "[NX3;H2]", "a1aaaaa1", "[$(C=O)]N",
]

#: Substructure queries as chemists write them, in SMARTS, that a text read
#: as SMILES first gets wrong or cannot read: functional groups, rings,
#: charges, explicit hydrogens, atom lists and recursion.
SMARTS_TABLE = [
    "C(=O)[OH]",                            # carboxylic acid (as SMILES: any C(=O)O)
    "[#7]C(=O)",                            # amide-like N (not SMILES at all)
    "[CX3](=O)[OX2H1]",                     # carboxylic acid, by connectivity
    "[NX3;H2,H1;!$(NC=O)]",                 # primary or secondary amine, not an amide
    "[OH]c1ccccc1",                         # phenol
    "[CH3]",                                # methyl
    "[NH2]",                                # primary amino group
    "[nH]",                                 # aromatic NH
    "[N+](=O)[O-]",                         # nitro, charge-separated
    "[+]", "[-]", "[#7+]",                  # charges
    "[r5]", "[R2]", "[x3]", "[r6;!a]",      # ring membership, ring bonds, aliphatic 6-rings
    "c1ccc2ccccc2c1",                       # naphthalene
    "[a;r5]@[a;r5]",                        # fused or single five-membered aromatic rings
    "C1CC1",                                # cyclopropane
    "[#6]!@[#7]",                           # a C-N bond outside any ring
    "[F,Cl,Br,I]c",                         # aryl halide
    "S(=O)(=O)[NX3]",                       # sulfonamide
    "[$([OH]-c),$([OH]-C=O)]",              # acidic OH
    "[#6]=[#6]", "C#N", "[D4]", "*~*~*~*~*~*~*~*~*~*",
]


@pytest.mark.parametrize("query", SMARTS_TABLE)
def test_smarts_queries_find_what_rdkit_matches(pattern_db, query):
    """A query text is SMARTS: the hits are exactly the stored molecules in
    which RDKit's HasSubstructMatch finds MolFromSmarts(query)."""
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        assert [tuple(h) for h in engine.substructure(query)] == brute_force(pairs, query)


@pytest.mark.parametrize("query", ["C(=O)[OH]", "CC(=O)N", "c1ccncc1"])
def test_query_format_smiles_reads_a_molecule(pattern_db, query):
    """query_format="smiles" (or the older smarts=False) reads the query as a
    molecule, whose atoms match by element: C(=O)[OH] then finds any C(=O)O."""
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        smiles_hits = engine.substructure(query, query_format="smiles")
        assert [tuple(h) for h in smiles_hits] == brute_force(pairs, query, "smiles")
        assert engine.substructure(query, smarts=False) == smiles_hits
        assert engine.substructure(query, smarts=True) == engine.substructure(query)
    if query == "C(=O)[OH]":
        assert len(smiles_hits) > 2 * len(brute_force(pairs, query, "smarts"))


@pytest.mark.parametrize("argv, query, fmt", [
    ([], "C(=O)[OH]", "smarts"),
    ([], "[#7]C(=O)", "smarts"),
    (["--query-format", "smiles"], "C(=O)[OH]", "smiles"),
    (["--query-format", "smarts"], "[nH]", "smarts"),
])
def test_command_line_reads_smarts_unless_told(pattern_db, argv, query, fmt):
    folder, pairs = pattern_db
    done = subprocess.run(KORVANE + ["substructure", str(folder / "pattern.h5"), query, "--no-header"] + argv,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert [tuple(line.split("\t")) for line in done.stdout.splitlines()] == brute_force(pairs, query, fmt)


@pytest.fixture(scope="module")
def pattern_db(tmp_path_factory):
    folder = tmp_path_factory.mktemp("substructure")
    pairs = read_smi(SAMPLE)
    # Parsed as RDKit parses it: a Kekulé SMILES, hydrogen atoms, stereo marks.
    pairs += [("kekule", "C1=CC=CC=C1CC(=O)NC"), ("h-atoms", "[H]OC(=O)c1ccc([2H])cc1"),
              ("stereo", "C[C@H](N)C(=O)O"), ("double", "F/C=C/C(=O)O")]
    korvane.build(pairs, folder / "pattern.h5", workers=1, fingerprint=korvane.FingerprintType("pattern"))
    korvane.build(pairs[:50], folder / "morgan.h5", workers=1)
    return folder, pairs


def brute_force(pairs, query, fmt="smarts"):
    from rdkit import Chem

    q = Chem.MolFromSmarts(query) if fmt == "smarts" else Chem.MolFromSmiles(query)
    return sorted((i, s) for i, s in pairs if Chem.MolFromSmiles(s).HasSubstructMatch(q))


def test_every_query_finds_exactly_what_rdkit_finds_in_each_molecule(pattern_db):
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        for query in QUERIES:
            got = engine.substructure(query)
            assert [tuple(h) for h in got] == brute_force(pairs, query), query
        # A text read as SMARTS where it would be SMILES: aromatic atoms only.
        assert [tuple(h) for h in engine.substructure("C1=CC=CC=C1", smarts=True)] == \
            brute_force(pairs, "C1=CC=CC=C1", "smarts")
        from rdkit import Chem

        assert engine.substructure(Chem.MolFromSmarts("[#6]1:[#6]:[#7]:[#6]:[#6]:[#6]:1")) == \
            engine.substructure("c1ccncc1")


def test_kept_molecules_give_the_same_answers_and_go_with_close(pattern_db):
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        for query in ("C(=O)N", "c1ccccc1", "[F,Cl,Br,I]", "C(=O)N"):
            assert [tuple(h) for h in engine.substructure(query, keep_molecules=True)] == brute_force(pairs, query)
        assert engine.substructure("c1ccccc1", k=3, keep_molecules=True) == engine.substructure("c1ccccc1", k=3)
        assert len(engine._substructure.molecules) > 100
    assert engine._substructure.molecules is None


def test_k_keeps_the_smallest_ids(pattern_db):
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        every = engine.substructure("C(=O)N")
        assert len(every) > 20
        assert engine.substructure("C(=O)N", k=7) == every[:7]
        assert engine.substructure("[Si]", k=3) == []


def test_checks_in_worker_processes_give_the_same_answer(pattern_db, monkeypatch):
    from korvane import substructure

    monkeypatch.setattr(substructure, "_PARALLEL_FROM", 1)
    monkeypatch.setattr(substructure, "_TASK", 50)
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5") as engine:
        for query in ("c1ccccc1", "[CX3](=O)[OX2H1]"):
            assert [tuple(h) for h in engine.substructure(query, workers=2)] == brute_force(pairs, query)
        assert engine._substructure.pool is not None
    assert engine._substructure.pool is None


@pytest.mark.parametrize("query, kwargs, error, message", [
    ("", {}, ValueError, "empty"),
    ("C1CC(", {}, ValueError, "cannot read the query"),
    ("[C,N]", {"smarts": False}, ValueError, "as SMILES"),
    ("[C,N]", {"query_format": "smiles"}, ValueError, "as SMILES"),
    ("CC", {"query_format": "inchi"}, ValueError, "query_format must be one of smarts, smiles"),
    ("CC", {"query_format": "smiles", "smarts": True}, ValueError, "contradicts"),
    (42, {}, TypeError, "SMARTS or SMILES"),
    ("CC", {"k": 0}, ValueError, "at least 1"),
    ("CC", {"workers": -1}, ValueError, "workers"),
])
def test_bad_queries_are_refused(pattern_db, query, kwargs, error, message):
    with korvane.SearchEngine(pattern_db[0] / "pattern.h5") as engine:
        with pytest.raises(error, match=message):
            engine.substructure(query, **kwargs)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_kept_binary_molecules_and_the_screen_give_rdkits_answers(pattern_db, mode, monkeypatch):
    """The second round of queries reads the binary molecules the first
    kept (within the budget, here a few molecules' worth) instead of parsing
    SMILES; the candidates are the molecules whose fingerprints hold every
    query bit."""
    import numpy as np
    from rdkit import Chem

    from korvane import substructure

    monkeypatch.setattr(substructure, "KEPT_BINARY_BYTES", 20000)
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "pattern.h5", mode) as engine:
        library = engine.library()
        for round_ in range(2):
            for query in SMARTS_TABLE + QUERIES:
                assert [tuple(h) for h in engine.substructure(query, workers=1)] == brute_force(pairs, query), \
                    (round_, query)
        kept = engine._substructure.binaries
        assert 0 < len(kept) < len(pairs) and engine._substructure._binary_bytes < 20000 + 2000
        for query in ("c1ccncc1", "[CX3](=O)[OX2H1]", "S(=O)(=O)N"):
            packed = korvane.fingerprints.Fingerprinter(engine.fingerprint_type).packed_mol(Chem.MolFromSmarts(query))
            words = packed.view(">u8").astype(np.uint64)
            holding = ((library.words & words) == words).all(axis=1)
            assert engine._substructure.candidates(Chem.MolFromSmarts(query)) == \
                sorted(np.array(library.ids)[holding].tolist())


def test_a_database_of_another_fingerprint_is_searched_without_the_screen(pattern_db):
    folder, pairs = pattern_db
    with korvane.SearchEngine(folder / "morgan.h5") as engine:
        for query in ("c1ccccc1", "C(=O)N", "[F,Cl,Br,I]", "[Si]"):
            assert [tuple(h) for h in engine.substructure(query)] == brute_force(pairs[:50], query)


def test_command_line(pattern_db):
    folder, pairs = pattern_db
    done = subprocess.run(KORVANE + ["substructure", str(folder / "pattern.h5"), "[CX3](=O)[OX2H1]"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "id\tsmiles"
    assert [tuple(line.split("\t")) for line in lines[1:]] == brute_force(pairs, "[CX3](=O)[OX2H1]")
    done = subprocess.run(KORVANE + ["substructure", str(folder / "pattern.h5"), "c1ccccc1", "-k", "2",
                                     "--no-header", "--smarts"], capture_output=True, text=True, timeout=300)
    assert len(done.stdout.splitlines()) == 2
    done = subprocess.run(KORVANE + ["substructure", str(folder / "morgan.h5"), "c1ccccc1", "--no-header"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert [tuple(line.split("\t")) for line in done.stdout.splitlines()] == brute_force(pairs[:50], "c1ccccc1")
    done = subprocess.run(KORVANE + ["substructure", str(folder / "pattern.h5"), "CC", "--workers", "-1"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 2 and "--workers" in done.stderr and "Traceback" not in done.stderr
