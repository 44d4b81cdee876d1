#!/usr/bin/env bash
# Shows the product working on the shipped sample photograph.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
"$build/bin/imageinfo" "$here/samples/portrait.png"
