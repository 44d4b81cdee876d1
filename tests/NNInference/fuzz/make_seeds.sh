#!/usr/bin/env bash
# Seeds for fuzz_model_reader: the network files that ship, and small test networks of
# every file version written by tests/tools/write_models.py.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")/../../.." && pwd)
mkdir -p "$out"
cp "$here"/resources/files/*.cnn "$out"/ 2>/dev/null || true
PYTHONPATH="$here" /usr/bin/python3 "$here/tests/tools/write_models.py" "$out" >/dev/null 2>&1 || true
ls "$out"
