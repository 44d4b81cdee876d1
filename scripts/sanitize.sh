#!/usr/bin/env bash
# Builds the test suite with a sanitizer and runs it: sanitize.sh address|thread BUILD_DIR
# LM_SANITIZE_TARGETS limits the build to some targets, LM_SANITIZE_CTEST_ARGS the run
# (e.g. "-L tsan" for the tests that exercise our own threads).
set -euo pipefail
kind=$1; dir=$2
here=$(cd "$(dirname "$0")/.." && pwd)
supp="$here/scripts/sanitizers"
# Reuse the release build's compiled kernels when there is one (make test runs first in CI).
pocl=()
[ -d "$here/build/test-scratch/pocl" ] && pocl=(-DLM_POCL_CACHE="$here/build/test-scratch/pocl")
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DLM_SANITIZE="$kind" "${pocl[@]}" >/dev/null
targets=()
for t in ${LM_SANITIZE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
# The OpenCL driver keeps its own allocations until exit.
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
# The OpenCL driver's compiler gives the threads it compiles on an alternate signal stack taken
# from malloc; AddressSanitizer would try to unmap it when such a thread ends and abort.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:use_sigaltstack=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# PoCL's pthread device runs kernels on worker threads whose hand-offs ThreadSanitizer cannot
# follow; its basic device runs them on the calling thread, so only our own threads remain.
if [ "$kind" = thread ]; then export POCL_DEVICES=${POCL_DEVICES:-basic}; fi
# The driver's own libraries (LLVM, clang, device drivers) are not instrumented.
export TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp"
# LeakSanitizer's exit-time tracer can itself crash ("Tracer caught signal 11") when the
# machine is loaded and driver threads are winding down; a test that fails is run once more.
cd "$dir" && ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2 ${LM_SANITIZE_CTEST_ARGS:-}
