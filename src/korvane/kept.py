"""Kept properties: what ``keep`` (``--keep``) stores beside each molecule,
as the database holds it. The names are one JSON list for the database; each
molecule's values one JSON object of name to value (both UTF-8 text), which
the store keeps as it gets them and reads for the molecules asked for."""

from __future__ import annotations

import json
from typing import Dict, List, Optional, Sequence

__all__ = ["decode_properties", "encode_names", "encode_properties", "property_names"]


def encode_names(names: Sequence[str]) -> str:
    return json.dumps(list(names), ensure_ascii=False)


def encode_properties(values: Optional[Dict[str, str]]) -> str:
    """One molecule's values as stored; "" for none."""
    return json.dumps(values, ensure_ascii=False) if values else ""


def property_names(store) -> List[str]:
    """The names of the properties that ``store`` keeps, in the order kept."""
    text = store.property_names()
    if not text:
        return []
    names = json.loads(text)
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"the kept property names of the database are damaged: {text[:80]!r}")
    return names


def decode_properties(text: str) -> Optional[Dict[str, str]]:
    """One molecule's kept properties as stored: None for none."""
    if not text:
        return None
    values = json.loads(text)
    if not isinstance(values, dict):
        raise ValueError(f"kept properties are damaged: {text[:80]!r}")
    return values
