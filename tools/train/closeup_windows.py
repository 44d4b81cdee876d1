"""Training windows from the real close-ups (interfaces/, teacher labels, the held-out photos
never): as the product's tiles frame them (tiles.product_window), and tight crops.

A tight crop is what a user cuts from a close-up: forehead to chin, half a face, a cheek
filling the frame, turned by up to 30 degrees (real_closeups.crop_box draws the same kinds for
the check). The product classes such a photo close-up, so the network meets it at an average
side of 350-700 px (k from the photo's size); the window is cut from it with the photo's edges
repeated where the window reaches past them.
"""
import json
import os

import cv2
import numpy as np

from . import closeup_teacher as teacher
from . import real_closeups
from . import tiles


def load(skip_holdout=True):
    """(photo RGB uint8, label, face boxes, no hard negatives, no person mask) per labelled
    close-up, in train_seg.load_split's layout; the held-out photos are left out."""
    held = set(teacher.holdout()) if skip_holdout else set()
    faces = {}
    with open(teacher.FACES) as f:
        for line in f:
            rec = json.loads(line)
            faces[rec["photo"]] = [x["box"] for x in rec["faces"] if x.get("score", 0) > 0.5]
    data = []
    for name in sorted(os.listdir(teacher.LABELS)):
        photo = name[:-4] + ".jpg"
        if photo in held or name[:-4] in teacher.DROPPED or not faces.get(photo):
            continue
        img = cv2.cvtColor(cv2.imread(os.path.join(teacher.INTERFACES, photo)), cv2.COLOR_BGR2RGB)
        tgt = cv2.imread(os.path.join(teacher.LABELS, name), cv2.IMREAD_UNCHANGED)
        data.append((img, tgt, faces[photo], np.zeros((0, 2), np.int64), None))
    return data


def tight_window(image, target, rng, size):
    """(size x size float RGB window, its target) of a tight crop of the photo's face, or None."""
    face = (target == 1).astype(np.uint8)
    ys, xs = np.nonzero(face)
    if len(xs) < 100:
        return None
    centre = (float(xs.mean()), float(ys.mean()))
    turn = cv2.getRotationMatrix2D(centre, rng.uniform(-30, 30), 1.0)
    corners = np.array([[xs.min(), ys.min(), 1], [xs.max(), ys.min(), 1], [xs.min(), ys.max(), 1],
                        [xs.max(), ys.max(), 1]], np.float64) @ turn.T
    box = (*corners.min(0), *corners.max(0))
    x, y, w, h = real_closeups.crop_box(str(rng.choice(real_closeups.CROP_KINDS)), box, rng)
    side = float(np.exp(rng.uniform(np.log(350), np.log(700))))  # the crop's mean side at network scale
    zoom = side / ((w + h) / 2)
    out_w, out_h = max(16, int(w * zoom)), max(16, int(h * zoom))
    m = np.vstack([turn, [0, 0, 1]])
    m = np.array([[zoom, 0, -x * zoom], [0, zoom, -y * zoom], [0, 0, 1]]) @ m
    flags = cv2.INTER_AREA if zoom < 1 else cv2.INTER_CUBIC
    img = cv2.warpAffine(image, m[:2], (out_w, out_h), flags=flags, borderMode=cv2.BORDER_REFLECT)
    tgt = cv2.warpAffine(target, m[:2], (out_w, out_h), flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                         borderValue=tiles.IGNORE)
    if rng.random() < 0.5:
        img, tgt = img[:, ::-1], tgt[:, ::-1]
    # the window: anywhere on the crop, the crop's edges repeated past it (as the product's tile)
    wx0 = int(rng.uniform(min(0, out_w - size), max(0, out_w - size) + 1))
    wy0 = int(rng.uniform(min(0, out_h - size), max(0, out_h - size) + 1))
    rx0, ry0, rx1, ry1 = max(wx0, 0), max(wy0, 0), min(wx0 + size, out_w), min(wy0 + size, out_h)
    img, tgt = img[ry0:ry1, rx0:rx1], tgt[ry0:ry1, rx0:rx1]
    pads = (ry0 - wy0, wy0 + size - ry1, rx0 - wx0, wx0 + size - rx1)
    x = cv2.copyMakeBorder(np.ascontiguousarray(img), *pads, cv2.BORDER_REPLICATE)
    y = cv2.copyMakeBorder(np.ascontiguousarray(tgt), *pads, cv2.BORDER_CONSTANT, value=tiles.IGNORE)
    return x.astype(np.float32) / 255.0, y
