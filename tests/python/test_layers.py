"""The core's layering, read from its includes: subsystem folders, includes
only downward, no circle between rooms."""

import importlib.util
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"


def test_core_includes_run_one_way_between_subsystems():
    found = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    layers = importlib.util.module_from_spec(found)
    found.loader.exec_module(layers)
    assert layers.problems() == []
