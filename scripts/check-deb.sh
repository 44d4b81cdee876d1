#!/usr/bin/env bash
# Checks a built Debian package without installing it into the system: its control data, the
# files it holds (and none it should not), that the unpacked program runs from them, and that
# dpkg installs, removes and purges it cleanly in a scratch root.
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

contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/lumadermix ./usr/bin/lumadermix-editor ./usr/lib/libLumadermixSkinMask.so ./usr/share/man/man1/lumadermix.1 \
            ./usr/lib/lumadermix-resources/segmentationSkin_3classes.cnn \
            ./usr/lib/lumadermix-resources/regression_facesize.cnn \
            ./usr/lib/lumadermix-resources/networks.sha256 \
            ./usr/lib/lumadermix-resources/Quicksand-Regular.ttf \
            ./usr/share/doc/lumadermix/copyright \
            ./usr/share/applications/lumadermix.desktop \
            ./usr/share/icons/hicolor/scalable/apps/lumadermix.svg \
            ./usr/lib/gimp/2.0/plug-ins/lumadermix-skin-mask/lumadermix-skin-mask; do
  grep -q " $file\$" <<<"$contents" || fail "missing $file"
done
# Settings are per user; the machine folder is root's alone, so no user can lock or replace
# the settings another one runs with.
grep -q '^drwxr-xr-x root/root .* ./var/lib/lumadermix/$' <<<"$contents" || fail "settings folder not root's 0755"
if grep -E '^d.{7}w. .* ./var/lib/' <<<"$contents"; then fail "a folder writable by every user"; fi
if grep -E ' ./usr/lib/lumadermix-resources/(test_|probe-|checksum-)' <<<"$contents"; then fail "test files packaged"; fi

dpkg-deb -x "$deb" "$scratch/root"
grep -q '^Exec=lumadermix-editor' "$scratch/root/usr/share/applications/lumadermix.desktop" || fail "desktop entry"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$scratch/root/usr/share/applications/lumadermix.desktop" || fail "desktop entry not valid"
fi
grep -q '^Files: \*' "$scratch/root/usr/share/doc/lumadermix/copyright" || fail "copyright file"
(cd "$scratch/root/usr/lib/lumadermix-resources" && sha256sum --quiet -c networks.sha256) || fail "network checksums"
export LUMADERMIX_SETTINGS="$scratch/settings.plist" LUMADERMIX_USER_DEFAULTS="$scratch/defaults.plist"
export XDG_CACHE_HOME="$scratch/cache"
[ "$("$scratch/root/usr/bin/lumadermix" --version)" = "lumadermix 1.019" ] || fail "--version"
"$scratch/root/usr/bin/lumadermix" info | grep -qx "Resource folder: $scratch/root/usr/lib/lumadermix-resources" ||
  fail "the unpacked program does not find its resources"

# Install, remove and purge with dpkg into a scratch root that has a package database of its own.
# The maintainer scripts run outside a chroot there, with DPKG_ROOT naming the scratch root: a
# script that ignores it would act on this machine (purge its settings folder, rewrite its loader
# cache), so the package is not installed at all.
for script in postinst postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" | grep -q 'DPKG_ROOT' || fail "$script missing or ignores DPKG_ROOT"
done
if [ "$(id -u)" != 0 ]; then
  echo "check-deb: $(basename "$deb") is sound; installing it with dpkg is checked as root only"
  exit 0
fi
target="$scratch/dpkg-root"
admin="$target/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/available"
# The scratch database lists what this machine has of the package's dependencies (name, version,
# architecture only: no scripts, no triggers), so that dpkg checks them for real.
arch=$(dpkg --print-architecture)
stanza='Package: ${Package}\nStatus: install ok installed\nMaintainer: ${Maintainer}\nDescription: ${binary:Summary}
Architecture: ${Architecture}\nMulti-Arch: ${Multi-Arch}\nVersion: ${Version}\n\n'
dependencies=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | sort -u)
for package in $dependencies; do
  for name in "$package:$arch" "$package"; do
    if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)" = "ii " ]; then
      dpkg-query -W -f="$stanza" "$name" | sed '/^Multi-Arch: $/d' >>"$admin/status"
      break
    fi
  done
done
scratchDpkg() {
  dpkg --root="$target" --force-script-chrootless --log="$scratch/dpkg.log" "$@" >"$scratch/dpkg.out" 2>&1 ||
    fail "dpkg $*: $(cat "$scratch/dpkg.out")"
}
scratchDpkg --install "$deb"
[ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' lumadermix)" = "ii " ] || fail "not installed"
[ "$(stat -c %a "$target/var/lib/lumadermix")" = 755 ] || fail "installed settings folder not 0755"
[ "$("$target/usr/bin/lumadermix" --version)" = "lumadermix 1.019" ] || fail "the installed program does not run"
settings="$target/var/lib/lumadermix/Lumadermix.plist"
echo saved >"$settings"  # a user's settings
left() { find "$target" -path "$admin" -prune -o ! -type d -print; }
scratchDpkg --remove lumadermix
[ "$(left)" = "$settings" ] || fail "removal left other files or lost the users' settings: $(left | head -3)"
scratchDpkg --purge lumadermix
[ -z "$(left)" ] && [ ! -e "$target/var/lib/lumadermix" ] || fail "purge kept the settings folder"
[ -z "$(dpkg-query --admindir="$admin" -W lumadermix 2>/dev/null)" ] || fail "still known to dpkg after purge"

echo "check-deb: $(basename "$deb") is sound"
