#!/usr/bin/env bash
# Pictures of the batch list and the submission window for docs/: the batch window test draws
# its scenes under Xvfb and saves the frames it names when LM_SCREENSHOT_DIR is set.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/docs"
cd "$build"
LM_SCREENSHOT_DIR="$out" ctest -R '^test_batch_window_xvfb$' --output-on-failure
