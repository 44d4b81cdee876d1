"""Where the product loses its any-skin IoU on the CCP validation photos: the "All Skin"
mask's error pixels split into kinds, what forgiving each kind gives, and one picture per
kind.

    python3 -m tools.train.ccp_errors --lumadermix BIN [--masks FILE.npz] [--name NAME] [--pictures]

The product masks every labelled validation photo end to end (`lumadermix mask --skin all
--sensitivity 100 --scale auto`, byte >= 128); the truth is the 3-class target's face and
body skin. Each error pixel takes the first kind that fits it:

- marked (not skin in the labels):
  no skin labelled (a photo whose labels hold no skin at all), edge (within 2 px of the
  labelled skin's edge), away from the person (unlabelled pixels more than 12 px from the
  labelled person: other people, whose skin CCP leaves unlabelled, and the street),
  legwear (tights, stockings, socks, leggings: sheer ones are labelled skin on some
  photos, not on others), skin-coloured clothing (garment pixels inside the YCbCr skin
  box), other clothing, hair, accessories and bags, background next to the person;
- missed (skin in the labels):
  thin parts (skin narrower than about 7 px: fingers, wrists, thin arms seen from the
  side; first, since all of a thin part lies near an edge), edge, face (inside the
  teacher's face outline raised to the hair), dark skin (luminance under 0.6 of the photo's median skin),
  other.

"Forgiven" is the pooled IoU when the pixels of that kind alone are counted right.
"""
import argparse
import os

import cv2
import numpy as np

from . import common
from . import prepare

HAIR = 19
LEGWEAR = (27, 44, 45, 53)  # leggings, socks, stockings, tights
ACCESSORIES = (1, 2, 3, 9, 15, 17, 18, 20, 29, 33, 34, 37, 47, 52, 56, 57)
MARKED = ("no skin labelled", "edge", "away from the person", "legwear", "skin-coloured clothing",
          "other clothing", "hair", "accessories and bags", "background next to the person")
MISSED = ("thin parts", "edge", "face", "dark skin", "other")
# Kinds where the labels, not the mask, are mostly at fault (looked at on the photos with the most).
LABEL_GAPS = ["no skin labelled", "away from the person", "legwear"]


def away_from_person(label, gap=12):
    """Unlabelled pixels more than `gap` px from the labelled person: the street, and the
    people behind the main one, whom CCP leaves unlabelled (the face teacher mostly finds
    only the main face, so it cannot tell them apart)."""
    d = cv2.distanceTransform((label == 0).astype(np.uint8), cv2.DIST_L2, 5)
    return d > gap


def load(pid):
    """(RGB photo, CCP label map, any-skin truth) of one validation photo."""
    label = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
    target = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
    truth = (target == common.FACE_SKIN) | (target == common.BODY_SKIN)
    return common.load_rgb(common.photo_path(pid)), label, truth


def error_kinds(rgb, label, truth, pred, faces):
    """{("marked" | "missed", kind): pixel mask}; the kinds of one side do not overlap."""
    d_in = cv2.distanceTransform(truth.astype(np.uint8), cv2.DIST_L2, 5)
    d_out = cv2.distanceTransform((~truth).astype(np.uint8), cv2.DIST_L2, 5)
    edge = np.where(truth, d_in, d_out) <= 2.0
    fp, fn = pred & ~truth, truth & ~pred
    lum = rgb @ np.array([0.299, 0.587, 0.114], np.float32)
    median = np.median(lum[truth]) if truth.any() else 1.0
    _, face, _ = prepare.face_regions(label.shape, faces)
    wide = cv2.morphologyEx(truth.astype(np.uint8), cv2.MORPH_OPEN,
                            cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (7, 7))).astype(bool)
    garment = ~np.isin(label, (0, HAIR, common.SKIN_LABEL) + LEGWEAR + ACCESSORIES)
    marked = {
        "no skin labelled": np.full(label.shape, not truth.any()),
        "edge": edge,
        "away from the person": away_from_person(label),
        "legwear": np.isin(label, LEGWEAR),
        "skin-coloured clothing": garment & common.ycbcr_skin(rgb),
        "other clothing": garment,
        "hair": label == HAIR,
        "accessories and bags": np.isin(label, ACCESSORIES),
        "background next to the person": np.ones(label.shape, bool),
    }
    missed = {"thin parts": ~wide, "edge": edge, "face": face, "dark skin": lum < 0.6 * median,
              "other": np.ones(label.shape, bool)}
    out = {}
    for side, kinds, errors in (("marked", marked, fp), ("missed", missed, fn)):
        left = errors.copy()
        for k, sel in kinds.items():
            out[(side, k)] = left & sel
            left &= ~sel
    return out


def picture(rgb, truth, pred, kind_mask, height=400):
    """Photo | errors (green found, red marked, blue missed) with the kind's pixels outlined
    in yellow."""
    bgr = cv2.cvtColor((rgb * 255).astype(np.uint8), cv2.COLOR_RGB2BGR)
    view = common.error_overlay(bgr, pred, truth)
    grown = cv2.dilate(kind_mask.astype(np.uint8), np.ones((5, 5), np.uint8))
    ring = cv2.morphologyEx(grown, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)).astype(bool)
    view[ring] = (0, 230, 255)
    row = np.hstack([bgr, view])
    return cv2.resize(row, None, fx=height / row.shape[0], fy=height / row.shape[0], interpolation=cv2.INTER_AREA)


def analyse(masks, faces):
    counts, most = {}, {}
    inter = union = 0
    for pid, mask in sorted(masks.items()):
        rgb, label, truth = load(pid)
        pred = mask >= 128
        inter += int((pred & truth).sum())
        union += int((pred | truth).sum())
        for key, sel in error_kinds(rgb, label, truth, pred, faces.get(pid, [])).items():
            n = int(sel.sum())
            counts[key] = counts.get(key, 0) + n
            most[key] = sorted(most.get(key, []) + [(n, pid)], reverse=True)[:3]
    errors = union - inter

    def forgiven(keys):
        """IoU with the error pixels of these (side, kind) keys counted right: missed ones
        found, marked ones left out."""
        found = sum(counts[key] for key in keys if key[0] == "missed")
        unmarked = sum(counts[key] for key in keys if key[0] == "marked")
        return round((inter + found) / (union - unmarked), 4)

    def both_sides(kinds):
        return [key for key in counts if key[1] in kinds]

    res = {"photos": len(masks), "IoU": round(inter / union, 4), "error pixels": errors,
           "marked share": round(sum(v for (s, _), v in counts.items() if s == "marked") / errors, 4)}
    for side, kinds in (("marked", MARKED), ("missed", MISSED)):
        res[side] = {k: {"share": round(counts[(side, k)] / errors, 4), "forgiven IoU": forgiven([(side, k)]),
                         "most on photos": [pid for n, pid in most[(side, k)] if n]}
                     for k in kinds}
    res["forgiven together"] = {"edge": forgiven(both_sides(["edge"])),
                                "the labels' gaps (" + ", ".join(LABEL_GAPS) + ")": forgiven(both_sides(LABEL_GAPS)),
                                "the labels' gaps and the edge": forgiven(both_sides(LABEL_GAPS + ["edge"]))}
    return res


def pictures(res, masks, faces, dest):
    """One picture per kind that holds at least 2 % of the errors: the photo where it is
    largest, or the next one when that photo shows an earlier kind already."""
    os.makedirs(dest, exist_ok=True)
    for old in os.listdir(dest):
        if old.startswith("ccp_"):
            os.remove(os.path.join(dest, old))
    written, shown = [], set()
    for side in ("marked", "missed"):
        for kind, r in res[side].items():
            fresh = [p for p in r["most on photos"] if p not in shown]
            if r["share"] < 0.02 or kind == "edge" or not fresh:
                continue
            pid = fresh[0]
            shown.add(pid)
            rgb, label, truth = load(pid)
            pred = masks[pid] >= 128
            sel = error_kinds(rgb, label, truth, pred, faces.get(pid, []))[(side, kind)]
            name = f"ccp_{side}_{kind.replace(' ', '_').replace('-', '_')}_{pid}.jpg"
            cv2.imwrite(os.path.join(dest, name), picture(rgb, truth, pred, sel), [cv2.IMWRITE_JPEG_QUALITY, 85])
            written.append(name)
    return written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    ap.add_argument("--masks", default="", help="file to keep (or reuse) the product's masks in (.npz)")
    ap.add_argument("--name", default="ccp_errors")
    ap.add_argument("--pictures", action="store_true", help="also draw docs/errors/ccp_*.jpg")
    args = ap.parse_args()
    ids = [p for p in common.labelled_ids() if common.is_validation(p)]
    if args.masks and os.path.exists(args.masks):
        masks = dict(np.load(args.masks))
    else:
        masks = common.product_masks(args.lumadermix, {p: common.photo_path(p) for p in ids})
        if args.masks:
            np.savez_compressed(args.masks, **masks)
    faces = common.load_faces()
    res = analyse(masks, faces)
    if args.pictures:
        res["pictures"] = pictures(res, masks, faces, os.path.join(common.REPO, "docs", "errors"))
    common.report(res, args.name)


if __name__ == "__main__":
    main()
