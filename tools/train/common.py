"""Shared paths, the fixed validation split, and small image helpers of the training pipeline."""
import gzip
import json
import os
import subprocess
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CCP = os.environ.get("CCP_DIR", os.path.join(REPO, "..", "shared", "data", "ccp"))
CACHE = os.path.join(HERE, "cache")
OUT = os.path.join(HERE, "out")
FACES = os.path.join(CACHE, "faces_ccp.jsonl.gz")
TARGETS = os.path.join(CACHE, "targets")
WALLPAPERS = "/usr/share/wallpapers"
NATURE_BACKGROUNDS = "/usr/share/backgrounds/mate/nature"  # mate-backgrounds, GPL-2+
# gnome-backgrounds (CC-BY-SA-3.0 and GPL-2+) in gnome/; ukui-wallpapers (CC-BY-SA-3.0) and
# lomiri-wallpapers-16.04 / -20.04 (CC-BY-4.0, CC-BY-SA-4.0, CC0-1.0) at the top
BACKGROUNDS = "/usr/share/backgrounds"
# Landscapes, clouds, a river at night and abstract art: lxqt-themes (CC-BY-SA-3.0, kde-plasma.png
# LGPL-3), palapeli-data (GPL-2+)
LXQT_WALLPAPERS = "/usr/share/lxqt/wallpapers"
PUZZLES = "/usr/share/palapeli/collection"
# Rendered mountain skies of extremetuxracer-data (GPL-2+) and sway-backgrounds (Expat): only for
# the held-out no-person check, never for training
SKYBOXES = "/usr/share/games/etr/env"
SWAY_BACKGROUNDS = "/usr/share/backgrounds/sway"
# Pictures held out of training for the no-person check, beside the sky boxes
HELD_OUT = {"after-the-rain.jpg", "drop.png", "triangles.png", "simple_blue_widescreen.png", "waves-logo.png",
            "citrus-fruits.jpg", "Sway_Wallpaper_Blue_1920x1080.png"}
# The share of a picture's width that shows nobody (the castle has visitors at its gate; the
# river boat's deck may hold people), None for pictures left out
PICTURE_WIDTH = {"castle-maintenon.jpg": None, "cincinnati-bridge.jpg": 0.62}

SKIN_LABEL = 41
NOT_SKIN, FACE_SKIN, BODY_SKIN = 0, 1, 2


def photo_path(pid):
    return os.path.join(CCP, "photos", pid + ".jpg")


def label_path(pid):
    return os.path.join(CCP, "labels", pid + ".png")


def labelled_ids():
    return sorted(f[:-4] for f in os.listdir(os.path.join(CCP, "labels")) if f.endswith(".png"))


def all_ids():
    return sorted(f[:-4] for f in os.listdir(os.path.join(CCP, "photos")) if f.endswith(".jpg"))


def is_validation(pid):
    """Fixed split: every photo whose number is divisible by 4 is held out, labelled or not."""
    return int(pid) % 4 == 0


def load_rgb(path):
    """RGB float32 in [0, 1], as the product hands photos to the networks."""
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise FileNotFoundError(path)
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0


def load_faces():
    """photo id -> list of faces from the face teacher (boxes and mesh polygons)."""
    faces = {}
    with gzip.open(FACES, "rt") as f:
        for line in f:
            rec = json.loads(line)
            faces[rec["photo"][:-4]] = rec["faces"]
    return faces


def wallpapers():
    """One picture per wallpaper (its largest rendition): photos without people."""
    picks = []
    for name in sorted(os.listdir(WALLPAPERS)):
        images = os.path.join(WALLPAPERS, name, "contents", "images")
        if not os.path.isdir(images):
            continue
        files = [os.path.join(images, f) for f in os.listdir(images) if f.endswith((".jpg", ".png"))]
        if files:
            picks.append(max(files, key=os.path.getsize))
    return picks


def nature_photos():
    """Nature photos without people from a second wallpaper package (training negatives only)."""
    if not os.path.isdir(NATURE_BACKGROUNDS):
        return []
    return [os.path.join(NATURE_BACKGROUNDS, f) for f in sorted(os.listdir(NATURE_BACKGROUNDS))
            if f.endswith((".jpg", ".png"))]


def more_backgrounds():
    """Abstract art and object photos without people from three more wallpaper packages
    (training negatives only)."""
    picks = []
    for folder in (BACKGROUNDS, os.path.join(BACKGROUNDS, "gnome")):
        if os.path.isdir(folder):
            picks += [os.path.join(folder, f) for f in sorted(os.listdir(folder))
                      if f.endswith((".jpg", ".png", ".webp"))]
    return picks


def _pictures(folder, names=None):
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith((".jpg", ".png"))
            and PICTURE_WIDTH.get(f, 1.0) is not None and (names is None or f in names)]


def landscapes():
    """Landscapes, clouds, a river at night, flowers and abstract art without people (training
    negatives only; the held-out pictures excluded)."""
    return [p for p in _pictures(LXQT_WALLPAPERS) + _pictures(PUZZLES) if os.path.basename(p) not in HELD_OUT]


def held_out_negatives():
    """Pictures without people that no training run sees: the no-person check."""
    skies = [os.path.join(SKYBOXES, world, sky, view + ".png")
             for world in ("etr", "tuxracer") for sky in ("cloudy", "evening", "night", "sunny")
             for view in ("front", "left", "right")]
    return ([p for p in skies if os.path.exists(p)] + _pictures(LXQT_WALLPAPERS, HELD_OUT)
            + _pictures(PUZZLES, HELD_OUT) + _pictures(SWAY_BACKGROUNDS, HELD_OUT))


def load_picture(path):
    """uint8 RGB of a negative picture, cut to the part of it that shows nobody."""
    img = cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB)
    share = PICTURE_WIDTH.get(os.path.basename(path), 1.0)
    return img[:, :int(round(img.shape[1] * share))]


def report(result, name):
    """Prints an evaluation result and keeps it as out/eval/NAME.json."""
    print(json.dumps(result, indent=1))
    os.makedirs(os.path.join(OUT, "eval"), exist_ok=True)
    with open(os.path.join(OUT, "eval", name + ".json"), "w") as f:
        json.dump(result, f, indent=1)


def product_masks(lumadermix, photos, skin="all", extra=()):
    """{name: photo path} -> {name: byte mask} from one `lumadermix mask` run (skin "all",
    "face" or "body", 100 %, automatic scale, further options in extra). Photos go in as PNG
    so that the grey masks come back lossless."""
    with tempfile.TemporaryDirectory() as tmp:
        inputs = []
        for name, path in photos.items():
            inputs.append(os.path.join(tmp, name + ".png"))
            cv2.imwrite(inputs[-1], cv2.imread(path))
        out = os.path.join(tmp, "masks")
        os.makedirs(out)
        subprocess.run([lumadermix, "mask", *inputs, "--out-dir", out, "--grey", "--skin", skin,
                        "--sensitivity", "100", "--scale", "auto", *extra], check=True, timeout=7200,
                       stdout=subprocess.DEVNULL)
        return {name: cv2.imread(os.path.join(out, name + "_retouched.png"), cv2.IMREAD_GRAYSCALE)
                for name in photos}


def iou(pred, truth):
    union = np.logical_or(pred, truth).sum()
    return float(np.logical_and(pred, truth).sum() / union) if union else float("nan")


def ycbcr_skin(rgb):
    """Floor detector: the classic YCbCr box rule (Cb 77..127, Cr 133..173) on 8-bit values."""
    ycc = cv2.cvtColor((rgb * 255).round().astype(np.uint8), cv2.COLOR_RGB2YCrCb)
    cr, cb = ycc[..., 1], ycc[..., 2]
    return (cb >= 77) & (cb <= 127) & (cr >= 133) & (cr <= 173)


ERROR_COLOURS = ((60, 200, 40), (40, 40, 230), (230, 120, 30))  # BGR: found, marked, missed


def error_overlay(bgr, pred, truth, valid=None):
    """The photo darkened, with the mask against the labels over it: green found, red marked
    but not skin, blue skin missed (pixels outside `valid` are never counted as marked)."""
    marked = pred & ~truth if valid is None else pred & ~truth & valid
    view = (bgr * 0.45).astype(np.uint8)
    for sel, colour in zip((pred & truth, marked, ~pred & truth), ERROR_COLOURS):
        view[sel] = (0.45 * bgr[sel] + 0.55 * np.array(colour)).astype(np.uint8)
    return view
