#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the demonstration.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$ROOT/scripts/setup.sh"
exec "$PY" "$ROOT/scripts/demo.py" "$@"
