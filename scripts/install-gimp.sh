#!/usr/bin/env bash
# Installs the GIMP 2.10 plug-in "Filters > Lumadermix > Skin Mask…" for the current user:
#   ~/.config/GIMP/2.10/plug-ins/lumadermix-skin-mask/lumadermix-skin-mask   the plug-in
#   ~/.local/lib/lumadermix/   the engine module with its resource folder beside it
# Usage: install-gimp.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
plugin="$build/gimp-plug-ins/lumadermix-skin-mask"
module="$build/lib/libLumadermixSkinMask.so"
[ -x "$plugin" ] || { echo "install-gimp: $plugin is not built (is libgimp2.0-dev installed?)" >&2; exit 1; }
[ -f "$module" ] || { echo "install-gimp: $module is not built" >&2; exit 1; }

gimp_dir="${GIMP2_DIRECTORY:-${XDG_CONFIG_HOME:-$HOME/.config}/GIMP/2.10}"
plugin_dir="$gimp_dir/plug-ins/lumadermix-skin-mask"
lib_dir="$HOME/.local/lib/lumadermix"

mkdir -p "$plugin_dir" "$lib_dir"
install -m 0644 "$module" "$lib_dir/libLumadermixSkinMask.so.new"
mv -f "$lib_dir/libLumadermixSkinMask.so.new" "$lib_dir/libLumadermixSkinMask.so"
rm -rf "$lib_dir/lumadermix-resources.new"
cp -r "$build/lib/lumadermix-resources" "$lib_dir/lumadermix-resources.new"
rm -rf "$lib_dir/lumadermix-resources"
mv "$lib_dir/lumadermix-resources.new" "$lib_dir/lumadermix-resources"
install -m 0755 "$plugin" "$plugin_dir/lumadermix-skin-mask"
echo "install-gimp: installed $plugin_dir/lumadermix-skin-mask and the engine in $lib_dir"
echo "install-gimp: restart GIMP 2.10; the filter is in Filters > Lumadermix > Skin Mask..."
