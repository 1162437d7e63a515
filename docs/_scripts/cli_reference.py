"""The command-line reference, written from the ``korvane`` parsers
themselves when the site builds, so that it says what ``--help`` says.

A command without a description, an argument without help, or a command
whose epilog does not say what it outputs and how it exits stops the build
(:class:`HelpMissing`): the fix belongs in the command's own ``--help``, not
in this page.
"""

from __future__ import annotations

import argparse
import html
import re
from typing import Iterator, List, Optional, Tuple

__all__ = ["HelpMissing", "reference"]

#: Usage lines are wrapped as a terminal this wide would show them, whatever
#: the terminal of the build.
WIDTH = 88

_OUTPUT = re.compile(r"\bOutput:")
_EXIT_STATUS = re.compile(r"\bExit status\b")


class HelpMissing(ValueError):
    """A command or argument whose ``--help`` leaves something out."""


def reference(parser: Optional[argparse.ArgumentParser] = None) -> str:
    """The reference of ``parser`` (default: the ``korvane`` command) and
    of every command under it, as Markdown."""
    if parser is None:
        from korvane.cli import _parser

        parser = _parser()
    commands = list(_commands(parser))
    gaps = [gap for _, command, summary in commands for gap in _gaps(command, summary, command is parser)]
    if gaps:
        raise HelpMissing("the --help of these leaves something out:\n  " + "\n  ".join(gaps))
    out: List[str] = []
    for name, command, summary in commands:
        out += _section(name, command, summary, is_root=command is parser)
    return "\n".join(out) + "\n"


def _commands(parser: argparse.ArgumentParser, summary: str = "") -> Iterator[
        Tuple[str, argparse.ArgumentParser, str]]:
    """(prog, parser, one-line summary) of ``parser`` and, depth first, of
    the commands under it, in the order --help lists them."""
    yield parser.prog, parser, summary
    for _, sub, line in _subcommands(parser):
        yield from _commands(sub, line)


def _subcommands(parser: argparse.ArgumentParser) -> List[Tuple[str, argparse.ArgumentParser, str]]:
    found = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            lines = {a.dest: a.help or "" for a in action._get_subactions()}
            found += [(name, sub, lines.get(name, "")) for name, sub in action.choices.items()
                      if sub.prog.endswith(" " + name)]  # aliases name the same parser again
    return found


def _documented(parser: argparse.ArgumentParser) -> List[argparse.Action]:
    """The arguments --help lists: -h itself and hidden spellings left out."""
    return [a for a in parser._actions
            if not isinstance(a, (argparse._HelpAction, argparse._SubParsersAction)) and a.help != argparse.SUPPRESS]


def _gaps(parser: argparse.ArgumentParser, summary: str, is_root: bool) -> List[str]:
    """What the --help of ``parser`` leaves out, one line each."""
    name = parser.prog
    gaps = []
    if not is_root and not summary.strip():
        gaps.append(f"{name}: the command has no summary line (add_parser(..., help=...))")
    if not (parser.description or "").strip():
        gaps.append(f"{name}: the command has no description")
    for action in _documented(parser):
        if not (action.help or "").strip():
            gaps.append(f"{name}: {_invocation(parser, action)} has no help text")
    epilog = parser.epilog or ""
    if not _EXIT_STATUS.search(epilog):
        gaps.append(f"{name}: the epilog does not give the exit status (\"Exit status: ...\")")
    if not _subcommands(parser) and not _OUTPUT.search(epilog):
        gaps.append(f"{name}: the epilog does not say what the command outputs (\"Output: ...\")")
    return gaps


def _section(name: str, parser: argparse.ArgumentParser, summary: str, is_root: bool) -> List[str]:
    subcommands = _subcommands(parser)
    out = [f"## {name}", ""]
    if summary:
        out += [f"*{_text(summary)}*", ""]
    out += _prose(parser.description or "")
    out += ["```text", _usage(parser), "```", ""]
    if is_root:
        versions = [a for a in parser._actions if isinstance(a, argparse._VersionAction)]
        for action in versions:
            shown = (action.version or "") % {"prog": parser.prog}
            out += [f"`{name} {action.option_strings[-1]}` prints `{shown}`.", ""]
    positionals = [a for a in _documented(parser) if not a.option_strings]
    options = [a for a in _documented(parser) if a.option_strings]
    for title, actions in (("Arguments", positionals), ("Options", options)):
        if actions:
            out += [f"**{title}**", "", "| Argument | Default | Description |", "| --- | --- | --- |"]
            out += [f"| {_code(_invocation(parser, a))} | {_default(a)} | {_text(_help(parser, a))} |"
                    for a in actions]
            out.append("")
    if subcommands:
        out += ["**Commands**", "", "| Command | Description |", "| --- | --- |"]
        out += [f"| [{sub.prog.split()[-1]}](#{_anchor(sub.prog)}) | {_text(line)} |"
                for _, sub, line in subcommands]
        out.append("")
    out += _prose(parser.epilog or "")
    return out


def _formatter(parser: argparse.ArgumentParser) -> argparse.HelpFormatter:
    return parser.formatter_class(prog=parser.prog, width=WIDTH)


def _usage(parser: argparse.ArgumentParser) -> str:
    formatter = _formatter(parser)
    formatter.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups, prefix="")
    return formatter.format_help().strip("\n")


def _invocation(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    return _formatter(parser)._format_action_invocation(action)


def _help(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    # %(default)s and the like, filled in as --help fills them.
    return _formatter(parser)._expand_help(action)


def _default(action: argparse.Action) -> str:
    if action.required:
        return "required"
    if action.nargs == 0 or action.default in (None, [], argparse.SUPPRESS):
        return ""  # a flag, or an option whose help says what its absence means
    return _code(str(action.default) or '""')


def _anchor(heading: str) -> str:
    """The id Python-Markdown's table of contents gives the heading."""
    return re.sub(r"[-\s]+", "-", re.sub(r"[^\w\s-]", "", heading).strip().lower())


def _prose(text: str) -> List[str]:
    """Raw help text as Markdown: lines indented as the examples are become
    code blocks, the other lines paragraphs (argparse's raw formatter keeps
    both as written)."""
    out: List[str] = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.split("\n")
        start = 0
        while start < len(lines):
            indented = lines[start].startswith(" ")
            end = start
            while end < len(lines) and lines[end].startswith(" ") == indented:
                end += 1
            run = lines[start:end]
            if indented:
                margin = min(len(line) - len(line.lstrip()) for line in run if line.strip())
                out += ["```text", *(line[margin:] for line in run), "```", ""]
            else:
                out += [_text(" ".join(line.strip() for line in run)), ""]
            start = end
    return out


def _text(text: str) -> str:
    """Plain text that Markdown shows as written: no emphasis, links or tags."""
    return re.sub(r"([\\`*_\[\]#|])", r"\\\1", html.escape(text, quote=False))


def _code(text: str) -> str:
    """``text`` as inline code, which Markdown shows as written; a backtick or
    a pipe (which would end a table cell) makes it plain text instead."""
    return _text(text) if "`" in text or "|" in text else f"`{text}`"
