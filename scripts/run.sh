#!/usr/bin/env bash
# The main job: sets up everything (scripts/setup.sh), fetches the MOSES
# molecules (cached in ~/.cache/korvane/moses), builds a database from them
# with the korvane command and searches it by SMILES.
#
#   bash scripts/run.sh                  # 250,000 MOSES molecules (about a minute once set up; 7.6 minutes on a fresh Debian 13)
#   bash scripts/run.sh --molecules N    # the first N training molecules
#   bash scripts/run.sh --full           # all 1,760,888 (training set and scaffold test set)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
molecules=250000
while [ $# -gt 0 ]; do
    case "$1" in
        --full) molecules=all ;;
        --molecules) molecules="$2"; shift ;;
        *) echo "usage: bash scripts/run.sh [--molecules N | --full]" >&2; exit 2 ;;
    esac
    shift
done

bash "$ROOT/scripts/setup.sh"
DATA="$("$PY" "$ROOT/scripts/get_moses.py")"
mkdir -p "$ROOT/build/demo"
if [ "$molecules" = all ]; then
    SOURCE="$ROOT/build/demo/moses_all.smi"
    [ -s "$SOURCE" ] || cat "$DATA/train.smi" "$DATA/test_scaffolds.smi" > "$SOURCE"
else
    SOURCE="$ROOT/build/demo/moses_$molecules.smi"
    [ -s "$SOURCE" ] || head -n "$molecules" "$DATA/train.smi" > "$SOURCE"
fi
DB="${SOURCE%.smi}.h5"
QUERIES="$ROOT/build/demo/queries.smi"
head -n 5 "$DATA/test.smi" > "$QUERIES"   # held-out molecules: not in the database

echo "== korvane build $SOURCE $DB"
korvane build "$SOURCE" "$DB" --overwrite
echo "== korvane info $DB"
korvane info "$DB"
echo "== korvane search: aspirin, caffeine and paracetamol, the 5 nearest at Tanimoto 0.3 or more"
korvane search "$DB" "CC(=O)Oc1ccccc1C(=O)O" "Cn1cnc2c1c(=O)n(C)c(=O)n2C" "CC(=O)Nc1ccc(O)cc1" \
    -k 5 --threshold 0.3 --times
echo "== korvane search: 5 held-out MOSES molecules, every hit at 0.6 or more, reading members from disk"
korvane search "$DB" --queries "$QUERIES" --threshold 0.6 --disk --times
