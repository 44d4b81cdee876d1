"""Close-up check: head-and-shoulder portraits cut from the validation photos, enlarged
to close-up photos, and masked end to end by the product.

    python3 -m tools.train.closeup build [--style S]               writes out/closeup[_S]/NNNN.png (photo) and NNNN_face.png
                                               (face skin 1, other 0, 255 where the frame left the photo)
    python3 -m tools.train.closeup pictures [--style S] --lumadermix BIN NNNN...
                                               docs/errors/closeup_S_NNNN.jpg: photo | found, wrong, missed
    python3 -m tools.train.closeup eval [--style S] --lumadermix BIN
                                               face-skin IoU of `lumadermix mask --skin face`, beside
                                               the YCbCr box rule on the same portraits
    python3 -m tools.train.closeup eval|pictures --dir DIR ...     the same on a labelled set of real close-ups instead:
                                               DIR/NAME.png|jpg|jpeg|tif with DIR/NAME_face.png, coded
                                               as the built labels (1 face skin, 0 other, 255 unknown)

Styles: plain (enlarged only: soft and smooth), sharp (then sharpened, with skin grain,
as a sharp studio close-up looks) and studio (sharp, and the street behind the person
replaced by a plain backdrop with a background light, the person lit by one key light
from a side: a studio portrait). The studio style is drawn with its own formulas, not the
training windows' backdrop and light, so the check does not merely repeat the training.

Each portrait: the teacher's face box (brows to chin) takes 55-90 % of the frame height (a 4:5 frame, face
centre at 38 % of the height), enlarged with bicubic interpolation to a photo 512, 800 or
1200 px high (faces of about 200 to 800 px in the photo; the product reduces the larger
ones by 2 or 3 as close-ups). Only validation photos, so nothing here was trained on.
IoU is pooled over the portraits (total intersection / total union).
"""
import argparse
import os

import cv2
import numpy as np

from . import common

HEIGHTS = (512, 800, 1200)
STYLES = ("plain", "sharp", "studio")


def folder(style):
    return os.path.join(common.OUT, "closeup" if style == "plain" else "closeup_" + style)


def studio_look(bgr, zoom, rng):
    """An enlarged photo is soft and smooth; a real close-up is sharp and shows skin grain.
    Unsharp mask at the enlargement's blur radius, then fine multiplicative grain."""
    x = bgr.astype(np.float32) / 255
    soft = cv2.GaussianBlur(x, (0, 0), 0.4 * zoom)
    x = x + 0.8 * (x - soft)
    grain = cv2.GaussianBlur(rng.normal(0, 1, x.shape[:2]).astype(np.float32), (0, 0), 0.7)
    x = x * (1 + 0.04 * grain[..., None])
    return (np.clip(x, 0, 1) * 255).round().astype(np.uint8)


def studio_scene(bgr, person, rng):
    """A plain backdrop behind the person (a grey or a cool/warm muted tint, brighter
    behind the head, darker towards the bottom) and a key light from the upper left or
    right that leaves the far side of the face up to a third darker. person: HxW float
    alpha of the person."""
    h, w = person.shape
    v, u = np.mgrid[0:h, 0:w].astype(np.float32)
    u, v = u / w, v / h
    grey = rng.uniform(0.12, 0.8)
    tint = np.array([1 + rng.uniform(-0.08, 0.12), 1.0, 1 + rng.uniform(-0.06, 0.04)], np.float32)  # BGR
    halo = np.exp(-((u - 0.5) ** 2 + (v - 0.35) ** 2) / (2 * 0.3 ** 2))
    back = grey * tint * ((1 - rng.uniform(0, 0.3) * v) + rng.uniform(0.1, 0.4) * halo)[..., None]
    side = rng.choice([-1, 1])
    key = 1 - rng.uniform(0.15, 0.35) * np.clip(side * (u - 0.5) * 2.5 + 0.5 * (v - 0.3), -1, 1)
    lit = bgr.astype(np.float32) / 255 * key[..., None]
    x = lit * person[..., None] + back * (1 - person[..., None])
    return (np.clip(x, 0, 1) * 255).round().astype(np.uint8)


def portraits():
    faces = common.load_faces()
    ids = [p for p in common.labelled_ids() if common.is_validation(p)]
    for n, pid in enumerate(ids):
        boxes = [f["box"] for f in faces.get(pid, []) if f.get("score", 0) > 0.5]
        if boxes:
            yield n, pid, max(boxes, key=lambda b: b[2] * b[3])


def build(style):
    out = folder(style)
    os.makedirs(out, exist_ok=True)
    count = 0
    for n, pid, (x, y, w, h) in portraits():
        rng = np.random.default_rng(int(pid))
        out_h = HEIGHTS[n % len(HEIGHTS)]
        out_w = int(out_h * 0.8)
        zoom = out_h * rng.uniform(0.55, 0.9) / h
        cx, cy = x + w / 2, y + h / 2
        m = np.array([[1 / zoom, 0, cx - 0.5 * out_w / zoom], [0, 1 / zoom, cy - 0.38 * out_h / zoom]])
        bgr = cv2.imread(common.photo_path(pid))
        target = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
        face = np.where(target == common.FACE_SKIN, 1, 0).astype(np.uint8)
        inv = cv2.WARP_INVERSE_MAP
        photo = cv2.warpAffine(bgr, m, (out_w, out_h), flags=inv | cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
        truth = cv2.warpAffine(face, m, (out_w, out_h), flags=inv | cv2.INTER_NEAREST,
                               borderMode=cv2.BORDER_CONSTANT, borderValue=255)
        if style == "studio":
            person = (cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED) != 0).astype(np.float32)
            person = cv2.warpAffine(person, m, (out_w, out_h), flags=inv | cv2.INTER_LINEAR,
                                    borderMode=cv2.BORDER_REPLICATE)
            person = cv2.GaussianBlur(person, (0, 0), 0.3 * zoom)
            photo = studio_scene(photo, person, rng)
        if style in ("sharp", "studio"):
            photo = studio_look(photo, zoom, rng)
        cv2.imwrite(os.path.join(out, pid + ".png"), photo)
        cv2.imwrite(os.path.join(out, pid + "_face.png"), truth)
        count += 1
    print(f"{count} close-up portraits in {out}")


PHOTO_EXTENSIONS = (".png", ".jpg", ".jpeg", ".tif", ".tiff")


def photos_with_labels(src):
    """{name: photo path} of every photo in src that has a NAME_face.png label beside it."""
    photos = {}
    for f in sorted(os.listdir(src)):
        name, ext = os.path.splitext(f)
        if ext.lower() in PHOTO_EXTENSIONS and not name.endswith("_face") \
                and os.path.exists(os.path.join(src, name + "_face.png")):
            photos[name] = os.path.join(src, f)
    return photos


def read_label(src, name, shape):
    truth = cv2.imread(os.path.join(src, name + "_face.png"), cv2.IMREAD_UNCHANGED)
    if truth is None or truth.shape[:2] != shape[:2]:
        raise SystemExit(f"{name}_face.png: missing, unreadable or not the size of its photo")
    return truth if truth.ndim == 2 else truth[..., 0]


def product_masks(lumadermix, src, names, skin):
    photos = photos_with_labels(src)
    return common.product_masks(lumadermix, {n: photos[n] for n in names}, skin)


def score(lumadermix, src, style, every):
    photos = photos_with_labels(src)
    names = list(photos)[::every]
    masks = product_masks(lumadermix, src, names, "face")
    pools = {}
    per_photo = {}
    for n in names:
        rgb = common.load_rgb(photos[n])
        truth = read_label(src, n, rgb.shape)
        valid = truth != 255
        t = (truth == 1) & valid
        height = f"product face, {truth.shape[0]} px high"
        for key, pred in (("product face", masks[n] >= 128), (height, masks[n] >= 128),
                          ("ycbcr box", common.ycbcr_skin(rgb))):
            p = pred & valid
            inter, union = int((p & t).sum()), int((p | t).sum())
            pool = pools.setdefault(key, [0, 0])
            pool[0] += inter
            pool[1] += union
            if key == "product face":
                per_photo[n] = round(inter / max(1, union), 3)
    return {"portraits": len(names), "style": style,
            **{k: round(i / max(1, u), 4) for k, (i, u) in sorted(pools.items())},
            "worst": sorted(per_photo.items(), key=lambda kv: kv[1])[:12]}


def error_pictures(lumadermix, src, style, names, dest):
    """Per portrait: photo | the product's face mask against the labels (green: found,
    red: marked but not face skin, blue: face skin missed), 360 px high."""
    photos = photos_with_labels(src)
    missing = [n for n in names if n not in photos]
    if missing:
        raise SystemExit(f"no photo with a label in {src}: {' '.join(missing)}")
    masks = product_masks(lumadermix, src, names, "face")
    os.makedirs(dest, exist_ok=True)
    for n in names:
        bgr = cv2.imread(photos[n])
        truth = read_label(src, n, bgr.shape)
        pred, t = masks[n] >= 128, truth == 1
        row = np.hstack([bgr, common.error_overlay(bgr, pred, t, truth != 255)])
        row = cv2.resize(row, None, fx=360 / row.shape[0], fy=360 / row.shape[0], interpolation=cv2.INTER_AREA)
        cv2.imwrite(os.path.join(dest, f"closeup_{style}_{n}.jpg"), row, [cv2.IMWRITE_JPEG_QUALITY, 85])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("build", "eval", "pictures"))
    ap.add_argument("names", nargs="*", help="portraits for the pictures (photo numbers)")
    ap.add_argument("--lumadermix", default=os.path.join(common.REPO, "build", "bin", "lumadermix"))
    ap.add_argument("--style", choices=STYLES, default="plain",
                    help="plain: enlarged only; sharp: enlarged, then sharpened with skin grain")
    ap.add_argument("--every", type=int, default=1, help="every n-th portrait only")
    ap.add_argument("--name", default="closeup", help="result file out/eval/NAME.json")
    ap.add_argument("--dir", help="a labelled set of real close-ups in place of the built portraits")
    args = ap.parse_intermixed_args()
    if args.what == "build":
        build(args.style)
        return
    src = args.dir or folder(args.style)
    style = "real" if args.dir else args.style
    if args.what == "pictures":
        error_pictures(args.lumadermix, src, style, args.names, os.path.join(common.REPO, "docs", "errors"))
        return
    res = score(args.lumadermix, src, style, args.every)
    common.report(res, args.name)


if __name__ == "__main__":
    main()
