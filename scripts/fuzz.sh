#!/usr/bin/env bash
# Builds every libFuzzer target (tests/*/fuzz/fuzz_*.cpp) with clang, ASan and UBSan, and runs
# each for FUZZ_SECONDS (default 60) on its seeds: the folder's corpus/ or what its
# make_seeds.sh writes, with its *.dict when there is one. New findings land in build-fuzz/findings/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLM_SANITIZE=address \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizers/lsan.supp:print_suppressions=0"
# Seed scripts write their test networks with the build's model writer.
cmake --build "$build" --target cnnwrite -j "$(nproc)"
export LM_CNNWRITE="$build/bin/cnnwrite"
for dir in "$here"/tests/*/fuzz; do
  for src in "$dir"/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    cmake --build "$build" --target "$name" -j "$(nproc)"
    work="$build/findings/$name"; mkdir -p "$work/corpus"
    seeds=()
    [ -d "$dir/corpus" ] && seeds+=("$dir/corpus")
    if [ -x "$dir/make_seeds.sh" ]; then "$dir/make_seeds.sh" "$work/seeds" >/dev/null; seeds+=("$work/seeds"); fi
    dict=()
    for d in "$dir"/*.dict; do [ -f "$d" ] && dict=("-dict=$d"); done
    echo "== $name: ${seconds}s"
    (cd "$work" && "$build/fuzz/$name" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       corpus "${seeds[@]}" 2>&1 | tail -4)
  done
done
