#!/usr/bin/env bash
# Writes the generated seeds of fuzz_settings_reader into the folder given (the hand-written ones
# are in corpus/): a property list nested 20000 arrays deep, which a recursive parser cannot take.
#   make_seeds.sh SEED_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>a</key>'
  printf '<array>%.0s' $(seq 20000)
  printf '</array>%.0s' $(seq 20000)
  printf '</dict></plist>\n'
} >"$out/deep_nesting.plist"
