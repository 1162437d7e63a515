"""The HTTP API reference, written from the OpenAPI description that
``korvane serve`` itself publishes at ``/openapi.json`` when the site
builds, so that it says what the server does.

An operation without a description, or a parameter, model or model field
without one, stops the build (:class:`DescriptionMissing`): the fix
belongs in the server's routes and models, where ``/docs`` shows it too.
"""

from __future__ import annotations

import json
import re
import tempfile
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

__all__ = ["DescriptionMissing", "reference", "served_schema"]

Schema = Dict[str, Any]

#: The molecules the tests use: the server needs a database to start, and
#: its description does not depend on which.
SAMPLE = Path(__file__).resolve().parents[2] / "tests" / "data" / "moses_400.smi"

_METHODS = ("get", "put", "post", "delete", "patch", "head", "options")
_REF = "#/components/schemas/"


class DescriptionMissing(ValueError):
    """An operation, parameter, model or field that the OpenAPI description
    leaves undescribed."""


def served_schema() -> Schema:
    """The OpenAPI description of the application ``korvane serve`` runs,
    over a small database built for the purpose."""
    import korvane
    from korvane.server import EngineHolder, create_app

    with tempfile.TemporaryDirectory() as folder:
        database = Path(folder) / "sample.h5"
        korvane.build(SAMPLE, database, workers=1, progress=False)
        holder = EngineHolder.open(database, threads=1)
        try:
            return create_app(holder).openapi()
        finally:
            holder.close()


def reference(schema: Optional[Schema] = None) -> str:
    """The reference of the API that ``schema`` (default: the served one)
    describes, as Markdown."""
    if schema is None:
        schema = served_schema()
    gaps = _gaps(schema)
    if gaps:
        raise DescriptionMissing("the OpenAPI description leaves these undescribed:\n  " + "\n  ".join(gaps))
    info = schema.get("info", {})
    out = [f"API version {_code(str(info.get('version', '')))}, described as OpenAPI "
           f"{_code(str(schema.get('openapi', '')))}.", "", info.get("description", "").strip(), ""]
    for path, method, operation in _operations(schema):
        out += _operation(schema, path, method, operation)
    out += ["## Models", "", "The bodies that the operations above take and answer with.", ""]
    for name, model in schema.get("components", {}).get("schemas", {}).items():
        out += [f"### {name}", "", _one_line(model.get("description", "")), ""]
        out += _fields(schema, model)
    return "\n".join(out) + "\n"


def _operations(schema: Schema) -> Iterator[Tuple[str, str, Schema]]:
    for path, item in schema.get("paths", {}).items():
        for method in _METHODS:
            if method in item:
                yield path, method, item[method]


def _gaps(schema: Schema) -> List[str]:
    """Each operation, parameter, model and model field without a
    description, one line each."""
    gaps = []
    for path, method, operation in _operations(schema):
        where = f"{method.upper()} {path}"
        if not operation.get("description", "").strip():
            gaps.append(f"{where}: the operation has no description (the route's docstring)")
        for p in operation.get("parameters", []):
            if not (p.get("description") or p.get("schema", {}).get("description") or "").strip():
                gaps.append(f"{where}: the {p['in']} parameter {p['name']!r} has no description")
    for name, model in schema.get("components", {}).get("schemas", {}).items():
        if not model.get("description", "").strip():
            gaps.append(f"model {name}: no description (the model's docstring)")
        for field, part in model.get("properties", {}).items():
            if not part.get("description", "").strip():
                gaps.append(f"model {name}: the field {field!r} has no description (Field(description=...))")
    return gaps


def _operation(schema: Schema, path: str, method: str, operation: Schema) -> List[str]:
    out = [f"## {method.upper()} {path}", "", f"*{_one_line(operation.get('summary', ''))}*", "",
           operation["description"].strip(), ""]
    parameters = operation.get("parameters", [])
    if parameters:
        out += ["**Parameters**", "", "| Name | In | Type | Required | Default | Description |",
                "| --- | --- | --- | --- | --- | --- |"]
        for p in parameters:
            part = p.get("schema", {})
            out.append(f"| {_code(p['name'])} | {p['in']} | {_type(part)} | {_yes(p.get('required', False))} "
                       f"| {_default(part)} | {_one_line(p.get('description') or part.get('description', ''))} |")
        out.append("")
    body = operation.get("requestBody")
    if body:
        for media, content in body.get("content", {}).items():
            part = content.get("schema", {})
            required = "required" if body.get("required") else "optional"
            out += [f"**Request body** ({_code(media)}, {required}): {_type(part)}", ""]
            out += _fields(schema, _resolve(schema, part))
    out += ["**Responses**", "", "| Status | Meaning | Body |", "| --- | --- | --- |"]
    answers = operation.get("responses", {})
    for status, answer in answers.items():
        bodies = [f"{_type(c['schema'])} ({_code(m)})" if c.get("schema") else _code(m)
                  for m, c in answer.get("content", {}).items()]
        out.append(f"| {status} | {_one_line(answer.get('description', ''))} | {', '.join(bodies) or 'none'} |")
    out.append("")
    for status, answer in answers.items():
        if not status.startswith("2"):
            continue
        for media, content in answer.get("content", {}).items():
            model = _resolve(schema, content.get("schema", {}))
            if model.get("properties"):
                out += [f"The {status} answer ({_code(media)}), {_type(content['schema'])}:", ""]
                out += _fields(schema, model)
    return out


def _fields(schema: Schema, model: Schema) -> List[str]:
    """A model's fields as a table."""
    fields = model.get("properties", {})
    if not fields:
        return [f"Of type {_type(model)}.", ""]
    required = set(model.get("required", []))
    out = ["| Field | Type | Required | Default | Description |", "| --- | --- | --- | --- | --- |"]
    out += [f"| {_code(name)} | {_type(part)} | {_yes(name in required)} | {_default(part)} "
            f"| {_one_line(part.get('description', ''))} |" for name, part in fields.items()]
    return out + [""]


def _resolve(schema: Schema, part: Schema) -> Schema:
    """The model that ``part`` refers to, or ``part`` itself."""
    ref = part.get("$ref", "")
    if ref.startswith(_REF):
        return schema["components"]["schemas"][ref[len(_REF):]]
    return part


def _type(part: Schema) -> str:
    """A field's type in words, models linked to their tables."""
    ref = part.get("$ref")
    if ref:
        name = ref.rsplit("/", 1)[-1]
        return f"[{name}](#{name.lower()})"
    for combined in ("anyOf", "oneOf", "allOf"):
        if combined in part:
            return " or ".join(_type(s) for s in part[combined])
    kind = part.get("type")
    if kind == "array":
        return f"array of {_type(part.get('items', {}))}"
    if kind == "object" and isinstance(part.get("additionalProperties"), dict):
        return f"object of {_type(part['additionalProperties'])} values"
    text = str(kind) if kind else "any"
    if "format" in part:
        text += f" ({part['format']})"
    if "enum" in part:
        text += ": " + ", ".join(_code(json.dumps(v)) for v in part["enum"])
    return text


def _default(part: Schema) -> str:
    return _code(json.dumps(part["default"])) if "default" in part else ""


def _yes(flag: bool) -> str:
    return "yes" if flag else "no"


def _one_line(text: str) -> str:
    """Markdown for a table cell: one line, and a pipe would end the cell."""
    return re.sub(r"\s+", " ", text).strip().replace("|", "\\|")


def _code(text: str) -> str:
    return f"`{text}`" if "`" not in text and "|" not in text else _one_line(text)
