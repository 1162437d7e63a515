"""Where chemists' data already is: fingerprints as queries (FPS files, FPS
hex, FPS bytes), hits as SD files, and add-or-replace, through the real
command line and API; checked against searches by SMILES, RDKit's SD
reader and a database built from the merged molecules."""

import io

import pytest

import korvane
from chem import read_smi
from helpers import run_expecting as run


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interop")
    pairs = read_smi()[:150]
    path = folder / "db.h5"
    korvane.build(pairs, path, workers=1)
    run("export", path, "--format", "fps", "-o", folder / "db.fps")
    return path, pairs, folder


def hits_of(tsv):
    """(rank, id, score) rows per query name, in order."""
    out = {}
    for line in tsv.splitlines()[1:]:
        query, rank, mol_id, score, _ = line.split("\t")
        out.setdefault(query, []).append((rank, mol_id, score))
    return out


def fps_lines(folder):
    return [line for line in (folder / "db.fps").read_text().splitlines() if not line.startswith("#")]


def test_fingerprint_queries_find_what_their_molecules_find(db):
    """The FPS export's fingerprints as queries (an FPS file, FPS hex, FPS
    bytes) give each molecule's own hits, as its SMILES does."""
    path, pairs, folder = db
    by_smiles = hits_of(run("search", path, *[s for _, s in pairs[:5]], "-k", "4").stdout)
    expected = {mol_id: by_smiles[s] for mol_id, s in pairs[:5]}
    lines = {line.split("\t")[1]: line.split("\t")[0] for line in fps_lines(folder)}
    (folder / "five.fps").write_text("#FPS1\n" + "".join(f"{lines[i]}\t{i}\n" for i, _ in pairs[:5]))
    got = hits_of(run("search", path, "--fps", folder / "five.fps", "-k", "4").stdout)
    assert got == expected
    hexed = lines[pairs[0][0]]
    assert list(hits_of(run("search", path, "--hex", hexed, "-k", "4").stdout).values()) == [expected[pairs[0][0]]]
    with korvane.SearchEngine(path) as engine:
        from_bytes = engine.search(bytes.fromhex(hexed), 0.0, 4)
        assert [(h.id, h.score) for h in from_bytes] == [(h.id, h.score) for h in engine.search(pairs[0][1], 0.0, 4)]
        with pytest.raises(ValueError, match="fingerprint has 3 bytes"):
            engine.search(b"abc", 0.5)


@pytest.mark.parametrize("header, words", [
    ("#FPS1\n#num_bits=2048\n", "#num_bits=2048"),
    ("#FPS1\n#num_bits=1024\n#type=korvane type=morgan fpSize=1024 radius=3\n", "#type"),
])
def test_an_fps_query_file_of_another_fingerprint_is_refused(db, header, words):
    path, _, folder = db
    query = folder / "other.fps"
    query.write_text(header + fps_lines(folder)[0] + "\n")
    done = run("search", path, "--fps", query, status=2)
    assert words in done.stderr and done.stdout == ""


def test_bad_hex_and_fingerprint_lines_are_named(db):
    path, _, folder = db
    assert "not hex" in run("search", path, "--hex", "zz", status=2).stderr
    query = folder / "short.fps"
    query.write_text("#FPS1\nabcd\tshort\n" + fps_lines(folder)[1] + "\n")
    done = run("search", path, "--fps", query, "-k", "1", status=1)
    assert "short" in done.stderr and "bytes" in done.stderr
    assert len(done.stdout.splitlines()) == 2  # the header and the good query's hit


def test_hits_as_an_sd_file_read_back_by_rdkit(db):
    from rdkit import Chem

    path, pairs, _ = db
    tsv = run("search", path, pairs[3][1], "-k", "5").stdout.splitlines()[1:]
    sdf = run("search", path, pairs[3][1], "-k", "5", "--format", "sdf").stdout
    mols = list(Chem.ForwardSDMolSupplier(io.BytesIO(sdf.encode())))
    assert len(mols) == len(tsv) == 5
    for mol, row in zip(mols, tsv):
        query, rank, mol_id, score, smiles = row.split("\t")
        assert (mol.GetProp("_Name"), mol.GetProp("query"), mol.GetProp("rank"), mol.GetProp("score")) == \
            (mol_id, query, rank, score)
        assert Chem.MolToSmiles(mol) == Chem.MolToSmiles(Chem.MolFromSmiles(smiles))
        assert mol.GetNumConformers() == 1 and not mol.GetConformer().Is3D()


def test_add_with_replace_adds_new_ids_and_replaces_known_ones(tmp_path):
    """A vendor's new release: the result is the database built from the
    old molecules with the release's taking their places and the new ones
    added; without --replace the known ids are skipped."""
    pairs = read_smi()[:100]
    path = tmp_path / "db.h5"
    korvane.build(pairs[:60], path, workers=1)
    release = [(i, s) for i, s in pairs[60:100]] + [(pairs[k][0], pairs[99 - k][1]) for k in range(10)]
    src = tmp_path / "release.smi"
    src.write_text("".join(f"{s} {i}\n" for i, s in release))
    before = path.read_bytes()
    assert "skipped 10 molecules" in run("add", src, path, "-q", status=1).stderr
    path.write_bytes(before)
    done = run("add", src, path, "--replace", "-q")
    assert "added 40 and replaced 10 molecules" in done.stderr
    merged = dict(pairs[:60])
    merged.update(dict(release))
    korvane.build(list(merged.items()), tmp_path / "merged.h5", workers=1)
    with korvane.SearchEngine(path) as got, korvane.SearchEngine(tmp_path / "merged.h5") as want:
        assert len(got) == len(want) == 100
        for _, s in release[::7] + pairs[:5]:
            assert got.search(s, 0.3) == want.search(s, 0.3)
        assert got.smiles(pairs[0][0]) == pairs[99][1]
    report = korvane.add(src, path, replace=True)
    assert (report.stored, report.replaced) == (50, 50)
    run("export", path, "--format", "fps", "-o", tmp_path / "db.fps")
    with pytest.raises(ValueError, match="FPS file"):  # it would blank the SMILES of those it replaces
        korvane.add(tmp_path / "db.fps", path, replace=True)


def test_fps_from_another_program_builds_the_database_its_smiles_would(tmp_path):
    """RDKit's BitVectToFPSText lines under a plain header, built as the
    fingerprints they are: the same hits as a database built from the
    SMILES, and SMILES queries fingerprinted the same way. Named wrongly,
    the file is refused."""
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdFingerprintGenerator

    pairs = read_smi()[:120]
    generator = rdFingerprintGenerator.GetMorganGenerator(radius=3, fpSize=2048)
    lines = [f"{DataStructs.BitVectToFPSText(generator.GetFingerprint(Chem.MolFromSmiles(s)))}\t{m}\n"
             for m, s in pairs]
    (tmp_path / "rdkit.fps").write_text("#FPS1\n#num_bits=2048\n#software=RDKit\n" + "".join(lines[:100]))
    (tmp_path / "more.fps").write_text("#FPS1\n" + "".join(lines[100:]) + "ab\tshort\n")
    morgan3 = ["--fingerprint", "morgan", "--radius", "3", "--bits", "2048"]
    run("build", tmp_path / "rdkit.fps", tmp_path / "fps.h5", *morgan3, "-q")
    done = run("add", tmp_path / "more.fps", tmp_path / "fps.h5", "-q", status=1)
    assert "(short, no SMILES): the fingerprint has 2 hex digits, not the 512 of 2048 bits" in done.stderr
    korvane.build(pairs, tmp_path / "smiles.h5", fingerprint=korvane.FingerprintType(radius=3, fp_size=2048),
                  workers=1)
    queries = [s for _, s in pairs[::15]]
    with korvane.SearchEngine(tmp_path / "fps.h5") as fps, korvane.SearchEngine(tmp_path / "smiles.h5") as smiles:
        assert len(fps) == len(smiles) == 120
        assert [[(h.id, h.score) for h in hits] for hits in fps.batch_search(queries, 0.25)] == \
            [[(h.id, h.score) for h in hits] for hits in smiles.batch_search(queries, 0.25)]

    for options, message in ((["-q"], "cannot tell how its fingerprints were made"),
                             (["--bits", "1024", "-q"], "#num_bits=2048, but")):
        done = run("build", tmp_path / "rdkit.fps", tmp_path / "refused.h5", *options, status=1)
        assert message in done.stderr
    assert not (tmp_path / "refused.h5").exists()
