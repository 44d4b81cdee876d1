"""Samples for the face-size network: crops of CCP photos at a chosen framing, and crops of
photos without people, each squashed to the 256x256 thumbnail the product makes.

Target t ("fraction of the frame taken by the person", in the product's sense):
    s = sqrt(face box area / frame area)      (face box of the face teacher)
    t = min(1, 0.625 * s),  0 without a person
The factor 0.625 places the product's thresholds on the usual framings: t > 0.25
(s > 0.40: head and shoulders) close-up; t > 0.14 (s > 0.224: from about the knees up)
half-length; t > 0.001 any smaller person: full-length; below: no person.

Training draws more than the fixed report crops do (`Source(..., wide=True)`): tight
close-ups cut inside the face box (beauty crops, s up to 1.5), street crops without a
person and nature photos (mate-backgrounds, training only) as negatives beside the
wallpapers, and the photo traces of a sharp enlarged photo on enlarged crops.
`backgrounds=True` adds the abstract art and object photos of three more wallpaper packages
(common.more_backgrounds) to the negatives, training only; `studio` is the share of the
labelled photos' close-ups shot as in a studio (plain backdrop, key light); `landscapes=True`
adds landscapes, clouds, a river at night and more abstract art (common.landscapes), training
only. `product_thumbnails=True` makes the thumbnails as the product does (`product_thumbnail`).
`held_out_crops` cuts the no-person check from pictures no training run sees.
"""
import os

import cv2
import numpy as np

from . import augment
from . import common
from . import product
from . import tiles

T_SCALE = 0.625
CLOSE_UP, HALF_LENGTH, FULL_LENGTH, NO_PERSON = 1, 2, 3, 0
# s ranges that produce each class (the full-length floor is where CCP photos start)
S_RANGE = {CLOSE_UP: (0.42, 1.0), HALF_LENGTH: (0.235, 0.385), FULL_LENGTH: (0.0, 0.21)}
TIGHT_CLOSE_UP = (1.0, 1.5)  # the frame inside the face box: forehead to chin



def category(t):
    """The product's class for a face-size value (close-up also for no estimate at all)."""
    if t > product.CLOSE_UP_ABOVE:
        return CLOSE_UP
    if t > product.HALF_LENGTH_ABOVE:
        return HALF_LENGTH
    if t > product.FULL_LENGTH_ABOVE:
        return FULL_LENGTH
    return NO_PERSON


def thumbnail(img):
    return cv2.resize(img, (256, 256), interpolation=cv2.INTER_AREA)


SMALLEST_PHOTO = 0.3e6  # pixels: smaller crops stand for photos of this size, enlarged bicubically


def enlarge_small(img):
    f = np.sqrt(SMALLEST_PHOTO / (img.shape[0] * img.shape[1]))
    return cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_CUBIC) if f > 1 else img


def _spans(size, side=256):
    """The engine's thumbnail cells along an axis: [begin, end) of source pixels, each cell
    starting where the one before ended (cells of a short axis repeat its nearest pixel)."""
    spans, prev = [], 0
    for i in range(side):
        end = max(min(size, (size - 1) * (i + 1) // (side - 1)), 1)
        begin = size - 1 if end >= size and prev >= size - 1 else prev
        if begin >= end:
            begin = min(begin, size - 1)
            end = begin + 1
        spans.append((begin, end))
        prev = end
    return spans


def product_thumbnail(img):
    """The 256x256 thumbnail the product makes of a crop given to it as a photo (enlarged
    to the smallest photo size first, then the engine's area average), rounded to uint8."""
    img = enlarge_small(img).astype(np.float64)
    rows, cols = _spans(img.shape[0]), _spans(img.shape[1])
    acc = np.zeros((img.shape[0] + 1, img.shape[1] + 1, 3))
    acc[1:, 1:] = img.cumsum(0).cumsum(1)
    r0, r1 = (np.array(v)[:, None] for v in zip(*rows))
    c0, c1 = (np.array(v)[None, :] for v in zip(*cols))
    total = acc[r1, c1] - acc[r0, c1] - acc[r1, c0] + acc[r0, c0]
    return np.round(total / ((r1 - r0) * (c1 - c0))[..., None]).clip(0, 255).astype(np.uint8)


def _main_face(faces):
    boxes = [f["box"] for f in faces if f.get("score", 0) > 0.5 and f["box"][2] > 8]
    return max(boxes, key=lambda b: b[2] * b[3]) if boxes else None


def person_crop(img, faces, cls, rng, s_range=None):
    """(crop, t) framing the main face as class cls, or None when the photo cannot.
    s_range: the relative face sizes to draw from (the class's by default); above 1 the
    frame lies inside the face box."""
    box = _main_face(faces)
    if box is None:
        return None
    h, w = img.shape[:2]
    bx, by, bw, bh = box
    lo, hi = s_range or S_RANGE[cls]
    s = rng.uniform(lo, hi)
    if s > 1:
        return _inside_face(img, box, s, rng)
    area = bw * bh / (s * s)
    r = np.exp(rng.uniform(np.log(0.6), np.log(1.6)))
    cw, ch = np.sqrt(area * r), np.sqrt(area / r)
    if cw > w:  # too wide for the photo: keep the area by going taller
        cw, ch = w, min(h, area / w)
    if ch > h:
        ch, cw = h, min(w, area / h)
    cw, ch = max(cw, bw), max(ch, bh)
    x0 = rng.uniform(max(0, bx + bw - cw), min(bx, w - cw) + 1e-3)
    y0 = rng.uniform(max(0, by + bh - ch), min(by, h - ch) + 1e-3)
    x0, y0 = int(max(0, x0)), int(max(0, y0))
    x1, y1 = int(min(w, x0 + cw)), int(min(h, y0 + ch))
    s_real = np.sqrt(bw * bh / ((x1 - x0) * (y1 - y0)))
    t = min(1.0, T_SCALE * s_real)
    if category(t) != cls:
        return None
    return img[y0:y1, x0:x1], t


def _inside_face(img, box, s, rng):
    """A frame of 1/s² of the face box's area inside it, near its middle: t = 1."""
    bx, by, bw, bh = box
    cw, ch = max(8.0, bw / s), max(8.0, bh / s)
    x0 = int(bx + rng.uniform(0, bw - cw))
    y0 = int(by + rng.uniform(0, bh - ch))
    crop = img[max(0, y0):y0 + int(ch), max(0, x0):x0 + int(cw)]
    return (crop, 1.0) if min(crop.shape[:2]) >= 8 else None


def empty_crop(img, faces, label, rng, min_share=0.3):
    """A crop with nobody in it (no teacher face, no labelled person pixel), or None.
    min_share: the smallest crop width as a share of the photo's (CCP's people stand in the
    middle, so only narrow crops beside them are empty)."""
    h, w = img.shape[:2]
    cw = int(rng.uniform(min_share, 1.0) * w)
    ch = int(min(h, cw * np.exp(rng.uniform(np.log(0.6), np.log(1.6)))))
    x0, y0 = int(rng.uniform(0, w - cw + 1)), int(rng.uniform(0, h - ch + 1))
    if label is not None and (label[y0:y0 + ch, x0:x0 + cw] != 0).mean() > 0.002:
        return None
    for f in faces:
        bx, by, bw, bh = f["box"]
        if bx < x0 + cw and bx + bw > x0 and by < y0 + ch and by + bh > y0:
            return None
    return img[y0:y0 + ch, x0:x0 + cw]


def wallpaper_crop(img, rng):
    h, w = img.shape[:2]
    cw = int(rng.uniform(0.25, 1.0) * w)
    ch = int(min(h, cw * np.exp(rng.uniform(np.log(0.5), np.log(1.2)))))
    x0, y0 = int(rng.uniform(0, w - cw + 1)), int(rng.uniform(0, h - ch + 1))
    return img[y0:y0 + ch, x0:x0 + cw]


def studio_portrait(img, label, rng):
    """The photo as a studio close-up: a plain backdrop behind the labelled person, then,
    half the time, a key light from one side."""
    img = tiles.studio_backdrop(img, (label != 0).astype(np.uint8), rng)
    if rng.random() < 0.5:
        img = (np.clip(tiles.studio_light(img.astype(np.float32) / 255.0, rng), 0, 1) * 255).round().astype(np.uint8)
    return img


def _load_negative(path, max_side):
    img = common.load_picture(path)
    f = max_side / max(img.shape[:2])
    return cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_AREA) if f < 1 else img


def held_out_crops(seed, count, max_side=900):
    """[(uint8 RGB crop, 0.0)]: framings of the no-person check's pictures, as the wallpapers
    are framed, mirrored half the time."""
    rng = np.random.default_rng(seed)
    pictures = [_load_negative(p, max_side) for p in common.held_out_negatives()]
    crops = []
    for _ in range(count):
        crop = wallpaper_crop(pictures[rng.integers(len(pictures))], rng)
        crops.append((np.ascontiguousarray(crop[:, ::-1] if rng.random() < 0.5 else crop), 0.0))
    return crops


class Source:
    """Photos of one split (CCP with teacher faces, labels where they exist, wallpapers)."""

    def __init__(self, validation, max_side=900, jitter=False, wide=False, backgrounds=False, studio=0.0,
                 landscapes=False, product_thumbnails=False):
        self.jitter = jitter  # colour jitter (training only)
        self.wide = wide  # tight close-ups, street negatives, photo traces (see the module text)
        self.studio = studio  # share of the labelled close-ups shot as in a studio
        self.make_thumbnail = product_thumbnail if product_thumbnails else thumbnail
        faces = common.load_faces()
        self.photos = []
        for pid in common.all_ids():
            if common.is_validation(pid) != validation:
                continue
            img = cv2.cvtColor(cv2.imread(common.photo_path(pid)), cv2.COLOR_BGR2RGB)
            lab = None
            if os.path.exists(common.label_path(pid)):
                lab = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
            self.photos.append((img, faces.get(pid, []), lab))
        walls = common.wallpapers()
        walls = [p for i, p in enumerate(walls) if (i % 5 == 0) == validation]
        if wide and not validation:
            walls += common.nature_photos()
        if backgrounds and not validation:
            walls += common.more_backgrounds()
        if landscapes and not validation:
            walls += common.landscapes()
        self.walls = [_load_negative(p, max_side) for p in walls]
        self.labelled = [p for p in self.photos if p[2] is not None]
        if wide:  # a label map without any person (0536) cannot tell an empty crop from a person
            self.labelled = [p for p in self.labelled if (p[2] != 0).mean() > 0.01]

    def sample(self, rng):
        """(256x256x3 float thumbnail, t)"""
        crop, t = self.sample_crop(rng)
        thumb = self.make_thumbnail(crop)
        if self.wide and max(crop.shape[:2]) < 256 and rng.random() < 0.5:
            # An enlarged crop stands for a sharp photo: give it a sharp photo's traces.
            zoom = 256 / max(crop.shape[:2])
            x = tiles.realism(thumb, zoom, 1, rng, ("texture", "sharpen", "noise", "jpeg"))
            thumb = (x * 255).round().astype(np.uint8)
        if self.jitter:
            return augment.colour(thumb, rng), t
        return thumb.astype(np.float32) / 255.0, t

    def sample_crop(self, rng):
        """(uint8 RGB crop: the photo as framed, t)"""
        while True:
            kind = rng.integers(5)
            if kind < 3:  # the three person classes, equally often
                img, faces, lab = self.photos[rng.integers(len(self.photos))]
                cls = (CLOSE_UP, HALF_LENGTH, FULL_LENGTH)[kind]
                tight = self.wide and cls == CLOSE_UP and rng.random() < 0.15
                if self.studio and cls == CLOSE_UP and lab is not None and rng.random() < self.studio:
                    img = studio_portrait(img, lab, rng)
                got = person_crop(img, faces, cls, rng, TIGHT_CLOSE_UP if tight else None)
                if got is None:
                    continue
                crop, t = got
            elif kind == 3 and self.walls:
                crop, t = wallpaper_crop(self.walls[rng.integers(len(self.walls))], rng), 0.0
            else:
                img, faces, lab = self.labelled[rng.integers(len(self.labelled))]
                crop, t = empty_crop(img, faces, lab, rng, 0.08 if self.wide else 0.3), 0.0
                if crop is None:
                    continue
            if rng.random() < 0.5:
                crop = crop[:, ::-1]
            return np.ascontiguousarray(crop), t
