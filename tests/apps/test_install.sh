#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR with a prefix of its own and runs what it installed.
set -euo pipefail
build=$1 scratch=$2
fail() { echo "test_install: $*" >&2; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch"
root="$scratch/root" prefix=/opt/lumadermix
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/lumadermix lib/libLumadermixSkinMask.so share/man/man1/lumadermix.1 \
            lib/lumadermix-resources/segmentationSkin_3classes.cnn lib/lumadermix-resources/networks.sha256; do
  [ -f "$root$prefix/$file" ] || fail "missing $file"
done
[ "$(stat -c %a "$root/var/lib/lumadermix")" = 777 ] || fail "settings folder not writable by every user"
if ls "$root$prefix/lib/lumadermix-resources" | grep -qE '^(test_|probe-|checksum-)'; then fail "test files installed"; fi

export LUMADERMIX_SETTINGS="$scratch/settings.plist" LUMADERMIX_USER_DEFAULTS="$scratch/defaults.plist"
export XDG_CACHE_HOME="$scratch/cache"
program="$root$prefix/bin/lumadermix"
"$program" info --warm >"$scratch/info.txt" || fail "info --warm: $(cat "$scratch/info.txt")"
grep -q "Resource folder: $root$prefix/lib/lumadermix-resources/" "$scratch/info.txt" || fail "resources not found"
grep -q "Kernel cache filled" "$scratch/info.txt" || fail "no cache"
ls "$XDG_CACHE_HOME/lumadermix"/ailayers_* >/dev/null || fail "no cache files"
[ "$(stat -c %a "$XDG_CACHE_HOME/lumadermix")" = 700 ] || fail "cache folder not private"
echo "installed and ran from $root$prefix"
