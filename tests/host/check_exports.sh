#!/usr/bin/env bash
# The engine module's dynamic symbols are exactly the host functions and the filter entries
# (the linker's own markers aside): nothing of the libraries linked into it leaks out.
set -euo pipefail
module=${1:?usage: check_exports.sh MODULE}
expected="AllocateGlobals PluginMain ShowVersionAlert clearInstance createInstance getPluginVersion
getSettingsInJson processImageFromFile processImageFromMemory setIccProfile setSettingsFromJson showPluginWithImage"
exported=$(nm -D --defined-only "$module" | awk '{ print $NF }' | sed 's/@.*//' |
           grep -v -x -e __bss_start -e _edata -e _end | sort -u | tr '\n' ' ')
wanted=$(tr ' ' '\n' <<<"$expected" | grep . | sort | tr '\n' ' ')
if [ "$exported" != "$wanted" ]; then
  echo "exported: $exported" >&2
  echo "expected: $wanted" >&2
  exit 1
fi
