#!/usr/bin/env bash
# `lumadermix mask` on a JPEG, twice in fresh processes, with the environment guard
# preloaded: no run may change the environment once a second thread exists (the photo decodes
# on its own thread while the driver starts). bench/crash_loop runs the same 200 times unguarded.
# Usage: startup_environment.sh BUILD_DIR SOURCE_DIR GUARD_LIBRARY SCRATCH
set -uo pipefail
build=$1 source_dir=$2 guard=$3 work=$4
mkdir -p "$work/home" "$work/cache" "$work/data" || exit 1  # the kernel cache is kept between runs
export LUMADERMIX_SETTINGS="$work/settings.plist" LUMADERMIX_USER_DEFAULTS="$work/defaults.plist" \
       XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" HOME="$work/home" TMPDIR="$work"
# Large enough that its decode is still going when the networks load.
convert "$source_dir/samples/portrait.png" -resize '2400x1600!' -quality 92 "$work/photo.jpg" || exit 1
# Under AddressSanitizer the guard is preloaded ahead of its runtime; it defines none of the
# runtime's functions, so the order does not matter here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
for run in 1 2; do
  rm -f "$work/out.png"
  LD_PRELOAD="$guard" timeout -s KILL 120 "$build/bin/lumadermix" mask "$work/photo.jpg" -o "$work/out.png" \
    >/dev/null 2>"$work/err.txt"
  rc=$?
  if [ "$rc" != 0 ] || [ ! -s "$work/out.png" ]; then
    echo "run $run: exit $rc: $(cat "$work/err.txt")"
    exit 1
  fi
done
echo "2 runs: the environment was left alone once threads ran"
