#!/usr/bin/env bash
# Shows the product working on the shipped sample photograph: masks it with the command line
# and tells where the result is.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
out="$here/out"
mkdir -p "$out"
"$build/bin/lumadermix" mask "$here/samples/portrait.png" -o "$out/portrait_mask.png"
"$build/bin/lumadermix" mask "$here/samples/portrait.png" -o "$out/portrait_mask_grey.png" --grey >/dev/null
echo
echo "The photo with its skin mask as alpha: $out/portrait_mask.png"
echo "The mask alone as a grey image:        $out/portrait_mask_grey.png"
