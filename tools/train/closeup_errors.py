"""Where the close-up check loses its IoU: the product's face mask split into error kinds,
and the ceiling the enlarged labels leave to a perfect mask.

    python3 -m tools.train.closeup_errors [--style S] [--every N] [--masks DIR] --lumadermix BIN [--name NAME]
    python3 -m tools.train.closeup_errors --label-edges NNNN...     docs/errors/closeup_label_edges.jpg

Each portrait of `closeup.py` is rebuilt as a frame of its CCP photo (same seed, same
zoom), so every close-up pixel knows its CCP label, the teacher's face outline and
feature holes, and how far it lies from the label's edge in CCP pixels (the labels are
CCP superpixels enlarged 3-18 times by nearest neighbour: one CCP pixel is `zoom` close-up
pixels).

Error kinds (pixel counts pooled over the portraits, shares of all errors):
- band: within 1 CCP pixel of the label's edge (the label's own resolution), further
  split into the part inside 0.5 CCP pixel;
- missed inside: face skin missed further in; split into face skin the product calls
  body skin (its "All Skin" mask has it: the face/body split), dark or bright skin
  (luminance under 0.7 or over 1.25 times the portrait's median face skin) and the rest;
- marked, by what CCP and the teacher say the pixel is: features (skin in the eye, brow
  and lip holes), body skin (neck, ears, shoulders), hair over the face (fringe, beard:
  hair inside the face outline), hair, glasses, clothing and accessories, background.

Ceilings: the IoU against the label of (a) the label warped smoothly (bilinear, 0.5)
instead of by nearest neighbour, (b) the label reduced by the product's factor k and
enlarged back (what a perfect network at network scale gives), (c) the label grown or
shrunk by 0.5 and 1 CCP pixel (a mask that follows the true skin edge where the
superpixel label is off by that much).
"""
import argparse
import os

import cv2
import numpy as np

from . import closeup
from . import common
from . import prepare
from . import tiles

HAIR, GLASSES, SUNGLASSES, NULL = 19, 17, 47, 0
KINDS_FP = ("features", "body skin", "hair over face", "hair", "glasses", "clothing", "background")


def frames(style):
    """Per portrait: name, zoom, affine map, CCP label, face region (the outline raised to the
    hair), holes, face-skin target (CCP resolution)."""
    faces = common.load_faces()
    for n, pid, (x, y, w, h) in closeup.portraits():
        rng = np.random.default_rng(int(pid))
        out_h = closeup.HEIGHTS[n % len(closeup.HEIGHTS)]
        out_w = int(out_h * 0.8)
        zoom = out_h * rng.uniform(0.55, 0.9) / h
        cx, cy = x + w / 2, y + h / 2
        m = np.array([[1 / zoom, 0, cx - 0.5 * out_w / zoom], [0, 1 / zoom, cy - 0.38 * out_h / zoom]])
        label = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
        _, region, holes = prepare.face_regions(label.shape, faces.get(pid, []))
        target = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
        yield pid, zoom, m, (out_w, out_h), label, region, holes, target == common.FACE_SKIN


def warp(a, m, size, interp=cv2.INTER_NEAREST, border=0):
    return cv2.warpAffine(a, m, size, flags=cv2.WARP_INVERSE_MAP | interp,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=border)


def iou_counts(p, t, valid):
    p, t = p & valid, t & valid
    return int((p & t).sum()), int((p | t).sum())


def disk(r):
    r = max(1, int(round(r)))
    return cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))


def analyse(style, face_masks, all_masks):
    src = closeup.folder(style)
    counts = {}
    pools = {}

    def add(key, v):
        counts[key] = counts.get(key, 0) + int(v)

    def pool(key, iu):
        p = pools.setdefault(key, [0, 0])
        p[0] += iu[0]
        p[1] += iu[1]

    for pid, zoom, m, size, label, region, holes, face_ccp in frames(style):
        if pid not in face_masks:
            continue
        truth = cv2.imread(os.path.join(src, pid + "_face.png"), cv2.IMREAD_UNCHANGED)
        valid = truth != 255
        t = (truth == 1) & valid
        pred = (face_masks[pid] >= 128) & valid
        any_skin = all_masks[pid] >= 128 if all_masks else None
        lab = warp(label, m, size, border=NULL)
        out = warp(region.astype(np.uint8), m, size).astype(bool)
        hol = warp(holes.astype(np.uint8), m, size).astype(bool)
        # Distance to the label's edge, in CCP pixels.
        d_in = cv2.distanceTransform(t.astype(np.uint8), cv2.DIST_L2, 5)
        d_out = cv2.distanceTransform((~t).astype(np.uint8), cv2.DIST_L2, 5)
        dist = np.where(t, d_in, d_out) / zoom
        fn, fp = t & ~pred, pred & ~t & valid
        add("true positive", (t & pred).sum())
        add("missed", fn.sum())
        add("marked", fp.sum())
        band1, band05 = dist <= 1.0, dist <= 0.5
        add("missed, band <= 0.5 CCP px", (fn & band05).sum())
        add("missed, band <= 1 CCP px", (fn & band1).sum())
        add("marked, band <= 0.5 CCP px", (fp & band05).sum())
        add("marked, band <= 1 CCP px", (fp & band1).sum())
        inner = fn & ~band1
        rgb = cv2.imread(os.path.join(src, pid + ".png")).astype(np.float32)
        lum = rgb @ np.array([0.114, 0.587, 0.299], np.float32)
        med = np.median(lum[t]) if t.any() else 1.0
        body = inner & any_skin if any_skin is not None else np.zeros_like(inner)
        dark = inner & ~body & (lum < 0.7 * med)
        bright = inner & ~body & (lum > 1.25 * med)
        add("missed inside, called body skin", body.sum())
        add("missed inside, dark skin", dark.sum())
        add("missed inside, bright skin", bright.sum())
        add("missed inside, other", (inner & ~body & ~dark & ~bright).sum())
        far = fp & ~band1
        skin = lab == common.SKIN_LABEL
        kinds = {"features": skin & hol, "body skin": skin & ~hol & ~out,
                 "hair over face": (lab == HAIR) & out, "hair": (lab == HAIR) & ~out,
                 "glasses": (lab == GLASSES) | (lab == SUNGLASSES), "background": lab == NULL}
        kinds["clothing"] = ~np.isin(lab, (NULL, common.SKIN_LABEL, HAIR, GLASSES, SUNGLASSES))
        for k in KINDS_FP:  # the kinds do not overlap
            add(f"marked, {k}", (kinds[k] & far).sum())
            add(f"marked, {k}, band incl.", (kinds[k] & fp).sum())
        # Ceilings.
        smooth = warp(face_ccp.astype(np.float32), m, size, cv2.INTER_LINEAR) >= 0.5
        pool("ceiling: label warped smoothly", iou_counts(smooth, t, valid))
        k = tiles.network_factor(size[0], size[1], 1)
        small = cv2.resize(t.astype(np.float32), (size[0] // k, size[1] // k), interpolation=cv2.INTER_AREA)
        back = cv2.resize(small, size, interpolation=cv2.INTER_LINEAR) >= 0.5
        pool("ceiling: label at network scale (/k, back)", iou_counts(back, t, valid))
        for r in (0.5, 1.0):
            t8 = t.astype(np.uint8)
            pool(f"ceiling: label grown {r} CCP px", iou_counts(cv2.dilate(t8, disk(r * zoom)).astype(bool), t, valid))
            pool(f"ceiling: label shrunk {r} CCP px", iou_counts(cv2.erode(t8, disk(r * zoom)).astype(bool), t, valid))
        pool("product face", iou_counts(pred, t, valid))
        pool("product face, band <= 1 CCP px forgiven", iou_counts(pred | (fn & band1), t & ~(fp & band1), valid))
        pool("product face, band <= 0.5 CCP px forgiven", iou_counts(pred | (fn & band05), t & ~(fp & band05), valid))
        pool("product face, face/body split forgiven", iou_counts(pred | body, t, valid))
        pool("product face, only the errors within 1 CCP px left",
             iou_counts((pred & ~(fp & ~band1)) | (fn & ~band1), t, valid))
        add("zoom x100 sum", zoom * 100)
        add("portraits", 1)
    errors = counts["missed"] + counts["marked"]
    res = {"style": style, "portraits": counts["portraits"], "mean zoom": round(counts["zoom x100 sum"] / 100 / counts["portraits"], 2),
           "IoU": {k: round(i / max(1, u), 4) for k, (i, u) in pools.items()},
           "error pixels": errors,
           "share of error pixels": {k: round(v / errors, 4) for k, v in counts.items()
                                     if k.startswith(("missed", "marked"))}}
    return res


def label_edges(names, dest):
    """The label's edge drawn on a few portraits' faces (yellow), 400 px high each: the
    enlarged superpixel label beside the skin it stands for."""
    src = closeup.folder("plain")
    rows = []
    for n in names:
        bgr = cv2.imread(os.path.join(src, n + ".png"))
        t = cv2.imread(os.path.join(src, n + "_face.png"), cv2.IMREAD_UNCHANGED) == 1
        edge = cv2.morphologyEx(t.astype(np.uint8), cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)).astype(bool)
        view = bgr.copy()
        view[edge] = (0, 255, 255)
        ys, xs = np.nonzero(t)
        y0, y1 = max(0, ys.min() - 20), ys.max() + 20
        x0, x1 = max(0, xs.min() - 20), xs.max() + 20
        row = np.hstack([bgr[y0:y1, x0:x1], view[y0:y1, x0:x1]])
        rows.append(cv2.resize(row, None, fx=400 / row.shape[0], fy=400 / row.shape[0], interpolation=cv2.INTER_AREA))
    w = max(r.shape[1] for r in rows)
    rows = [cv2.copyMakeBorder(r, 0, 0, 0, w - r.shape[1], cv2.BORDER_CONSTANT) for r in rows]
    cv2.imwrite(dest, np.vstack(rows), [cv2.IMWRITE_JPEG_QUALITY, 85])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--style", choices=closeup.STYLES, default="studio")
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    ap.add_argument("--masks", default="", help="folder to keep (or reuse) the product's masks in")
    ap.add_argument("--name", default="closeup_errors")
    ap.add_argument("--every", type=int, default=1, help="every n-th portrait only (a cheap look while training runs)")
    ap.add_argument("--label-edges", nargs="*", default=[],
                    help="only draw docs/errors/closeup_label_edges.jpg for these portraits")
    args = ap.parse_args()
    if args.label_edges:
        label_edges(args.label_edges, os.path.join(common.REPO, "docs", "errors", "closeup_label_edges.jpg"))
        return
    src = closeup.folder(args.style)
    names = sorted(f[:-4] for f in os.listdir(src) if f.endswith(".png") and "_" not in f)[::args.every]
    masks = {}
    for skin in ("face", "all"):
        subset = f"_every{args.every}" if args.every > 1 else ""  # a cache holds one subset's masks
        cache = os.path.join(args.masks, f"{args.style}_{skin}{subset}.npz") if args.masks else ""
        if cache and os.path.exists(cache):
            masks[skin] = dict(np.load(cache))
            continue
        masks[skin] = closeup.product_masks(args.lumadermix, src, names, skin)
        if cache:
            os.makedirs(args.masks, exist_ok=True)
            np.savez_compressed(cache, **masks[skin])
    res = analyse(args.style, masks["face"], masks["all"])
    common.report(res, args.name)


if __name__ == "__main__":
    main()
