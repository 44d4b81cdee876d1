#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR with a prefix of its own and runs what it installed.
set -euo pipefail
build=$1 scratch=$2
fail() { echo "test_install: $*" >&2; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch"
root="$scratch/root" prefix=/opt/lumadermix
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/lumadermix bin/lumadermix-editor lib/libLumadermixSkinMask.so share/man/man1/lumadermix.1 \
            lib/lumadermix-resources/segmentationSkin_3classes.cnn lib/lumadermix-resources/networks.sha256; do
  [ -f "$root$prefix/$file" ] || fail "missing $file"
done
[ "$(stat -c %a "$root/var/lib/lumadermix")" = 755 ] || fail "settings folder not 0755 (settings are per user)"
for file in share/applications/lumadermix.desktop share/icons/hicolor/scalable/apps/lumadermix.svg \
            share/doc/lumadermix/copyright; do
  [ -f "$root$prefix/$file" ] || fail "missing $file"
done
if ls "$root$prefix/lib/lumadermix-resources" | grep -qE '^(test_|probe-|checksum-)'; then fail "test files installed"; fi

export LUMADERMIX_SETTINGS="$scratch/settings.plist" LUMADERMIX_USER_DEFAULTS="$scratch/defaults.plist"
export XDG_CACHE_HOME="$scratch/cache"
program="$root$prefix/bin/lumadermix"
"$program" info --warm >"$scratch/info.txt" || fail "info --warm: $(cat "$scratch/info.txt")"
grep -qx "Resource folder: $root$prefix/lib/lumadermix-resources" "$scratch/info.txt" || fail "resources not found"
grep -q "Kernel cache filled" "$scratch/info.txt" || fail "no cache"
ls "$XDG_CACHE_HOME/lumadermix"/ailayers_* >/dev/null || fail "no cache files"
[ "$(stat -c %a "$XDG_CACHE_HOME/lumadermix")" = 700 ] || fail "cache folder not private"

# What info --warm cached is all a photo needs: even with the driver's own cache empty, masking
# the sample compiles nothing, neither a program nor work-group code (the driver's debug log
# names every work-group function it builds or takes from a cache).
export POCL_CACHE_DIR="$scratch/driver-cache"
mkdir -p "$POCL_CACHE_DIR"
programs=$(ls "$XDG_CACHE_HOME/lumadermix"/ailayers_*)
POCL_DEBUG=general "$program" mask "$(dirname "$0")/../../samples/portrait.png" -o "$scratch/mask.png" \
  >/dev/null 2>"$scratch/driver.log" || fail "mask after info --warm"
[ "$(ls "$XDG_CACHE_HOME/lumadermix"/ailayers_*)" = "$programs" ] || fail "mask compiled a program info --warm did not"
# The log is the CPU driver's (PoCL); another device in use writes none.
if grep -q "Portable Computing Language.*(in use)" "$scratch/info.txt"; then
  grep -q "Using a cached WG function" "$scratch/driver.log" || fail "no work-group functions in the driver's log"
  if grep -m3 "Built a .*WG function" "$scratch/driver.log"; then fail "mask compiled kernels again"; fi
fi

echo "installed and ran from $root$prefix"
