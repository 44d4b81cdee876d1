"""Crops with scale augmentation for the segmentation network.

The product shrinks a photo by k before the network sees it (k from the portrait class,
about average side / 350 for close-ups, / 700 half-length, / 1050 full-length), so the
network meets faces from about 60 px (small full-length photos, k = 1) to about 350 px
(close-ups). CCP photos are all full-length with faces of about 60-110 px (teacher box),
so close-ups and half-length views are made by enlarging head-and-shoulder crops.
"""
import cv2
import numpy as np

IGNORE = 255


def _affine(src_cx, src_cy, zoom, size, flip):
    """Maps crop pixel (u, v) to source (src_cx + (u - size/2)/zoom, ...)."""
    s = 1.0 / zoom
    sx = -s if flip else s
    return np.array([[sx, 0, src_cx - sx * size / 2], [0, s, src_cy - s * size / 2]], np.float64)


def crop(image, target, centre, zoom, size, flip):
    """image HxWx3 uint8, target HxW uint8 -> (size x size x 3 uint8, size x size uint8).
    Outside the photo the image repeats its edge (as the product's tiles do) and the
    target is IGNORE."""
    m = _affine(centre[0], centre[1], zoom, size, flip)
    flags = cv2.WARP_INVERSE_MAP | (cv2.INTER_AREA if zoom < 1 else cv2.INTER_LINEAR)
    img = cv2.warpAffine(image, m, (size, size), flags=flags, borderMode=cv2.BORDER_REPLICATE)
    tgt = cv2.warpAffine(target, m, (size, size), flags=cv2.WARP_INVERSE_MAP | cv2.INTER_NEAREST,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=IGNORE)
    return img, tgt


def colour(img, rng):
    """uint8 RGB -> float RGB [0,1] with jittered exposure, contrast, saturation, white balance, gamma."""
    return colour_float(img.astype(np.float32) / 255.0, rng)


def colour_float(x, rng):
    """The same jitter on float RGB [0,1]."""
    x = x * rng.uniform(0.92, 1.08, 3).astype(np.float32)
    grey = x.mean(axis=2, keepdims=True)
    x = grey + (x - grey) * rng.uniform(0.7, 1.3)
    mean = x.mean()
    x = mean + (x - mean) * rng.uniform(0.75, 1.25)
    x = np.clip(x * rng.uniform(0.75, 1.3), 0, 1)
    x = x ** rng.uniform(0.8, 1.25)
    if rng.random() < 0.2:
        x = cv2.GaussianBlur(x, (0, 0), rng.uniform(0.5, 1.2))
    return x


def sample(image, target, face_boxes, rng, size=256):
    """One training crop. face_boxes: teacher boxes [x, y, w, h] of the photo."""
    h, w = target.shape
    flip = rng.random() < 0.5
    if face_boxes and rng.random() < 0.5:
        # Close-up / half-length: face enlarged to 80-220 px, crop around head and body;
        # one in four an extreme close-up (220-500 px) where skin fills the whole crop,
        # as in a tight crop of a face.
        x, y, bw, bh = face_boxes[rng.integers(len(face_boxes))]
        side = max(bw, bh)
        lo, hi = (80, 220) if rng.random() < 0.75 else (220, 500)
        zoom = float(np.exp(rng.uniform(np.log(lo), np.log(hi)))) / side
        span = size / zoom
        cx = x + bw / 2 + rng.uniform(-0.45, 0.45) * span
        cy = y + bh / 2 + rng.uniform(-0.25, 0.6) * span
    else:
        # Full-length sizes (k = 1 on small photos, or a large photo at its factor).
        zoom = float(np.exp(rng.uniform(np.log(0.6), np.log(1.5))))
        skin = np.argwhere((target != 0) & (target != IGNORE)) if rng.random() < 0.7 else None
        if skin is not None and len(skin):
            cy, cx = skin[rng.integers(len(skin))] + rng.uniform(-60, 60, 2)
        else:
            cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    return crop(image, target, (cx, cy), zoom, size, flip)
