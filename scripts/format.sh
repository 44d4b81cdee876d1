#!/usr/bin/env bash
# Applies the house style (.clang-format) to every C and C++ file of the project, or with
# --check lists the files that do not follow it and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "format: $format not found: install the Debian package clang-format-14" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  "$format" --dry-run -Werror "${files[@]}" 2>&1 | grep -oE '^[^ :]+:[0-9]+:[0-9]+: (warning|error)' | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2 || true
  "$format" --dry-run -Werror "${files[@]}" >/dev/null 2>&1
else
  "$format" -i "${files[@]}"
fi
