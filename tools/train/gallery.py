"""Makes the picture gallery in docs/gallery/: for a few validation photos, close-ups of the
close-up check and the sample portraits, three panels side by side:
    photo | product mask ("All Skin", 100 %) over the photo | classes (face green, body blue)

usage: python3 -m tools.train.gallery [--lumadermix build/bin/lumadermix]
Both masks come from the product end to end ("Face" and "Body" masks for the classes), so
the pictures show what a user gets: the photo scaled and cut into tiles as the product
does. Without the program both panels fall back to the network run on the whole photo
with 32 px of padding.
"""
import argparse
import os

import cv2
import numpy as np
import torch

from . import closeup
from . import common
from . import evaluate
from . import nets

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


def overlay_classes(rgb8, face, body):
    """face, body: byte masks; a pixel takes the class whose mask is stronger, from 128 on."""
    out = (rgb8.astype(np.float32) * 0.55).astype(np.uint8)
    is_face = (face >= 128) & (face >= body)
    is_body = (body >= 128) & ~is_face
    out[is_face] = (0.4 * rgb8[is_face] + 0.6 * np.array([40, 220, 60])).astype(np.uint8)
    out[is_body] = (0.4 * rgb8[is_body] + 0.6 * np.array([40, 110, 255])).astype(np.uint8)
    return out


def network_masks(model, rgb):
    """Without the program: the "All Skin" formula and the most probable class of the
    network run on the padded photo."""
    p = evaluate.seg_probabilities(model, rgb)
    cls = p.argmax(axis=2)
    return evaluate.all_skin_mask(p), np.where(cls == 1, 255, 0), np.where(cls == 2, 255, 0)


def panel(rgb, masks):
    rgb8 = (rgb * 255).round().astype(np.uint8)
    all_skin, face, body = masks
    row = np.hstack([rgb8, overlay_mask(rgb8, all_skin), overlay_classes(rgb8, face, body)])
    scale = HEIGHT / row.shape[0]
    return cv2.resize(row, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seg", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    args = ap.parse_args()
    torch.set_num_threads(2)
    os.makedirs(DOCS, exist_ok=True)
    items = [(f"ccp_{pid}", common.photo_path(pid)) for pid in VALIDATION if common.is_validation(pid)]
    items += [(f"closeup_{pid}", os.path.join(closeup.folder("plain"), pid + ".png")) for pid in CLOSE_UPS
              if os.path.exists(os.path.join(closeup.folder("plain"), pid + ".png"))]
    items += [(os.path.splitext(os.path.basename(p))[0], p) for p in SAMPLES if os.path.exists(p)]
    product = os.path.exists(args.lumadermix)
    model = None if product else nets.load_skinnet(args.seg)
    if product:
        by_skin = {skin: common.product_masks(args.lumadermix, dict(items), skin) for skin in ("all", "face", "body")}
    for name, path in items:
        rgb = common.load_rgb(path)
        masks = tuple(by_skin[s][name] for s in ("all", "face", "body")) if product else network_masks(model, rgb)
        out = os.path.join(DOCS, name + ".jpg")
        cv2.imwrite(out, cv2.cvtColor(panel(rgb, masks), cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, 85])
        print(f"{out} ({'product' if product else 'network alone'})")


if __name__ == "__main__":
    main()
