#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
#   install-deps.sh         what make test and make demo need
#   install-deps.sh bench   also the peers that make bench compares against
#   install-deps.sh fuzz    also clang and its sanitizer and libFuzzer runtimes
#   install-deps.sh format  also the code formatter
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  libfreeimage-dev libtiff-dev liblcms2-dev liblodepng-dev zlib1g-dev
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri
  nlohmann-json3-dev libcurl4-openssl-dev libplist-dev libgtk-3-dev
  fonts-quicksand
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick librsvg2-bin
  python3-numpy python3-skimage
  libgimp2.0-dev gimp
)

# The peer engines of the benchmarks (PyTorch, OpenCV's DNN module; Node.js for ONNX Runtime).
# (Debian's npm only where no npm came with Node.js: NodeSource's nodejs conflicts with it.)
if [ "${1:-}" = bench ]; then
  PACKAGES+=(python3-torch python3-opencv nodejs)
  command -v npm >/dev/null || PACKAGES+=(npm)
fi
# The fuzzers build with clang; its runtimes are only a recommendation of its package.
[ "${1:-}" = fuzz ] && PACKAGES+=(clang libclang-rt-14-dev)
[ "${1:-}" = format ] && PACKAGES+=(clang-format-14)

# ONNX Runtime's CPU engine from npm into the build folder (never committed); its install
# script only fetches GPU libraries, so it is skipped.
install_onnxruntime() {
  local folder="${1:-build}/peers"
  [ -d "$folder/node_modules/onnxruntime-node" ] && return 0
  mkdir -p "$folder"
  (cd "$folder" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error onnxruntime-node@1.31.1)
}
peers_from_npm() { [ "${1:-}" != bench ] || install_onnxruntime "${2:-build}"; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { peers_from_npm "$@"; exit 0; }

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
peers_from_npm "$@"
