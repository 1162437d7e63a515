"""The reference pages of the documentation site are written from the
program itself: every command of the parsers and every operation of the
server's OpenAPI description is on them, and a command or an API left
undescribed stops the site's build instead of leaving a gap on the page."""

import argparse
import copy
import importlib.util
from pathlib import Path

import pytest

from korvane.cli import _parser

SCRIPTS = Path(__file__).resolve().parents[2] / "docs" / "_scripts"


def generator(name):
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


cli_reference = generator("cli_reference")


def commands(parser, prog="korvane"):
    """The full name of every command under ``parser``, nested ones too."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                yield f"{prog} {name}"
                yield from commands(sub, f"{prog} {name}")


def test_cli_reference_has_every_command_with_its_options():
    parser = _parser()
    page = cli_reference.reference(parser)
    names = list(commands(parser))
    assert len(names) > 10 and "korvane search" in names
    for name in names:
        assert f"\n## {name}\n" in page, name
    # The options as --help gives them, and what the epilogs say.
    # (Python 3.13's argparse names a metavar once: "-t, --threshold T".)
    assert ("| `-t T, --threshold T` |" in page or "| `-t, --threshold T` |" in page)
    assert "| `--port PORT` | `8765` |" in page
    assert page.count("Exit status") > len(names)
    assert "`korvane --version` prints `korvane " in page


def tiny(argument_help="the file to read", description="Read a file.", epilog="Output: lines. Exit status: 0."):
    parser = argparse.ArgumentParser(prog="tiny", description="A tiny program.", epilog="Exit status: 0 or 1.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    p = sub.add_parser("read", help="read a file", description=description, epilog=epilog,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("path", help=argument_help)
    p.add_argument("--hidden", help=argparse.SUPPRESS)
    return parser


def test_cli_reference_renders_a_complete_parser():
    page = cli_reference.reference(tiny())
    assert "## tiny read" in page and "| `path` | required | the file to read |" in page
    assert "--hidden" not in page


@pytest.mark.parametrize("gap, named", [
    ({"argument_help": None}, "tiny read: path has no help text"),
    ({"description": None}, "tiny read: the command has no description"),
    ({"epilog": "Output: lines."}, "tiny read: the epilog does not give the exit status"),
    ({"epilog": "Exit status: 0."}, "tiny read: the epilog does not say what the command outputs"),
])
def test_cli_reference_refuses_a_command_left_undescribed(gap, named):
    with pytest.raises(cli_reference.HelpMissing, match=named):
        cli_reference.reference(tiny(**gap))


@pytest.fixture(scope="module")
def http_reference():
    pytest.importorskip("fastapi")
    return generator("http_reference")


@pytest.fixture(scope="module")
def schema(http_reference):
    return http_reference.served_schema()


def test_http_reference_has_every_operation_and_model(http_reference, schema):
    page = http_reference.reference(schema)
    operations = [(method.upper(), path) for path, item in schema["paths"].items() for method in item]
    assert ("GET", "/api/search") in operations and ("POST", "/api/batch") in operations
    for method, path in operations:
        assert f"\n## {method} {path}\n" in page, (method, path)
    for model in schema["components"]["schemas"]:
        assert f"\n### {model}\n" in page, model
    assert "| `q` | query | string | yes |" in page
    assert "| `hits` | array of [SearchHit](#searchhit) | yes |" in page


@pytest.mark.parametrize("remove, named", [
    (("components", "schemas", "SearchHit", "properties", "score", "description"), "model SearchHit: the field 'score'"),
    (("paths", "/api/info", "get", "description"), "GET /api/info: the operation has no description"),
])
def test_http_reference_refuses_an_api_left_undescribed(http_reference, schema, remove, named):
    broken = copy.deepcopy(schema)
    *where, key = remove
    place = broken
    for step in where:
        place = place[step]
    del place[key]
    with pytest.raises(http_reference.DescriptionMissing, match=named):
        http_reference.reference(broken)
