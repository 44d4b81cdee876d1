"""Makes the picture gallery in docs/gallery/: for a few validation photos, close-ups of the
close-up check and the sample portraits, three panels side by side:
    photo | product mask ("All Skin", 100 %) over the photo | network classes (face green, body blue)

usage: gallery.py [--lumadermix build/bin/lumadermix]
Without the program the middle panel uses the network's own "All Skin" mask formula.
"""
import argparse
import os

import cv2
import numpy as np
import torch

import closeup
import common
import evaluate
import nets

DOCS = os.path.join(common.REPO, "docs", "gallery")
VALIDATION = ("0004", "0100", "0244", "0512", "0760", "0948")
CLOSE_UPS = ("0100", "0512", "0760")  # portraits of the close-up check (closeup.py build first)
SAMPLES = (os.path.join(common.REPO, "samples", "portrait.png"),
           "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg")
HEIGHT = 360


def overlay_mask(rgb8, mask):
    """Skin keeps its colour; the rest is darkened and tinted red, as the editor shows it."""
    a = (mask.astype(np.float32) / 255)[..., None]
    rest = rgb8.astype(np.float32) * 0.35 + np.array([90, 0, 0], np.float32)
    return (rgb8 * a + rest * (1 - a)).clip(0, 255).astype(np.uint8)


def overlay_classes(rgb8, p):
    cls = p.argmax(axis=2)
    out = (rgb8.astype(np.float32) * 0.55).astype(np.uint8)
    out[cls == 1] = (0.4 * rgb8[cls == 1] + 0.6 * np.array([40, 220, 60])).astype(np.uint8)
    out[cls == 2] = (0.4 * rgb8[cls == 2] + 0.6 * np.array([40, 110, 255])).astype(np.uint8)
    return out


def panel(path, model, mask):
    rgb = common.load_rgb(path)
    rgb8 = (rgb * 255).round().astype(np.uint8)
    p = evaluate.seg_probabilities(model, rgb)
    source = "product"
    if mask is None or mask.shape != rgb.shape[:2]:
        mask, source = evaluate.all_skin_mask(p), "network"
    row = np.hstack([rgb8, overlay_mask(rgb8, mask), overlay_classes(rgb8, p)])
    scale = HEIGHT / row.shape[0]
    row = cv2.resize(row, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
    return row, source


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seg", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    args = ap.parse_args()
    torch.set_num_threads(2)
    model = nets.load_skinnet(args.seg)
    os.makedirs(DOCS, exist_ok=True)
    items = [(f"ccp_{pid}", common.photo_path(pid)) for pid in VALIDATION if common.is_validation(pid)]
    items += [(f"closeup_{pid}", os.path.join(closeup.folder("plain"), pid + ".png")) for pid in CLOSE_UPS
              if os.path.exists(os.path.join(closeup.folder("plain"), pid + ".png"))]
    items += [(os.path.splitext(os.path.basename(p))[0], p) for p in SAMPLES if os.path.exists(p)]
    masks = {}
    if os.path.exists(args.lumadermix):
        masks = evaluate.product_masks(args.lumadermix, dict(items))
    for name, path in items:
        row, source = panel(path, model, masks.get(name))
        out = os.path.join(DOCS, name + ".jpg")
        cv2.imwrite(out, cv2.cvtColor(row, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, 85])
        print(f"{out} (middle panel: {source})")


if __name__ == "__main__":
    main()
