"""Commands and results say what happened, plainly: "nothing to do" where
nothing was done, one line for a port in use, scores as the single-precision
values they are, no empty lines, the exit-status rule in --help, and
docstrings that name every choice."""

import json
import re
import socket
import subprocess

import numpy as np
import pytest

import korvane
from chem import QUERIES, SAMPLE, read_smi
from helpers import KORVANE, run


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "sample.h5"
    korvane.build(SAMPLE, path, workers=1)
    return path


@pytest.fixture
def copy(db, tmp_path):
    """A copy of the sound database that a test may change."""
    path = tmp_path / "copy.h5"
    path.write_bytes(db.read_bytes())
    return path


# ------------------------------------------------------- nothing to do --

@pytest.mark.parametrize("command", ["repair", "upgrade"])
def test_a_sound_current_file_gets_nothing_to_do_from_the_command(copy, command):
    done = run(command, copy)
    assert done.stderr.startswith("korvane: nothing to do:"), done.stderr
    assert "repaired" not in done.stderr and "upgraded" not in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("call", [korvane.repair, korvane.upgrade])
def test_a_sound_current_file_gets_a_false_report_saying_nothing_to_do(copy, call):
    report = call(copy)
    assert not report
    assert report.summary().startswith("nothing to do:")


def test_repair_says_what_it_did_after_a_killed_add(copy):
    import os
    import signal
    import sys

    add_then_die = ("import os, signal, sys, korvane\n"
                    "from korvane import builder\n"
                    "builder._cluster = lambda store, progress: os.kill(os.getpid(), signal.SIGKILL)\n"
                    "korvane.add([(f'new{i}', 'CCO' + 'C' * (i % 7)) for i in range(50)], sys.argv[1], workers=1)\n")
    done = subprocess.run([sys.executable, "-c", add_then_die, str(copy)], capture_output=True)
    assert done.returncode == -signal.SIGKILL
    assert os.path.exists(copy)
    # The add changed a private copy: the database is as before, and repair
    # only removes the copy the killed command left.
    repaired = run("repair", copy)
    assert re.match(r"korvane: repaired \S+: removed 1 files that killed commands left$", repaired.stderr.strip()), \
        repaired.stderr
    assert not korvane.repair(copy)


# ------------------------------------------------------------ the port --

def test_a_port_in_use_is_one_clear_line_and_status_1(db):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        done = subprocess.run(KORVANE + ["serve", str(db), "--port", str(port)], capture_output=True, text=True,
                              timeout=300)
    assert done.returncode == 1
    assert done.stderr.strip() == f"korvane: error: port {port} on 127.0.0.1 is in use; pick another with --port"


# -------------------------------------------------------------- scores --

def _long_score_hits(engine):
    """Hits whose scores print with many digits as doubles."""
    hits = [h for q in read_smi(QUERIES) for h in engine.search(q[1], 0.2, 20)]
    long = [h for h in hits if len(repr(h.score)) > 12]
    assert long
    return long


def shortest(score):
    return np.format_float_positional(np.float32(score), unique=True, trim="0")


def test_a_hit_shows_its_score_as_the_single_precision_value(db):
    with korvane.SearchEngine(db) as engine:
        for hit in _long_score_hits(engine):
            assert isinstance(hit.score, float)
            assert repr(hit) == f"Hit(id={hit.id!r}, score={shortest(hit.score)}, smiles={hit.smiles!r})"
            assert np.float32(float(shortest(hit.score))) == np.float32(hit.score)
            assert len(shortest(hit.score)) < len(repr(hit.score))


@pytest.mark.parametrize("fmt", ["tsv", "csv", "json"])
def test_the_command_line_prints_scores_shortest(db, fmt):
    query = read_smi(QUERIES)[0][1]
    done = run("search", db, query, "-t", "0.2", "--format", fmt)
    with korvane.SearchEngine(db) as engine:
        expected = [shortest(h.score) for h in engine.search(query, 0.2)]
    if fmt == "json":
        texts = re.findall(r'"score": ([0-9.e-]+)', done.stdout)
        assert [h["score"] for h in json.loads(done.stdout)["hits"]] == [float(t) for t in expected]
    else:
        texts = [line.split("\t" if fmt == "tsv" else ",")[3] for line in done.stdout.splitlines()[1:]]
    assert texts == expected


def test_the_json_api_sends_scores_shortest(db, tmp_path):
    import httpx

    from serving import running_server

    query = read_smi(QUERIES)[0][1]
    with korvane.SearchEngine(db) as engine:
        expected = [shortest(h.score) for h in engine.search(query, 0.2, 30)]
    with running_server(db, tmp_path / "stderr.txt", "--workers", 1) as url:
        answer = httpx.get(url + "api/search", params={"q": query, "threshold": 0.2, "k": 30}, timeout=60)
    assert answer.status_code == 200
    assert re.findall(r'"score":([0-9.e-]+)', answer.text) == expected


# -------------------------------------------------- what is shown, and help --

def test_the_fingerprint_type_docstring_names_every_kind():
    doc = korvane.FingerprintType.__doc__
    assert [kind for kind in korvane.KINDS if f'"{kind}"' not in doc] == []


@pytest.mark.parametrize("info_text, shown", [("", False), ("ChEMBL 33, 2024", True)])
def test_info_prints_no_empty_line(tmp_path, info_text, shown):
    path = tmp_path / "db.h5"
    korvane.build(read_smi(SAMPLE)[:30], path, workers=1, info=info_text)
    rows = [line.split("\t") for line in run("info", path).stdout.splitlines()]
    assert all(len(row) == 2 and row[1] for row in rows), rows
    assert (["info", info_text] in rows) == shown


def test_help_states_the_exit_status_rule():
    text = run("--help").stdout
    rule = text[text.index("Exit status"):]
    assert re.search(r"0\s+success", rule) and re.search(r"1\s+bad data or a failed operation", rule)
    assert re.search(r"2\s+a bad command line", rule) and "--alpha 2" in rule
