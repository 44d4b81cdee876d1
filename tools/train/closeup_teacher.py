"""Teacher labels for the real close-ups of ../shared/data/closeups/interfaces/ (no human labels).

    python3 -m tools.train.closeup_teacher labels [NNN ...]      labels/interfaces/NNN.png: 0 not skin, 1 face skin,
                                             2 body skin, 255 not counted (a band along every
                                             boundary); needs cache/faces_interfaces.jsonl
    python3 -m tools.train.closeup_teacher sheets                out/teacher_sheets/sheet_K.jpg: every label over its photo
    python3 -m tools.train.closeup_teacher holdout               out/real/holdout/: the held-out photos with NNN_face.png
                                             (as closeup.py reads them) and NNN_skin.png (any skin)

Face skin: the face mesh's outline, raised to the hairline (prepare.raised_outline), less
eyes, brows and lips, kept where the photo's own skin colour says skin. The colour model is a
Gaussian in YCbCr fitted to the mesh's cheeks and nose (below the eyes, above the mouth: no
beard, brows or lenses there), trimmed once; pixels within Mahalanobis d2 < SKIN_D2 of it are
skin. So beards, moustaches, glasses, sunglasses and hats inside the outline fall out, and the
forehead above the mesh is taken only where it is skin-coloured and joins the face.
Body skin: pixels close to the face's colour inside a person mask (GrabCut started from the
face and the column below it), outside the face and below the brows: neck, ears, hands, arms.
Pixels of the person that are nearly skin-coloured are not counted (hair, tan clothing), nor,
in black-and-white photos, anything outside the face that is as bright as it.
"""
import argparse
import json
import os

import cv2
import numpy as np

from . import common
from . import prepare

INTERFACES = os.path.join(common.REPO, "..", "shared", "data", "closeups", "interfaces")
FACES = os.path.join(common.CACHE, "faces_interfaces.jsonl")
LABELS = os.path.join(common.HERE, "labels", "interfaces")
HOLDOUT_LIST = os.path.join(common.HERE, "closeups_holdout.txt")
IGNORE = 255
SKIN_D2 = 11.3  # chi-square, 3 degrees of freedom, 99 %: face skin inside the outline
BODY_D2 = 4.0  # body skin outside the face: only colours close to the face's
UNSURE_D2 = 16.0  # outside the face, colours up to this far are not counted either way
FACE_UNSURE_D2 = 30.0  # inside the mesh's outline, the same
GREY_HAIR = 0.3  # below this share of the cheeks' chroma a pixel is grey or white hair, not skin
BAND = 3  # px at 1000 px: the ignore band on each side of a boundary


# Labels looked at on the contact sheets and left out of training (the file stays for the record).
DROPPED = {
    "003": "the face hidden behind a camera: the label is the hands",
    "014": "a second face found in the dark background, labelled face skin",
    "052": "body skin marked in the hair and the background",
    "064": "body skin marked on dark clothing, the face half in the dark",
}


def holdout():
    """The file names of the held-out photos (never trained on)."""
    with open(HOLDOUT_LIST) as f:
        return [line.split()[0] for line in f if line.strip() and not line.startswith("#")]


def load_faces():
    faces = {}
    with open(FACES) as f:
        for line in f:
            rec = json.loads(line)
            faces[rec["photo"]] = [x for x in rec["faces"] if x.get("score", 0) > 0.5 and x.get("silhouette")]
    return faces


def ycbcr(bgr):
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2YCrCb).astype(np.float32)


def fit_gaussian(samples):
    mean = samples.mean(0)
    cov = np.cov(samples.T) + np.eye(samples.shape[1]) * 4.0  # a floor: flat skin is not a point
    return mean, np.linalg.inv(cov)


def mahalanobis2(pixels, model):
    mean, inv = model
    d = pixels - mean
    return np.einsum("...i,ij,...j->...", d, inv, d)


def seed_region(shape, face):
    """The mesh's cheeks and nose: inside the outline, below the eyes, above the upper lip."""
    outline, _, holes = prepare.face_regions(shape, [face])
    eyes = np.concatenate([np.asarray(face[k]) for k in ("leftEye", "rightEye")])
    lips = np.asarray(face["lips"])
    top, bottom = eyes[:, 1].max(), lips[:, 1].min()
    bottom = top + 0.75 * (bottom - top)
    rows = np.arange(shape[0])[:, None]
    size = np.sqrt(outline.sum())
    grown = cv2.dilate(holes.astype(np.uint8), np.ones((3, 3), np.uint8), iterations=max(1, int(size * 0.02)))
    inner = cv2.erode(outline.astype(np.uint8), np.ones((3, 3), np.uint8), iterations=max(1, int(size * 0.05)))
    return inner.astype(bool) & ~grown.astype(bool) & (rows > top) & (rows < bottom)


def colour_model(img, seed):
    samples = img[seed]
    model = fit_gaussian(samples)
    kept = samples[mahalanobis2(samples, model) < SKIN_D2]
    return fit_gaussian(kept) if len(kept) > 50 else model


def tidy(mask, size):
    """Fills pores, highlights and specks smaller than about 1 % of the face's size."""
    k = max(3, int(size * 0.012) | 1)
    ker = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (k, k))
    mask = cv2.morphologyEx(mask.astype(np.uint8), cv2.MORPH_CLOSE, ker)
    return cv2.morphologyEx(mask, cv2.MORPH_OPEN, ker).astype(bool)


def joined(mask, core):
    """The parts of mask that touch core."""
    count, parts = cv2.connectedComponents(mask.astype(np.uint8), connectivity=4)
    keep = np.zeros(count, bool)
    keep[np.unique(parts[mask & core])] = True
    keep[0] = False
    return keep[parts]


def person_mask(bgr, faces, skin):
    """GrabCut person mask, started from the faces (foreground), the column below each face
    (probably foreground) and the photo's top corners beside the head (probably background)."""
    h, w = skin.shape
    f = 200 / max(h, w)
    small = cv2.resize(bgr, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
    sh, sw = small.shape[:2]
    init = np.full((sh, sw), cv2.GC_PR_BGD, np.uint8)
    edge = max(2, sw // 50)
    for face in faces:  # beside the head, at the photo's sides: background
        x, y, bw, bh = [v * f for v in face["box"]]
        init[:int(y + bh), :edge] = init[:int(y + bh), -edge:] = cv2.GC_BGD
        init[:int(max(edge, y - 0.5 * bh)), :] = cv2.GC_BGD
    for face in faces:
        x, y, bw, bh = [v * f for v in face["box"]]
        x0, x1 = int(max(edge, x - 0.7 * bw)), int(min(sw - edge, x + 1.7 * bw))
        init[int(max(0, y - 0.5 * bh)):, x0:x1] = cv2.GC_PR_FGD
        init[int(y + bh):, int(x + 0.3 * bw):int(x + 0.7 * bw)] = cv2.GC_FGD
    sure = cv2.resize(skin.astype(np.uint8), (sw, sh), interpolation=cv2.INTER_NEAREST).astype(bool)
    init[sure] = cv2.GC_FGD
    bgd, fgd = np.zeros((1, 65), np.float64), np.zeros((1, 65), np.float64)
    cv2.grabCut(small, init, None, bgd, fgd, 3, cv2.GC_INIT_WITH_MASK)
    person = ((init == cv2.GC_FGD) | (init == cv2.GC_PR_FGD)).astype(np.uint8)
    return cv2.resize(person, (w, h), interpolation=cv2.INTER_NEAREST).astype(bool)


def ignore_band(label, band):
    """Pixels within band of a boundary between two classes become IGNORE."""
    ker = np.ones((2 * band + 1, 2 * band + 1), np.uint8)
    edge = np.zeros(label.shape, bool)
    for c in (common.NOT_SKIN, common.FACE_SKIN, common.BODY_SKIN):
        m = (label == c).astype(np.uint8)
        edge |= (cv2.dilate(m, ker) != cv2.erode(m, ker)) & (cv2.dilate(m, ker) > 0)
    out = label.copy()
    out[edge] = IGNORE
    return out


def is_grey(img):
    """A black-and-white photo: its chroma hardly varies, so colour cannot tell skin."""
    return float(img[..., 1:].reshape(-1, 2).std(0).max()) < 2.0


def teacher_label(bgr, faces):
    """The 4-valued label of one photo (see the module's text), or None without a face."""
    if not faces:
        return None
    shape = bgr.shape[:2]
    img = ycbcr(bgr)
    grey = is_grey(img)
    face_skin = np.zeros(shape, bool)
    features = np.zeros(shape, bool)
    inner = np.zeros(shape, bool)
    colourless = np.zeros(shape, bool)
    d2 = np.full(shape, np.inf)
    brow_top = shape[0]
    for face in faces:
        seed = seed_region(shape, face)
        if seed.sum() < 100:
            continue
        model = colour_model(img[..., :1] if grey else img, seed)
        dist = mahalanobis2(img[..., :1] if grey else img, model)
        outline, raised, holes = prepare.face_regions(shape, [face])
        skin = dist < SKIN_D2
        if not grey:  # white and grey hair (beards, moustaches) is as bright as pale skin but colourless
            chroma = np.hypot(img[..., 1] - 128, img[..., 2] - 128)
            skin &= chroma > GREY_HAIR * float(np.median(chroma[seed]))
        skin = tidy(skin, np.sqrt(outline.sum()))
        face_skin |= joined(skin & (raised | outline) & ~holes, outline & ~holes)
        inner |= outline
        features |= holes
        d2 = np.minimum(d2, dist)
        if not grey:
            colourless |= outline & (chroma <= GREY_HAIR * float(np.median(chroma[seed])))
        brow_top = min(brow_top, int(min(np.asarray(face[k])[:, 1].min() for k in ("leftBrow", "rightBrow"))))
    if not face_skin.any():
        return None
    person = person_mask(bgr, faces, face_skin)
    rest = person & ~face_skin & ~features
    # Body skin only where the colour is close to the face's and not in the hair beside the head;
    # what is nearly skin-coloured is left uncounted (hair, skin-coloured clothing, a grey photo).
    body = rest & (d2 < BODY_D2) & (np.arange(shape[0])[:, None] > brow_top)
    if grey:
        body[:] = False
    unsure = rest & (d2 < UNSURE_D2) & ~body
    # Inside the face, skin the colour model rejects but that is not far from it (a lit cheek, a
    # shadow under the jaw) is not counted; beards, lenses and frames lie further out and stay not skin.
    unsure |= inner & ~face_skin & ~features & (d2 < FACE_UNSURE_D2) & ~colourless
    label = np.zeros(shape, np.uint8)
    label[body] = common.BODY_SKIN
    label[face_skin] = common.FACE_SKIN
    label = ignore_band(label, max(1, round(BAND * max(shape) / 1000)))
    label[unsure] = IGNORE
    return label


def build_labels(names):
    faces = load_faces()
    os.makedirs(LABELS, exist_ok=True)
    made = []
    for name in names:
        bgr = cv2.imread(os.path.join(INTERFACES, name))
        label = teacher_label(bgr, faces.get(name, []))
        if label is None:
            print(f"{name}: no face, no label")
            continue
        cv2.imwrite(os.path.join(LABELS, name[:-4] + ".png"), label)
        made.append(name)
    print(f"{len(made)} labels in {LABELS}")


def overlay(bgr, label):
    view = (bgr * 0.55).astype(np.uint8)
    for value, colour in ((common.FACE_SKIN, (60, 200, 40)), (common.BODY_SKIN, (230, 120, 30)),
                          (IGNORE, (0, 230, 255))):
        sel = label == value
        view[sel] = (0.4 * bgr[sel] + 0.6 * np.array(colour)).astype(np.uint8)
    return view


def sheets():
    """Contact sheets of photo | label (green face, blue body, yellow not counted), 20 a sheet."""
    dest = os.path.join(common.OUT, "teacher_sheets")
    os.makedirs(dest, exist_ok=True)
    names = sorted(f for f in os.listdir(LABELS) if f.endswith(".png"))
    tiles = []
    for name in names:
        bgr = cv2.imread(os.path.join(INTERFACES, name[:-4] + ".jpg"))
        label = cv2.imread(os.path.join(LABELS, name), cv2.IMREAD_UNCHANGED)
        pair = np.hstack([bgr, overlay(bgr, label)])
        pair = cv2.resize(pair, (440, 220), interpolation=cv2.INTER_AREA)
        cv2.putText(pair, name[:-4], (6, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
        tiles.append(pair)
    for k in range(0, len(tiles), 20):
        group = tiles[k:k + 20] + [np.zeros_like(tiles[0])] * (-len(tiles[k:k + 20]) % 4)
        rows = [np.hstack(group[r:r + 4]) for r in range(0, len(group), 4)]
        cv2.imwrite(os.path.join(dest, f"sheet_{k // 20}.jpg"), np.vstack(rows), [cv2.IMWRITE_JPEG_QUALITY, 80])
    print(f"{len(tiles)} labels on sheets in {dest}")


def build_holdout():
    """The held-out photos as a labelled set for real_closeups.py / closeup.py (PNG, lossless)."""
    dest = os.path.join(common.OUT, "real", "holdout")
    os.makedirs(dest, exist_ok=True)
    count = 0
    for name in holdout():
        path = os.path.join(LABELS, name[:-4] + ".png")
        if not os.path.exists(path):
            continue
        label = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        face = np.where(label == IGNORE, IGNORE, label == common.FACE_SKIN).astype(np.uint8)
        skin = np.where(label == IGNORE, IGNORE, label != common.NOT_SKIN).astype(np.uint8)
        cv2.imwrite(os.path.join(dest, name[:-4] + ".png"), cv2.imread(os.path.join(INTERFACES, name)))
        cv2.imwrite(os.path.join(dest, name[:-4] + "_face.png"), face)
        cv2.imwrite(os.path.join(dest, name[:-4] + "_skin.png"), skin)
        count += 1
    print(f"{count} held-out photos with labels in {dest}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("labels", "sheets", "holdout"))
    ap.add_argument("names", nargs="*", help="photo numbers (default: all)")
    args = ap.parse_args()
    if args.what == "labels":
        names = [n + ".jpg" for n in args.names] or sorted(f for f in os.listdir(INTERFACES) if f.endswith(".jpg"))
        build_labels(names)
    elif args.what == "sheets":
        sheets()
    else:
        build_holdout()


if __name__ == "__main__":
    main()
