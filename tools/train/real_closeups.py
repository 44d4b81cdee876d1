"""Checks on real close-up portraits, end to end through the product.

    python3 -m tools.train.real_closeups canada                    out/real/canada/NAME.png + NAME_face.png: the studio
                                               close-ups with face skin drawn from their hand-placed
                                               outlines (.tem), eyes, brows and lips cut out
    python3 -m tools.train.real_closeups crops SRC                 out/real/SRC_crops/: tight crops cut from a labelled
                                               set (forehead to chin, half a face, a cheek), each
                                               turned by up to 30 degrees, labels cut alike
    python3 -m tools.train.real_closeups eval SRC --lumadermix BIN [--skin all] [--dark N,N...] [--facesize-program BIN]
                                               face-skin IoU of `lumadermix mask --skin face` on
                                               out/real/SRC (pooled, mean, worst; the --dark photos
                                               apart), or any skin with --skin all (NAME_skin.png);
                                               with --facesize-program the share classed close-up;
                                               --pictures N: error pictures of the N worst

SRC names a folder under out/real/ (`canada`, `canada_crops`, ...) or is a path. Labels are
coded as closeup.py's: 1 face skin, 0 other, 255 not counted.

`canada` is a check only: nothing here feeds a training run.
"""
import argparse
import os

import cv2
import numpy as np

from . import closeup
from . import common
from . import facesize_data as fd

CANADA = os.path.join(common.REPO, "..", "shared", "data", "closeups", "canada")
REAL = os.path.join(common.OUT, "real")
ERRORS = os.path.join(common.REPO, "docs", "errors")

# Lines of a .tem template: the face outline in walking order (True: walked backwards), and
# the holes (a hole is its first line followed by its second reversed).
FACE_RING = ((28, False), (25, False), (43, True), (42, True), (41, True), (24, True))
HOLES = ((4, 6), (5, 7), (16, 18), (17, 19), (20, 23))


def read_tem(path):
    """(points: N x 2 float, lines: list of point-index lists) of a .tem template."""
    with open(path) as f:
        rows = [r.strip() for r in f if r.strip()]
    n = int(rows[0])
    points = np.array([[float(v) for v in r.split()] for r in rows[1:1 + n]], np.float64)
    count = int(rows[1 + n])
    lines, at = [], 2 + n
    for _ in range(count):
        lines.append([int(v) for v in rows[at + 2].split()])
        at += 3
    return points, lines


def tem_face_label(points, lines, shape):
    """uint8 label: 1 inside the face outline less eyes, brows and lips, 0 elsewhere."""
    ring = []
    for line, backwards in FACE_RING:
        ring += lines[line][::-1] if backwards else lines[line]
    label = np.zeros(shape[:2], np.uint8)
    cv2.fillPoly(label, [np.round(points[ring] * 8).astype(np.int32)], 1, cv2.LINE_8, shift=3)
    for a, b in HOLES:
        hole = lines[a] + lines[b][::-1]
        cv2.fillPoly(label, [np.round(points[hole] * 8).astype(np.int32)], 0, cv2.LINE_8, shift=3)
    return label


def build_canada(dest):
    os.makedirs(dest, exist_ok=True)
    names = sorted(f[:-4] for f in os.listdir(CANADA) if f.endswith(".tem"))
    for name in names:
        bgr = cv2.imread(os.path.join(CANADA, name + ".jpg"))
        points, lines = read_tem(os.path.join(CANADA, name + ".tem"))
        cv2.imwrite(os.path.join(dest, name + ".png"), bgr)
        cv2.imwrite(os.path.join(dest, name + "_face.png"), tem_face_label(points, lines, bgr.shape))
    print(f"{len(names)} labelled studio close-ups in {dest}")


CROP_KINDS = ("chin", "half", "cheek")


def crop_box(kind, box, rng):
    """(x0, y0, w, h) of a tight crop in the turned photo; box = (x0, y0, x1, y1) of the face."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    if kind == "chin":  # forehead to chin, the face filling the frame
        top, bottom = y0 + rng.uniform(0.0, 0.12) * h, y1 + rng.uniform(-0.02, 0.05) * h
        side = (bottom - top) * rng.uniform(0.8, 1.0)
        cx = (x0 + x1) / 2 + rng.uniform(-0.05, 0.05) * w
        return cx - side / 2, top, side, bottom - top
    if kind == "half":  # one half of the face, from the nose out
        left = rng.random() < 0.5
        cw, ch = w * rng.uniform(0.55, 0.7), h * rng.uniform(0.8, 1.0)
        cx0 = x0 - 0.05 * w if left else x1 + 0.05 * w - cw
        return cx0, y0 + rng.uniform(0.05, 0.15) * h, cw, ch
    side = h * rng.uniform(0.35, 0.5)  # a cheek: below the eye, beside the nose
    left = rng.random() < 0.5
    cx = x0 + (0.3 if left else 0.7) * w + rng.uniform(-0.05, 0.05) * w
    cy = y0 + 0.62 * h + rng.uniform(-0.05, 0.05) * h
    return cx - side / 2, cy - side / 2, side, side


def build_crops(src, dest, seed=39):
    """Three tight crops of every labelled photo of src, each of the photo turned about the
    face's centre by up to 30 degrees; the label is turned and cut alike (255 outside the photo)."""
    os.makedirs(dest, exist_ok=True)
    photos = closeup.photos_with_labels(src)
    count = 0
    for name, path in photos.items():
        bgr = cv2.imread(path)
        truth = closeup.read_label(src, name, bgr.shape)
        rng = np.random.default_rng([seed, sum(map(ord, name))])
        face = (truth == 1).astype(np.uint8)
        filled = cv2.morphologyEx(face, cv2.MORPH_CLOSE, np.ones((41, 41), np.uint8))
        ys, xs = np.nonzero(filled)
        if len(xs) == 0:
            continue
        centre = (float(xs.mean()), float(ys.mean()))
        for kind in CROP_KINDS:
            angle = rng.uniform(-30, 30)
            turn = cv2.getRotationMatrix2D(centre, angle, 1.0)
            turned_face = cv2.warpAffine(filled, turn, bgr.shape[1::-1], flags=cv2.INTER_NEAREST)
            ys, xs = np.nonzero(turned_face)
            x, y, w, h = crop_box(kind, (xs.min(), ys.min(), xs.max(), ys.max()), rng)
            m = turn.copy()
            m[:, 2] -= (x, y)
            size = (int(round(w)), int(round(h)))
            photo = cv2.warpAffine(bgr, m, size, flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)
            label = cv2.warpAffine(truth, m, size, flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                                   borderValue=255)
            cv2.imwrite(os.path.join(dest, f"{name}_{kind}.png"), photo)
            cv2.imwrite(os.path.join(dest, f"{name}_{kind}_face.png"), label)
            count += 1
    print(f"{count} tight crops in {dest}")


def read_label(src, name, shape, skin):
    """The face-skin label (NAME_face.png) or, for skin "all", the any-skin one (NAME_skin.png)."""
    if skin == "face":
        return closeup.read_label(src, name, shape)
    truth = cv2.imread(os.path.join(src, name + "_skin.png"), cv2.IMREAD_UNCHANGED)
    if truth is None or truth.shape[:2] != shape[:2]:
        raise SystemExit(f"{name}_skin.png: missing, unreadable or not the size of its photo")
    return truth


def error_picture(path, bgr, pred, truth, name):
    """photo | the mask against the label (green found, red marked, blue missed), 360 px high."""
    row = np.hstack([bgr, common.error_overlay(bgr, pred, truth == 1, truth != 255)])
    row = cv2.resize(row, None, fx=360 / row.shape[0], fy=360 / row.shape[0], interpolation=cv2.INTER_AREA)
    cv2.imwrite(path, row, [cv2.IMWRITE_JPEG_QUALITY, 85])


def per_photo_ious(lumadermix, src, skin="face", pictures=0):
    """{name: (intersection, union of the product's mask with the label, mean luminance of the
    labelled face skin)}; skin "face" (`--skin face`) or "all". pictures: error pictures of the
    that many worst photos in docs/errors/real_SET_SKIN_NAME.jpg."""
    photos = closeup.photos_with_labels(src)
    masks = closeup.product_masks(lumadermix, src, list(photos), skin)
    res = {}
    for n, path in photos.items():
        bgr = cv2.imread(path)
        truth = read_label(src, n, bgr.shape, skin)
        valid, t = truth != 255, truth == 1
        p = (masks[n] >= 128) & valid
        union = int((p | t).sum())
        luma = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)[t]
        res[n] = (int((p & t).sum()), union, float(luma.mean()) if luma.size else float("nan"))
    worst = sorted(res, key=lambda n: res[n][0] / max(1, res[n][1]))[:pictures]
    for n in worst:
        bgr = cv2.imread(photos[n])
        error_picture(os.path.join(ERRORS, f"real_{os.path.basename(src.rstrip('/'))}_{skin}_{n}.jpg"), bgr,
                      masks[n] >= 128, read_label(src, n, bgr.shape, skin), n)
    return res


def summary(per_photo):
    """Pooled and mean IoU, the worst photo and the count below 0.75 of {name: (inter, union, luma)}."""
    if not per_photo:
        return {}
    ious = {n: i / max(1, u) for n, (i, u, _) in per_photo.items()}
    worst = min(ious, key=ious.get)
    return {"photos": len(ious),
            "pooled": round(sum(i for i, _, _ in per_photo.values()) / max(1, sum(u for _, u, _ in per_photo.values())), 4),
            "mean": round(float(np.mean(list(ious.values()))), 4),
            "worst": [worst, round(ious[worst], 3)], "below 0.75": sum(v < 0.75 for v in ious.values()),
            "below 0.60": sum(v < 0.60 for v in ious.values())}


def evaluate(src, lumadermix, facesize_program, facesize_cnn, dark, skin, pictures=0):
    from . import evaluate as ev
    per_photo = per_photo_ious(lumadermix, src, skin, pictures)
    what = "face skin" if skin == "face" else "any skin"
    res = {"set": os.path.basename(src.rstrip("/")), what: summary(per_photo)}
    if dark:
        res[f"{what}, dark-skinned"] = summary({n: v for n, v in per_photo.items() if n in dark})
        res[f"{what}, the others"] = summary({n: v for n, v in per_photo.items() if n not in dark})
    kinds = sorted({n.rsplit("_", 1)[1] for n in per_photo if "_" in n} & set(CROP_KINDS))
    for kind in kinds:
        res[f"{what}, {kind} crops"] = summary({n: v for n, v in per_photo.items() if n.endswith("_" + kind)})
    res["per photo"] = {n: round(i / max(1, u), 3) for n, (i, u, _) in sorted(per_photo.items())}
    if facesize_program:
        photos = closeup.photos_with_labels(src)
        values = ev.product_facesize(facesize_program, facesize_cnn,
                                     {n: cv2.cvtColor(cv2.imread(p), cv2.COLOR_BGR2RGB) for n, p in photos.items()})
        res["classed close-up"] = round(float(np.mean([fd.category(v) == fd.CLOSE_UP for v in values.values()])), 3)
        res["face size"] = {n: round(v, 3) for n, v in sorted(values.items())}
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("canada", "crops", "eval"))
    ap.add_argument("src", nargs="?", help="a labelled set: a folder under out/real/ or a path")
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    ap.add_argument("--facesize-program", default="", help="the `facesize` program: also the face-size class")
    ap.add_argument("--facesize", default=os.path.join(common.REPO, "resources", "files", "regression_facesize.cnn"))
    ap.add_argument("--dark", default="", help="photo names (comma list) reported apart as the dark-skinned ones")
    ap.add_argument("--skin", choices=("face", "all"), default="face",
                    help="face: `--skin face` against NAME_face.png; all: `--skin all` against NAME_skin.png")
    ap.add_argument("--pictures", type=int, default=0, help="error pictures of the N worst photos (docs/errors/)")
    ap.add_argument("--name", default="", help="result file out/eval/NAME.json (default real_SRC)")
    args = ap.parse_args()
    if args.what == "canada":
        build_canada(os.path.join(REAL, "canada"))
        return
    if not args.src:
        raise SystemExit("name a labelled set")
    src = args.src if os.path.isdir(args.src) else os.path.join(REAL, args.src)
    if args.what == "crops":
        build_crops(src, os.path.join(REAL, os.path.basename(src.rstrip("/")) + "_crops"))
        return
    res = evaluate(src, args.lumadermix, args.facesize_program, args.facesize, set(filter(None, args.dark.split(","))),
                   args.skin, args.pictures)
    common.report(res, args.name or f"real_{os.path.basename(src.rstrip('/'))}_{args.skin}")


if __name__ == "__main__":
    main()
