#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the demonstration.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
VENV="${KORVANE_VENV:-$ROOT/.venv}"
exec "$VENV/bin/python" "$ROOT/scripts/demo.py" "$@"
