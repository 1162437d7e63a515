"""The Python reference covers the public API: every name of korvane.__all__
and korvane.distributed.__all__ is rendered by a ``:::`` directive of
docs/reference, and every public function, method and class says in numpy
sections what it takes, returns and raises.

The source is read as the documentation site reads it (griffe, statically),
so what passes here is what mkdocstrings renders; a section that griffe does
not parse as one does not count.
"""

import ast
import re
import textwrap
from pathlib import Path

import pytest

griffe = pytest.importorskip("griffe")  # with the documentation's requirements
yaml = pytest.importorskip("yaml")

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference"

#: The public lists checked, by module.
PACKAGES = ("korvane", "korvane.distributed")
#: Public classes that are not names of those lists but come back from their
#: functions, so a reader meets them and the reference renders them.
RETURNED = ("korvane.maintenance.RepairReport", "korvane.maintenance.UpgradeReport",
            "korvane.queries.QueryEncoder", "korvane.library.Library", "korvane.distributed.manifest.ShardEntry",
            "korvane.atomic.DatabaseBusyError")

# Dunder methods and private names are not checked; a property needs only a
# docstring (it takes nothing and says what it is), and so does a constant.
#: Objects spared a rule, with why.
NO_RAISES = {
    "korvane.distributed.manifest.shard_of": "a hash of its arguments: it raises nothing of its own",
    "korvane.distributed.manifest.is_sharded": "answers False for whatever it cannot read",
}
NO_FIELDS = {
    "korvane.errors.ClusterLostError": "an exception that takes only its message",
    "korvane.atomic.DatabaseBusyError": "an exception that takes only its message",
}

_IDENTIFIER = re.compile(r"^\*{0,2}[A-Za-z_][A-Za-z0-9_]*$")


@pytest.fixture(scope="module")
def package():
    return griffe.load("korvane", search_paths=[ROOT / "src"], docstring_parser="numpy", resolve_aliases=True,
                       resolve_external=False)


def _directives():
    """Each ``::: identifier`` of the reference, with the members it renders:
    None for all of them, else the names its options list."""
    found = {}
    for page in sorted(REFERENCE.glob("*.md")):
        lines = page.read_text(encoding="utf-8").splitlines()
        for i, line in enumerate(lines):
            match = re.match(r"^::: (\S+)\s*$", line)
            if not match:
                continue
            block = []
            for following in lines[i + 1:]:
                if following.strip() and not following.startswith("    "):
                    break
                block.append(following)
            options = (yaml.safe_load(textwrap.dedent("\n".join(block))) or {}).get("options", {})
            members = options.get("members")
            found[match.group(1)] = [] if members is False else members if isinstance(members, list) else None
    return found


def _target(module, name):
    """The object that ``module``'s public ``name`` is: a function imported by
    ``from .x import x`` is found behind the submodule of the same name,
    which is what a static reader sees there first."""
    obj = module.members[name]
    obj = obj.final_target if obj.is_alias else obj
    if obj.is_module and name in obj.members:
        obj = obj.members[name]
        obj = obj.final_target if obj.is_alias else obj
    return obj


def _public_objects(package):
    """(public path, object) of every name the public lists give, and of the
    classes that their functions return."""
    out = []
    for dotted in PACKAGES:
        module = package if dotted == "korvane" else package[dotted[len("korvane."):]]
        for name in module.exports:
            out.append((f"{dotted}.{name}", _target(module, str(name))))
    for path in RETURNED:
        out.append((path, package[path[len("korvane."):]]))
    return out


def _covered(paths, directives):
    """Whether one of ``paths`` is rendered: named by a directive, or a member
    of a module or class whose directive renders its members."""
    for path in paths:
        if path in directives:
            return True
        parts = path.split(".")
        for cut in range(1, len(parts)):
            members = directives.get(".".join(parts[:cut]), [])
            if members is None or parts[cut] in members:
                return True
    return False


def _sections(obj):
    return {section.kind.value: section for section in obj.docstring.parsed} if obj.docstring else {}


def _body(obj):
    """The syntax tree of ``obj``'s source, or None when it has none (a
    generated dataclass ``__init__``)."""
    try:
        source = obj.source
    except (OSError, ValueError, AttributeError):
        return None
    return ast.parse(textwrap.dedent(source)) if source else None


def _raises(obj):
    tree = _body(obj)
    return tree is not None and any(isinstance(node, ast.Raise) for node in ast.walk(tree))


def _returns_something(function):
    if function.returns is not None:
        return str(function.returns) != "None"
    tree = _body(function)  # no annotation: what its body does
    return tree is not None and any(isinstance(node, (ast.Yield, ast.YieldFrom)) or
                                    (isinstance(node, ast.Return) and node.value is not None)
                                    for node in ast.walk(tree))


def _documented_names(section):
    names = []
    for item in section.value:
        names.extend(name.strip().lstrip("*") for name in item.name.split(","))
    return names


def _function_problems(path, function, module_level):
    if not function.docstring:
        return [f"{path}: no docstring"]
    sections = _sections(function)
    problems = []
    taken = [p.name for p in function.parameters if p.name not in ("self", "cls")]
    if taken:
        if "parameters" not in sections:
            problems.append(f"{path}: no Parameters section")
        else:
            documented = _documented_names(sections["parameters"])
            problems += [f"{path}: parameter {name!r} not documented" for name in taken if name not in documented]
            problems += [f"{path}: documents {name!r}, which it does not take" for name in documented
                         if name not in taken]
    if _returns_something(function) and not ({"returns", "yields"} & set(sections)):
        problems.append(f"{path}: no Returns or Yields section")
    if (module_level or _raises(function)) and "raises" not in sections and function.path not in NO_RAISES:
        problems.append(f"{path}: no Raises section")
    return problems


def _class_problems(path, cls):
    sections = _sections(cls)
    if not cls.docstring:
        return [f"{path}: no docstring"]
    problems = []
    for kind in ("parameters", "attributes"):
        if kind in sections:
            problems += [f"{path}: {kind} entry {name!r} is not a name (prose inside a section?)"
                         for name in _documented_names(sections[kind]) if not _IDENTIFIER.match(name)]
    if not ({"parameters", "attributes"} & set(sections)) and cls.path not in NO_FIELDS:
        problems.append(f"{path}: neither a Parameters nor an Attributes section")
    documented = set()
    for kind in ("parameters", "attributes"):
        if kind in sections:
            documented.update(_documented_names(sections[kind]))
    problems += [f"{path}: constructor argument {p.name!r} not documented" for p in cls.parameters
                 if p.name not in ("self", "cls") and not p.name.startswith("_") and p.name not in documented]
    checks = [cls.members[name] for name in ("__init__", "__post_init__") if name in cls.members]
    if any(_raises(member) for member in checks if not member.is_alias) and "raises" not in sections:
        problems.append(f"{path}: its constructor raises, and it has no Raises section")
    for name, member in cls.members.items():
        if name.startswith("_") or member.is_alias:
            continue
        if member.is_function:
            problems += _function_problems(f"{path}.{name}", member, module_level=False)
        elif "property" in member.labels and not member.docstring:
            problems.append(f"{path}.{name}: a property without a docstring")
    return problems


def test_every_public_name_is_in_the_reference(package):
    directives = _directives()
    objects = _public_objects(package)
    # A name exported twice (korvane.ShardError, korvane.distributed.ShardError)
    # is rendered once, under either.
    names = {}
    for public, obj in objects:
        names.setdefault(obj.path, {obj.path}).add(public)
    missing = [public for public, obj in objects if not _covered(names[obj.path], directives)]
    assert not missing, f"not rendered by any ::: directive of docs/reference: {missing}"


def test_every_directive_names_an_object(package):
    # A directive of a name that griffe resolves otherwise than meant (a
    # submodule of the function's name) renders the wrong object.
    for identifier in _directives():
        if identifier == "korvaneLib" or not identifier.startswith("korvane"):
            continue
        obj = package[identifier[len("korvane."):]] if identifier != "korvane" else package
        obj = obj.final_target if obj.is_alias else obj
        assert not (obj.is_module and identifier.rsplit(".", 1)[-1] in obj.members), (
            f"::: {identifier} renders the module {obj.path}, not its {identifier.rsplit('.', 1)[-1]}")


def test_public_functions_and_classes_document_arguments_results_and_errors(package):
    problems = []
    for public, obj in _public_objects(package):
        if obj.is_function:
            problems += _function_problems(public, obj, module_level=True)
        elif obj.is_class:
            problems += _class_problems(public, obj)
        elif not obj.docstring:
            problems.append(f"{public}: no docstring")
    assert not problems, "\n".join(problems)
