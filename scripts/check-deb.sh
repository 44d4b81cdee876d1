#!/usr/bin/env bash
# Checks a built Debian package without installing it into the system: its control data, the
# files it holds (and none it should not), and that the unpacked program runs from them.
set -euo pipefail
deb=${1:?usage: check-deb.sh PACKAGE.deb}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

control=$(dpkg-deb -I "$deb")
grep -q '^ Package: lumadermix$' <<<"$control" || fail "package name"
grep -q '^ Version: 1.019' <<<"$control" || fail "version"
for dependency in libfreeimage3 ocl-icd-libopencl1 'pocl-opencl-icd | opencl-icd' libplist3; do
  grep -q "^ Depends:.*$dependency" <<<"$control" || fail "no dependency on $dependency"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q '^./postrm$' || fail "no postrm (purge keeps settings)"

contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/lumadermix ./usr/lib/libLumadermixSkinMask.so ./usr/share/man/man1/lumadermix.1 \
            ./usr/lib/lumadermix-resources/segmentationSkin_3classes.cnn \
            ./usr/lib/lumadermix-resources/regression_facesize.cnn \
            ./usr/lib/lumadermix-resources/networks.sha256 \
            ./usr/lib/lumadermix-resources/Quicksand-Regular.ttf; do
  grep -q " $file\$" <<<"$contents" || fail "missing $file"
done
grep -q '^drwxrwxrwx .* ./var/lib/lumadermix/$' <<<"$contents" || fail "settings folder not writable by every user"
if grep -E ' ./usr/lib/lumadermix-resources/(test_|probe-|checksum-)' <<<"$contents"; then fail "test files packaged"; fi

dpkg-deb -x "$deb" "$scratch/root"
(cd "$scratch/root/usr/lib/lumadermix-resources" && sha256sum --quiet -c networks.sha256) || fail "network checksums"
export LUMADERMIX_SETTINGS="$scratch/settings.plist" LUMADERMIX_USER_DEFAULTS="$scratch/defaults.plist"
export XDG_CACHE_HOME="$scratch/cache"
[ "$("$scratch/root/usr/bin/lumadermix" --version)" = "lumadermix 1.019" ] || fail "--version"
"$scratch/root/usr/bin/lumadermix" info | grep -q "Resource folder: $scratch/root/usr/lib/lumadermix-resources/" ||
  fail "the unpacked program does not find its resources"
echo "check-deb: $(basename "$deb") is sound"
