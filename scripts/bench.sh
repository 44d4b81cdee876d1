#!/usr/bin/env bash
# Runs every benchmark program that the build produced (build/bench/*), then the
# comparison with peer engines (bench/peers.py).
set -euo pipefail
build=${1:-build}
shopt -s nullglob
benches=("$build"/bench/*)
[ ${#benches[@]} -gt 0 ] || { echo "no benchmarks built yet"; exit 0; }
for b in "${benches[@]}"; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
echo "== peers"
/usr/bin/python3 "$(dirname "$0")/../bench/peers.py" --build "$build"
