"""Kept properties: the columns or SD tags named with keep (--keep) travel
with their molecules through update, add-or-replace, delete, upgrade and
repair, and come back with the hits in every output. The oracle is the
input itself, read with the csv module or RDKit's SD reader."""

import csv
import io
import json

import pytest

import korvane
from chem import read_smi
from helpers import run_expecting as run
from helpers import tsv

NAMES = ["vendor", "price", "note"]
NOTES = ["plain", "a, b", 'say "hi"', "tab\there", "two\nlines", "\u03b2-lactam", ""]


def _row(i, mol_id, smiles):
    # Values with what breaks naive output: commas, quotes, tabs, line
    # breaks, non-ASCII text, an empty cell.
    return {"id": mol_id, "smiles": smiles, "vendor": f"V{i % 5}", "price": f"{i * 1.25:.2f}",
            "note": NOTES[i % len(NOTES)]}


def _write_csv(path, rows, names=NAMES):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, ["id", "smiles", *names], extrasaction="ignore")
        w.writeheader()
        w.writerows(rows)


def _values(row):
    return {n: row[n] for n in NAMES}


@pytest.fixture(scope="module")
def kept(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kept")
    rows = [_row(i, m, s) for i, (m, s) in enumerate(read_smi()[:120])]
    _write_csv(folder / "in.csv", rows)
    path = folder / "db.h5"
    run("build", folder / "in.csv", path, "--keep", "vendor,price", "--keep", "note", "-q", "--workers", "1")
    return path, {r["id"]: _values(r) for r in rows}, rows, folder


def stored(path):
    """Every molecule's kept properties, and the kept names."""
    with korvane.SearchEngine(path) as engine:
        ids = list(engine.library().ids)
        return dict(zip(ids, engine.properties_of(ids))), engine.property_names


def test_every_output_gives_the_hits_kept_values(kept):
    from rdkit import Chem

    path, expected, rows, _ = kept
    query = rows[3]["smiles"]
    with korvane.SearchEngine(path) as engine:
        assert engine.property_names == NAMES
        hits = engine.search(query, 0.3)
        assert len(hits) > 3 and all(h.properties == expected[h.id] for h in hits)
        assert all(len(h) == 3 for h in hits)  # still an (id, score, SMILES) tuple
        assert all(h.properties is None for h in engine.search(query, 0.3, properties=False))
        frame = korvane.to_dataframe(engine.batch_search([query, rows[5]["smiles"]], 0.3))
    assert list(frame.columns) == ["query", "rank", "id", "score", "smiles", *NAMES]
    assert [dict(zip(NAMES, r)) for r in frame[NAMES].itertuples(index=False)] == [expected[i] for i in frame["id"]]
    found = [h.id for h in hits]

    got = tsv(run("search", path, query, "-t", "0.3").stdout)
    # Tabs and line breaks inside a value are written as spaces.
    assert [{n: r[n] for n in NAMES} for r in got] == [
        {n: v.replace("\t", " ").replace("\n", " ") for n, v in expected[i].items()} for i in found]
    got = list(csv.DictReader(io.StringIO(run("search", path, query, "-t", "0.3", "--format", "csv").stdout)))
    assert [{n: r[n] for n in NAMES} for r in got] == [expected[i] for i in found]
    got = json.loads(run("search", path, query, "-t", "0.3", "--format", "json").stdout)["hits"]
    assert [h["properties"] for h in got] == [expected[i] for i in found]
    plain = json.loads(run("search", path, query, "-t", "0.3", "--format", "json", "--no-properties").stdout)
    assert "properties" not in plain["hits"][0]

    supplier = Chem.SDMolSupplier()
    supplier.SetData(run("search", path, query, "-t", "0.3", "--format", "sdf").stdout)
    records = list(supplier)
    assert [m.GetProp("id") for m in records] == found
    assert [{n: m.GetProp(n) for n in NAMES} for m in records] == [expected[i] for i in found]


def test_kept_values_follow_their_molecules_through_every_change(kept, tmp_path):
    path0, expected, rows, folder = kept
    path = tmp_path / "db.h5"
    path.write_bytes(path0.read_bytes())
    ids = [r["id"] for r in rows]

    # update with --keep replaces the values of the molecules it reads ...
    changed = [dict(r, vendor="NEW", price="0") for r in rows[10:20]]
    _write_csv(tmp_path / "changed.csv", changed)
    run("update", tmp_path / "changed.csv", path, "--keep-all", "-q", "--workers", "1")
    for r in changed:
        expected = dict(expected, **{r["id"]: _values(r)})
    # ... and without it leaves them as they were.
    _write_csv(tmp_path / "plain.csv", [dict(r, smiles="CCO") for r in rows[20:25]], names=[])
    run("update", tmp_path / "plain.csv", path, "-q", "--workers", "1")
    # add --replace: new ids with a new column, known ones replaced.
    fresh = [dict(_row(500 + i, f"NEW{i}", s), extra=f"x{i}") for i, (_, s) in enumerate(read_smi()[200:210])]
    replaced = [dict(rows[30], note="replaced", extra="y")]
    _write_csv(tmp_path / "more.csv", fresh + replaced, names=[*NAMES, "extra"])
    run("add", tmp_path / "more.csv", path, "--replace", "--keep-all", "-q", "--workers", "1")
    for r in fresh + replaced:
        expected[r["id"]] = dict(_values(r), extra=r["extra"])
    # delete: rows from the middle and the end move in the table.
    doomed = ids[0:5] + ids[60:64] + ids[-3:]
    run("delete", path, *doomed)
    for mol_id in doomed:
        del expected[mol_id]
    run("upgrade", path)
    run("repair", path)

    got, names = stored(path)
    assert names == [*NAMES, "extra"]
    assert got == expected
    assert korvane.info(path, check=True).properties == names


def test_sd_tags_and_api_triples(tmp_path):
    from rdkit import Chem

    pairs = read_smi()[:30]
    with Chem.SDWriter(str(tmp_path / "in.sdf")) as w:
        for i, (mol_id, smiles) in enumerate(pairs):
            m = Chem.MolFromSmiles(smiles)
            m.SetProp("_Name", mol_id)
            m.SetProp("activity", str(i))
            if i % 3 == 0:  # a tag that only some records have
                m.SetProp("source", "assay\nB")
            w.write(m)
    run("build", tmp_path / "in.sdf", tmp_path / "sd.h5", "--keep-all", "-q", "--workers", "1")
    got, names = stored(tmp_path / "sd.h5")
    assert names == ["activity", "source"]
    assert got == {m: {"activity": str(i), **({"source": "assay\nB"} if i % 3 == 0 else {})}
                   for i, (m, _) in enumerate(pairs)}

    korvane.build([(m, s, {"n": str(i)}) for i, (m, s) in enumerate(pairs)], tmp_path / "api.h5", workers=1)
    assert stored(tmp_path / "api.h5") == ({m: {"n": str(i)} for i, (m, _) in enumerate(pairs)}, ["n"])
    korvane.build(pairs, tmp_path / "none.h5", workers=1)
    with korvane.SearchEngine(tmp_path / "none.h5") as engine:
        assert engine.property_names == []
        assert all(h.properties is None for h in engine.search(pairs[0][1], 0.2))
        assert "properties" not in korvane.info(tmp_path / "none.h5").as_rows()[-1][1]


@pytest.mark.parametrize("source, args, message", [
    ("in.csv", ["--keep", "nosuch"], "no column 'nosuch' to keep"),
    ("in.csv", ["--keep", "vendor", "--keep-all"], "give one of them"),
    ("in.csv", ["--keep", "vendor,"], "names an empty column"),
    ("in.smi", ["--keep", "vendor"], "applies to CSV, TSV and SD files"),
    ("in.sdf", ["--keep", "price"], "no record has the tag 'price'"),
])
def test_what_cannot_be_kept_is_refused_before_anything_is_written(tmp_path, source, args, message):
    from rdkit import Chem

    pairs = read_smi()[:5]
    _write_csv(tmp_path / "in.csv", [_row(i, m, s) for i, (m, s) in enumerate(pairs)])
    (tmp_path / "in.smi").write_text("".join(f"{s} {m}\n" for m, s in pairs))
    with Chem.SDWriter(str(tmp_path / "in.sdf")) as w:
        for m, s in pairs:
            w.write(Chem.MolFromSmiles(s))
    done = run("build", tmp_path / source, tmp_path / "out.h5", *args, "-q", status=2 if "one of" in message
               or "empty" in message else 1)
    assert message in done.stderr
    assert not (tmp_path / "out.h5").exists()


@pytest.mark.parametrize("item, message", [
    (("m1", "CCO", ["a"]), "must be a dict"),
    (("m1", "CCO", {"a": 1}), "dict of str to str"),
])
def test_bad_api_properties_name_the_item(tmp_path, item, message):
    with pytest.raises(TypeError, match=message):
        korvane.build([item], tmp_path / "x.h5", workers=1)
