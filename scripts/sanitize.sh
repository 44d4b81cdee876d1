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
# This compiler's runtime takes a dynamic TLS block that happens to start 16 bytes into a page for
# a pre-2.25 C library header and reads its bounds from the two words before it; the leak check
# then scans garbage bounds and its tracer dies ("Tracer caught signal 11"). A fresh run of the
# command-line test hits it every time. Not intercepting __tls_get_addr avoids the guess.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:use_sigaltstack=0:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# PoCL's pthread device runs kernels on worker threads whose hand-offs ThreadSanitizer cannot
# follow; its basic device runs them on the calling thread, so only our own threads remain.
if [ "$kind" = thread ]; then export POCL_DEVICES=${POCL_DEVICES:-basic}; fi
# The driver's own libraries (LLVM, clang, device drivers) are not instrumented.
export TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp"
cd "$dir" && ctest --output-on-failure -j "$(nproc)" ${LM_SANITIZE_CTEST_ARGS:-}
