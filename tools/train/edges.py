"""How closely the product's mask edges follow the photo: `--edges photo` beside `--edges smooth`.

    python3 -m tools.train.edges canada --lumadermix BIN [--every N] [--sizes photo,24mp]
        the studio close-ups with hand-placed face outlines (../shared/data/closeups/canada, a
        check only, never trained on): face-skin IoU, and the share of the mask's boundary
        pixels within 3 px of the labelled outline (and of the outline within 3 px of the
        mask's boundary), at the photo's size and enlarged to 24 megapixels
    python3 -m tools.train.edges ccp --lumadermix BIN [--every N]
        CCP validation photos: any-skin IoU of the All Skin mask
    python3 -m tools.train.edges crops --lumadermix BIN PHOTO:X,Y:TITLE ... [--dest DIR]
        100 % crops of photos enlarged to 24 megapixels around (X, Y) of the photo: the All
        Skin mask with smooth edges beside the one with photo edges (PNG, docs/ by default)

Results go to out/eval/edges_canada.json and out/eval/edges_ccp.json.
"""
import argparse
import os

import cv2
import numpy as np

from . import common

CANADA = os.path.join(common.REPO, "..", "shared", "data", "closeups", "canada")
MODES = ("smooth", "photo")
MEGAPIXELS_24 = 24e6


def read_tem(path):
    """Points (N × 2) and lines (lists of point indices) of a hand-placed template."""
    with open(path) as f:
        words = f.read().split()
    n = int(words[0])
    points = np.array(words[1:1 + 2 * n], np.float64).reshape(n, 2)
    at = 1 + 2 * n
    lines = []
    for _ in range(int(words[at])):
        count = int(words[at + 2])
        lines.append([int(w) for w in words[at + 3:at + 3 + count]])
        at += 2 + count
    return points, lines


def face_label(tem, shape, scale=1.0):
    """Face skin (1) and other (0): the outline along the hairline (28), the face's right side
    (25), the jaw and chin (43, 42, 41 backwards) and its left side (24 backwards), less the
    eyes, brows and lips."""
    points, lines = read_tem(tem)
    pts = lambda idx: points[idx] * scale

    def ring(*parts):
        return np.concatenate([pts(lines[i][::d]) for i, d in parts])

    outline = ring((28, 1), (25, 1), (43, -1), (42, -1), (41, -1), (24, -1))
    label = np.zeros(shape[:2], np.uint8)
    shift = 4  # sub-pixel vertices
    draw = lambda poly, value: cv2.fillPoly(label, [np.round(poly * (1 << shift)).astype(np.int32)], value,
                                            lineType=cv2.LINE_8, shift=shift)
    draw(outline, 1)
    for first, second in ((4, 6), (5, 7), (16, 18), (17, 19), (20, 23)):
        draw(ring((first, 1), (second, -1)), 0)
    return label


def boundary(mask):
    return mask & ~cv2.erode(mask.astype(np.uint8), np.ones((3, 3), np.uint8)).astype(bool)


def near(source, target, pixels=3.0):
    """Share of source's boundary pixels within `pixels` of target's boundary, and their count."""
    b_source, b_target = boundary(source), boundary(target)
    distance = cv2.distanceTransform((~b_target).astype(np.uint8), cv2.DIST_L2, 5)
    return int((distance[b_source] <= pixels).sum()), int(b_source.sum())


def masks(lumadermix, inputs, skin, mode):
    return common.product_masks(lumadermix, inputs, skin, extra=["--edges", mode])


def canada_inputs(size, every):
    """{name: photo path}, {name: label} at the photo's size or at 24 megapixels (bicubic)."""
    names = sorted(f[:-4] for f in os.listdir(CANADA) if f.endswith(".tem"))[::every]
    folder = os.path.join(common.OUT, "canada_" + size)
    os.makedirs(folder, exist_ok=True)
    photos, labels = {}, {}
    for name in names:
        bgr = cv2.imread(os.path.join(CANADA, name + ".jpg"))
        scale = 1.0 if size == "photo" else (MEGAPIXELS_24 / (bgr.shape[0] * bgr.shape[1])) ** 0.5
        path = os.path.join(folder, name + ".png")
        if scale != 1.0:
            bgr = cv2.resize(bgr, (round(bgr.shape[1] * scale), round(bgr.shape[0] * scale)),
                             interpolation=cv2.INTER_CUBIC)
        if not os.path.exists(path):
            cv2.imwrite(path, bgr, [cv2.IMWRITE_PNG_COMPRESSION, 1])
        photos[name] = path
        labels[name] = face_label(os.path.join(CANADA, name + ".tem"), bgr.shape, scale)
    return photos, labels


def evaluate_canada(lumadermix, every, sizes):
    result = {}
    for size in sizes:
        photos, labels = canada_inputs(size, every)
        row = {"photos": len(photos)}
        for mode in MODES:
            got = masks(lumadermix, photos, "face", mode)
            inter = union = hits = count = back = back_count = 0
            for name, truth in labels.items():
                pred, t = got[name] >= 128, truth == 1
                inter += int((pred & t).sum())
                union += int((pred | t).sum())
                h, c = near(pred, t)
                hits, count = hits + h, count + c
                h, c = near(t, pred)
                back, back_count = back + h, back_count + c
            row[mode] = {"face IoU": round(inter / max(1, union), 4),
                         "mask boundary within 3 px of the outline": round(hits / max(1, count), 4),
                         "outline within 3 px of the mask boundary": round(back / max(1, back_count), 4)}
        result[size] = row
    common.report(result, "edges_canada")


def evaluate_ccp(lumadermix, every):
    ids = [p for p in common.labelled_ids() if common.is_validation(p)][::every]
    photos = {p: common.photo_path(p) for p in ids}
    truth = {p: cv2.imread(common.label_path(p), cv2.IMREAD_UNCHANGED) == common.SKIN_LABEL for p in ids}
    result = {"photos": len(ids)}
    for mode in MODES:
        got = masks(lumadermix, photos, "all", mode)
        inter = sum(int(((got[p] >= 128) & truth[p]).sum()) for p in ids)
        union = sum(int(((got[p] >= 128) | truth[p]).sum()) for p in ids)
        result[mode] = {"any-skin IoU": round(inter / max(1, union), 4)}
    common.report(result, "edges_ccp")


def enlarged_to_24mp(path):
    """The photo enlarged (bicubic) to 24 megapixels as a PNG under out/edges_24mp, and its scale."""
    bgr = cv2.imread(path)
    scale = (MEGAPIXELS_24 / (bgr.shape[0] * bgr.shape[1])) ** 0.5
    folder = os.path.join(common.OUT, "edges_24mp")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, os.path.splitext(os.path.basename(path))[0] + ".png")
    if not os.path.exists(out):
        big = cv2.resize(bgr, (round(bgr.shape[1] * scale), round(bgr.shape[0] * scale)), interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(out, big, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    return out, scale


def crops(lumadermix, places, dest, size=(480, 360)):
    """Each place PHOTO:X,Y:TITLE (PHOTO a path, X, Y the crop's centre in the photo's own
    pixels): the photo enlarged to 24 megapixels, a crop of it at 100 %, the smooth and the
    photo-edge mask side by side (outside the mask tinted red, its edge drawn yellow), PNG."""
    photos, scales = {}, {}
    for place in places:
        path = place.split(":")[0]
        key = os.path.splitext(os.path.basename(path))[0]
        photos[key], scales[key] = enlarged_to_24mp(path)
    got = {mode: masks(lumadermix, photos, "all", mode) for mode in MODES}
    os.makedirs(dest, exist_ok=True)
    w, h = size
    for place in places:
        path, centre, title = place.split(":")
        path = os.path.splitext(os.path.basename(path))[0]
        cx, cy = (round(float(v) * scales[path]) for v in centre.split(","))
        x, y = max(cx - w // 2, 0), max(cy - h // 2, 0)
        bgr = cv2.imread(photos[path])[y:y + h, x:x + w]
        panels = []
        for mode in MODES:
            kept = got[mode][path][y:y + h, x:x + w] >= 128
            tint = np.zeros_like(bgr)
            tint[..., 2] = 255
            panel = np.where(kept[..., None], bgr, (0.55 * bgr + 0.45 * tint).astype(np.uint8))
            panel[boundary(kept)] = (0, 255, 255)
            cv2.putText(panel, f"--edges {mode}", (8, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
            panels.append(panel)
        cv2.imwrite(os.path.join(dest, f"edges-{title}.png"), np.hstack(panels))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=("canada", "ccp", "crops"))
    ap.add_argument("places", nargs="*")
    ap.add_argument("--lumadermix", required=True)
    ap.add_argument("--every", type=int, default=1)
    ap.add_argument("--sizes", default="photo,24mp")
    ap.add_argument("--dest", default=os.path.join(common.REPO, "docs"))
    args = ap.parse_intermixed_args()
    if args.what == "canada":
        evaluate_canada(args.lumadermix, args.every, args.sizes.split(","))
    elif args.what == "ccp":
        evaluate_ccp(args.lumadermix, args.every)
    else:
        crops(args.lumadermix, args.places, args.dest)


if __name__ == "__main__":
    main()
