#!/usr/bin/env bash
# Writes a small seed corpus for fuzz_image_loader into the folder given, made with ImageMagick:
# PNG 8/16-bit with and without alpha, PNG and TIFF with an ICC profile, JPEG with an EXIF
# orientation, TIFF LZW, BMP.
#   make_seeds.sh CORPUS_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 12x7 gradient:red-blue "$tmp/base.png"
convert "$tmp/base.png" -depth 8 "PNG24:$out/rgb8.png"
convert "$tmp/base.png" -alpha set -channel A -evaluate set 60% -depth 16 "PNG64:$out/rgba16.png"
convert "$tmp/base.png" -depth 16 -compress lzw "$out/rgb16.tif"
convert "$tmp/base.png" "BMP3:$out/rgb.bmp"
convert "$tmp/base.png" -quality 90 "$tmp/plain.jpg"
# PNG and TIFF with an sRGB profile (made by lcms2 through Pillow, when it is installed).
if /usr/bin/python3 -c "from PIL import ImageCms; open('$tmp/srgb.icc','wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())" 2>/dev/null; then
  convert "$tmp/base.png" -profile "$tmp/srgb.icc" "PNG24:$out/profile.png"
  convert "$tmp/base.png" -profile "$tmp/srgb.icc" "$out/profile.tif"
fi
# JPEG with an APP1 EXIF block holding orientation 6.
{
  head -c 2 "$tmp/plain.jpg"
  printf '\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
  tail -c +3 "$tmp/plain.jpg"
} > "$out/orientation6.jpg"
ls "$out"
