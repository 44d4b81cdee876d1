"""Writes the fixtures of tests/train: small inputs (PNG) with the outputs the trained
PyTorch networks give on them, so the test can check that the shipped files are exactly
the trained networks and behave as documented. Run after export.py, before shipping.

    fixtures/skin_crop.png            128x128 crop of validation photo 0004, face and body skin
    fixtures/skin_crop_classes.png    its 3-class target (0 not skin, 1 face, 2 body)
    fixtures/skin_crop_expected.npy   the network's 128x128x3 probabilities
    fixtures/facesize.txt             per thumbnail: file, the network's value, the true category
    fixtures/facesize_*.png           256x256 thumbnails as the product makes them
    fixtures/closeup_dark.png (+ _face.png)  a held-out real close-up with its teacher's face skin
"""
import argparse
import os

import cv2
import numpy as np
import torch

from . import common
from . import facesize_data as fd
from . import from_cnn
from . import nets

FIXTURES = os.path.join(common.REPO, "tests", "train", "fixtures")
CATEGORY_NAMES = {fd.CLOSE_UP: "close-up", fd.HALF_LENGTH: "half-length", fd.FULL_LENGTH: "full-length",
                  fd.NO_PERSON: "none"}


def save_npy(path, array):
    np.save(path, np.ascontiguousarray(array, dtype="<f4"))


def rgb_png(path, rgb8):
    cv2.imwrite(path, cv2.cvtColor(rgb8, cv2.COLOR_RGB2BGR))


def skin_fixture(model):
    pid = "0004"
    rgb8 = (common.load_rgb(common.photo_path(pid)) * 255).round().astype(np.uint8)
    target = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
    face = common.load_faces()[pid][0]["box"]
    # Face enlarged 1.5x (a half-length view), crop from the chin down the shoulders.
    zoom = 1.5
    cx, cy = face[0] + face[2] / 2, face[1] + face[3] * 0.9
    m = np.array([[1 / zoom, 0, cx - 64 / zoom], [0, 1 / zoom, cy - 64 / zoom]])
    flags = cv2.WARP_INVERSE_MAP
    crop = cv2.warpAffine(rgb8, m, (128, 128), flags=flags | cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    classes = cv2.warpAffine(target, m, (128, 128), flags=flags | cv2.INTER_NEAREST, borderMode=cv2.BORDER_REPLICATE)
    rgb_png(os.path.join(FIXTURES, "skin_crop.png"), crop)
    cv2.imwrite(os.path.join(FIXTURES, "skin_crop_classes.png"), classes)
    x = torch.from_numpy(crop.astype(np.float32) / 255).permute(2, 0, 1)[None]
    with torch.no_grad():
        p = model(x)[0].permute(1, 2, 0).numpy()
    save_npy(os.path.join(FIXTURES, "skin_crop_expected.npy"), p)
    agree = (p.argmax(2) == classes).mean()
    print(f"skin_crop: class agreement with the target {agree:.3f}")


def facesize_fixtures(model):
    # A synthetic picture without a person (sky-like gradient with noise).
    rng = np.random.default_rng(3)
    yy = np.linspace(0, 1, 256)[:, None, None]
    sky = np.clip(np.array([0.35, 0.55, 0.85]) * (1 - 0.5 * yy) + 0.03 * rng.standard_normal((256, 256, 3)), 0, 1)
    portrait = common.load_rgb(os.path.join(common.REPO, "samples", "portrait.png"))
    # (file, picture, true category): the astronaut's head and shoulders, a full-length
    # validation photo, and the sky
    items = [("facesize_closeup.png", portrait[30:260, 120:340], "close-up"),
             ("facesize_fulllength.png", common.load_rgb(common.photo_path("0008")), "full-length"),
             ("facesize_noperson.png", sky, "none")]
    lines = []
    for name, picture, truth in items:
        thumb = fd.thumbnail((np.ascontiguousarray(picture) * 255).round().astype(np.uint8))
        rgb_png(os.path.join(FIXTURES, name), thumb)
        x = torch.from_numpy(thumb.astype(np.float32) / 255).permute(2, 0, 1)[None]
        with torch.no_grad():
            v = float(model(x)[0])
        got = CATEGORY_NAMES[fd.category(v)]
        lines.append(f"{name} {v:.6f} {truth}")
        print(lines[-1], "" if got == truth else f"   <-- the network says {got}")
    with open(os.path.join(FIXTURES, "facesize.txt"), "w") as f:
        f.write("# thumbnail  value of the trained network  true category (product thresholds)\n")
        f.write("\n".join(lines) + "\n")


# Held-out real close-ups (interfaces/, CC0) with their teacher labels, 320 x 320: a
# dark-skinned face; "tight" (a tight crop, forehead to chin) can be written too, for a test the
# shipped network does not pass yet (it finds about half of the face skin of 078's).
CLOSEUP_FIXTURES = {"dark": ("closeup_dark", "holdout", "{}"), "tight": ("closeup_tight", "holdout_crops", "{}_chin")}


def closeup_fixtures(picks):
    """fixtures/closeup_KIND.png and its _face.png label (1 face skin, 0 other, 255 not
    counted) per (kind, held-out photo), from the sets real_closeups.py / closeup_teacher.py build."""
    from . import real_closeups
    for kind, photo in picks:
        name, folder, pattern = CLOSEUP_FIXTURES[kind]
        src = os.path.join(real_closeups.REAL, folder)
        bgr = cv2.imread(os.path.join(src, pattern.format(photo) + ".png"))
        label = cv2.imread(os.path.join(src, pattern.format(photo) + "_face.png"), cv2.IMREAD_UNCHANGED)
        side = min(bgr.shape[:2])
        y0, x0 = (bgr.shape[0] - side) // 2, (bgr.shape[1] - side) // 2
        bgr, label = bgr[y0:y0 + side, x0:x0 + side], label[y0:y0 + side, x0:x0 + side]
        cv2.imwrite(os.path.join(FIXTURES, name + ".png"), cv2.resize(bgr, (320, 320), interpolation=cv2.INTER_AREA))
        cv2.imwrite(os.path.join(FIXTURES, name + "_face.png"),
                    cv2.resize(label, (320, 320), interpolation=cv2.INTER_NEAREST))
        print(f"{name}: {folder}/{pattern.format(photo)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seg", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--facesize", default=os.path.join(common.OUT, "facesize.pt"))
    ap.add_argument("--only", choices=("seg", "facesize", "closeups"), help="write one kind of fixtures only")
    ap.add_argument("--closeups", nargs="+", default=["dark:066"], metavar="KIND:PHOTO",
                    help="close-up fixtures to write: dark:NNN (a dark-skinned face), tight:NNN (its tight crop)")
    args = ap.parse_args()
    os.makedirs(FIXTURES, exist_ok=True)
    if args.only in (None, "closeups"):
        closeup_fixtures([pick.split(":") for pick in args.closeups])
    if args.only == "closeups":
        return
    if args.only != "facesize":
        skin_fixture(nets.load_skinnet(args.seg))
    if args.only == "seg":
        return
    if os.path.exists(args.facesize):
        fs = nets.load_facesize(args.facesize)
    else:  # only the segmentation network was retrained: record the shipped face-size file
        fs = from_cnn.facesize_from_file(os.path.join(common.REPO, "resources", "files", "regression_facesize.cnn"))
        print(f"no {args.facesize}: face-size values from the shipped file")
    facesize_fixtures(fs)


if __name__ == "__main__":
    main()
