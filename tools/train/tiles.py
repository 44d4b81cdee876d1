"""Training windows shaped like what the product feeds the segmentation network.

The product cuts a photo of W x H pixels into tiles of 1088·k pixels, reduces each by k
(box average) and repeats the photo's edge pixels where a tile reaches past it; k comes
from the portrait class: k = floor(((W + H) / 2) / (350 · class)), at most 25, and 1 when
that is below 2. So the network sees the photo at 1/k, a close-up with an average side of
350 to 700 px (face 150 to 400 px), a half-length of 700 to 1400, a full-length of 1050 to
2100 (smaller photos are not reduced), surrounded by edge streaks that reach up to 320 px
past the photo.

A sample here: draw a photo (0.3 to 45 megapixels, an aspect, a portrait class, the
person's size in the frame for that class), frame one CCP person that way at network
scale, and cut a training window from the tile around it: the photo part rendered from the
CCP photo (enlarged when the framing asks for it, then given the grain, sharpness and JPEG
traces of a real photo), the part past the photo edge-repeated, its labels ignored.

Sections: photo framing · realism · windows (the product's numbers and factor: product.py)
"""
import cv2
import numpy as np

from . import product
from .product import network_factor  # noqa: F401 (the product's factor, for drawing training photos)

IGNORE = 255
MARGIN = product.TILE_MARGIN  # network pixels of context a tile has past its core


# --- photo framing ---------------------------------------------------------------------
# Relative face size s = face side / sqrt(frame area) per portrait class; the face-size
# network's bands are about s > 0.40 close-up, 0.22 .. 0.40 half-length, below full-length.
# The ranges overlap because users also pick the class by hand.
FACE_SHARE = {1: (0.30, 0.85), 2: (0.17, 0.45), 3: (0.05, 0.25)}
ASPECTS = (2 / 3, 3 / 4, 4 / 5, 1.0, 5 / 4, 4 / 3, 3 / 2, 16 / 9, 9 / 16)


def draw_photo(rng, portrait_class=None, small_face=False):
    """(network-scale width, height, face side at network scale, k, class). small_face: a
    full-length photo under 4 megapixels (k = 1) whose face is 50-120 px, as on CCP's own
    photos; the draws above make such faces rare (7 % of the windows)."""
    cls = 3 if small_face else portrait_class or int(rng.choice([1, 2, 3], p=[0.45, 0.3, 0.25]))
    mp = float(np.exp(rng.uniform(np.log(0.3), np.log(4.0 if small_face else 45.0)))) * 1e6
    aspect = float(rng.choice(ASPECTS))  # width / height
    big_w, big_h = int(np.sqrt(mp * aspect)), int(np.sqrt(mp / aspect))
    k = network_factor(big_w, big_h, cls)
    w, h = big_w // k, big_h // k
    if small_face:
        return w, h, float(np.exp(rng.uniform(np.log(50), np.log(120)))), k, cls
    face = rng.uniform(*FACE_SHARE[cls]) * np.sqrt(w * h)
    return w, h, face, k, cls


# --- realism -----------------------------------------------------------------------------

def _jpeg(img8, quality):
    ok, buf = cv2.imencode(".jpg", img8, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
    return cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)


def realism(img, zoom, k, rng, enabled):
    """uint8 RGB photo part at network scale -> float [0,1]. zoom: enlargement of the CCP
    pixels (above 1 the part is blurry); k: the product's reduction (averages noise away).
    enabled: the set of steps to draw from (REALISM_ALL)."""
    x = img.astype(np.float32) / 255.0
    if "texture" in enabled and zoom > 1.3 and rng.random() < 0.6:
        # Pore-scale luminance texture: fine noise at the new pixel size, softened a little,
        # multiplicative so that it shows more on lit skin than in shadows.
        t = rng.normal(0, 1, x.shape[:2]).astype(np.float32)
        t = cv2.GaussianBlur(t, (0, 0), rng.uniform(0.5, 1.5))
        x = x * (1 + rng.uniform(0.01, 0.05) * t[..., None])
    if "sharpen" in enabled and zoom > 1.3 and rng.random() < 0.6:
        soft = cv2.GaussianBlur(x, (0, 0), rng.uniform(0.6, 0.3 + 0.4 * zoom))
        x = x + rng.uniform(0.3, 1.5) * (x - soft)
    if "shade" in enabled and rng.random() < 0.35:
        x = cast_shade(x, rng)
    if "noise" in enabled and rng.random() < 0.6:
        sigma = rng.uniform(0.002, 0.03) / np.sqrt(k)
        n = rng.normal(0, sigma, x.shape[:2] + (1,)) + rng.normal(0, sigma * 0.5, x.shape)
        x = x + n.astype(np.float32)
    if "light" in enabled and zoom > 1.3 and rng.random() < 0.4:
        x = studio_light(x, rng)
    x = np.clip(x, 0, 1)
    if "jpeg" in enabled and rng.random() < 0.5:
        x = _jpeg((x * 255).round().astype(np.uint8), rng.uniform(45, 95)).astype(np.float32) / 255.0
    return x


REALISM_ALL = ("texture", "sharpen", "noise", "jpeg", "light", "backdrop", "shade")


def cast_shade(x, rng):
    """Soft cast shadows at any zoom: a few smooth blobs, up to 65 % darker and a little
    bluer inside, with edges from soft to fairly crisp. Arms and legs in the shade of the
    body or a tree are the skin the network missed most, further in from the edge."""
    h, w = x.shape[:2]
    cells = int(rng.integers(2, 6))
    field = cv2.resize(rng.random((cells, cells)).astype(np.float32), (w, h), interpolation=cv2.INTER_CUBIC)
    crisp = rng.uniform(6, 30)
    inside = 1 / (1 + np.exp(-crisp * (field - rng.uniform(0.4, 0.7))))
    keep = (1 - rng.uniform(0.2, 0.65)) * np.array([rng.uniform(0.85, 1), rng.uniform(0.92, 1), 1], np.float32)
    return x * (1 - inside[..., None] * (1 - keep))


def studio_light(x, rng):
    """A key light from one side: a smooth multiplicative ramp across the part, so one
    cheek is up to 45 % darker than the other, as under a single studio lamp."""
    h, w = x.shape[:2]
    angle = rng.uniform(0, 2 * np.pi)
    v, u = np.mgrid[0:h, 0:w].astype(np.float32)
    t = (np.cos(angle) * (u / max(w, 1) - 0.5) + np.sin(angle) * (v / max(h, 1) - 0.5)) * 2
    ramp = 1 + rng.uniform(0.1, 0.45) * np.clip(t, -1, 1)
    return x * ramp[..., None].astype(np.float32)


def studio_backdrop(image, person, rng):
    """Paints everything but the labelled person with a plain studio backdrop: one colour
    (a grey, or a muted hue, skin-like ones included), a soft gradient and a light spot.
    person: HxW uint8, 1 on the person (CCP's non-background labels)."""
    h, w = person.shape
    if rng.random() < 0.5:
        base = np.full(3, rng.uniform(0.08, 0.95), np.float32)
    else:
        hsv = np.uint8([[[rng.integers(0, 180), rng.integers(25, 160), rng.integers(40, 235)]]])
        base = cv2.cvtColor(hsv, cv2.COLOR_HSV2RGB)[0, 0].astype(np.float32) / 255
    v, u = np.mgrid[0:h, 0:w].astype(np.float32)
    u, v = u / w - 0.5, v / h - 0.5
    angle = rng.uniform(0, 2 * np.pi)
    shade = 1 + rng.uniform(0, 0.35) * (np.cos(angle) * u + np.sin(angle) * v) * 2
    sx, sy = rng.uniform(-0.3, 0.3, 2)
    shade += rng.uniform(0, 0.3) * np.exp(-((u - sx) ** 2 + (v - sy) ** 2) / (2 * rng.uniform(0.1, 0.4) ** 2))
    back = np.clip(base * shade[..., None], 0, 1) * 255
    alpha = cv2.GaussianBlur(person.astype(np.float32), (0, 0), rng.uniform(0.6, 2.0))[..., None]
    return (image * alpha + back * (1 - alpha)).round().astype(np.uint8)


# --- windows -------------------------------------------------------------------------------

def _render(image, target, a, x0, y0, x1, y1):
    """Renders network-scale rectangle [x0,x1) x [y0,y1) of the framed photo; a maps
    network-scale coordinates to CCP coordinates. Outside the CCP photo the target is IGNORE."""
    w, h = x1 - x0, y1 - y0
    m = a.copy()
    m[:, 2] += m[:, 0] * x0 + m[:, 1] * y0
    tgt = cv2.warpAffine(target, m, (w, h), flags=cv2.WARP_INVERSE_MAP | cv2.INTER_NEAREST,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=IGNORE)
    s = abs(a[1, 1])
    if s > 1:  # reducing: average the CCP pixels first, as the product's box reduction does
        image = cv2.resize(image, None, fx=1 / s, fy=1 / s, interpolation=cv2.INTER_AREA)
        m = m / s
    img = cv2.warpAffine(image, m, (w, h), flags=cv2.WARP_INVERSE_MAP | cv2.INTER_CUBIC,
                         borderMode=cv2.BORDER_REFLECT)
    return img, tgt


def product_window(image, target, face_box, rng, size, hard_points=None, realism_steps=REALISM_ALL,
                   portrait_class=None, person=None, small_face=False):
    """One training window (size x size float RGB, size x size class target), its k and
    its portrait class.

    image HxWx3 uint8 RGB, target HxW class bytes, face_box [x, y, w, h] of the person
    (teacher box). hard_points: (N, 2) array of (y, x) CCP pixels worth centring on
    (skin-coloured clothing), or None. person: HxW uint8 person mask; with it a third of
    the close-ups get a plain studio backdrop ("backdrop" step). small_face: see draw_photo."""
    w, h, face, k, cls = draw_photo(rng, portrait_class, small_face)
    if "backdrop" in realism_steps and person is not None and cls == 1 and rng.random() < 0.35:
        image = studio_backdrop(image, person, rng)
    fx, fy, fw, fh = face_box
    side = max(fw, fh)
    zoom = face / side
    # Where the face sits in the frame: near the top third for people, anywhere sideways.
    cx_net = rng.uniform(0.3, 0.7) * w
    cy_net = rng.uniform(0.2, 0.45) * h if cls == 1 else rng.uniform(0.08, 0.35) * h
    flip = rng.random() < 0.5
    # a: network-scale (u, v) -> CCP (x, y)
    sx = (-1 if flip else 1) / zoom
    a = np.array([[sx, 0, fx + fw / 2 - sx * cx_net], [0, 1 / zoom, fy + fh / 2 - cy_net / zoom]], np.float64)
    # The framed photo holds only what the CCP photo holds: clip the frame to it.
    ih, iw = target.shape
    u_lo, u_hi = sorted(((0 - a[0, 2]) / sx, (iw - a[0, 2]) / sx))
    v_lo, v_hi = (0 - a[1, 2]) * zoom, (ih - a[1, 2]) * zoom
    px0, py0 = int(max(0, np.ceil(u_lo))), int(max(0, np.ceil(v_lo)))
    px1, py1 = int(min(w, np.floor(u_hi))), int(min(h, np.floor(v_hi)))
    if px1 - px0 < 16 or py1 - py0 < 16:
        return None
    # Window origin (network scale): on a hard negative, on skin, or anywhere on the tile
    # around the photo (the tile reaches MARGIN px past it and more on the far sides).
    pick = rng.random()
    if hard_points is not None and len(hard_points) and pick < 0.25:
        y, x = hard_points[rng.integers(len(hard_points))]
        c = ((x - a[0, 2]) / sx, (y - a[1, 2]) * zoom)
    elif pick < 0.7:
        skin = np.argwhere((target != 0) & (target != IGNORE))
        y, x = skin[rng.integers(len(skin))] if len(skin) else (fy + fh / 2, fx + fw / 2)
        c = ((x - a[0, 2]) / sx, (y - a[1, 2]) * zoom)
    else:
        c = (rng.uniform(px0 - 0.3 * size, px1 + 0.3 * size), rng.uniform(py0 - 0.3 * size, py1 + 0.3 * size))
    # Keep at least half a window of photo in each direction (all of it when the photo is
    # smaller), and the window inside the tile's reach.
    ov_x, ov_y = min(px1 - px0, size // 2), min(py1 - py0, size // 2)
    lo_x, hi_x = max(px0 - MARGIN, px0 - size + ov_x), min(px1 + MARGIN - size, px1 - ov_x)
    lo_y, hi_y = max(py0 - MARGIN, py0 - size + ov_y), min(py1 + MARGIN - size, py1 - ov_y)
    wx0 = int(np.clip(c[0] + rng.uniform(-0.35, 0.35) * size - size / 2, lo_x, hi_x))
    wy0 = int(np.clip(c[1] + rng.uniform(-0.35, 0.35) * size - size / 2, lo_y, hi_y))
    # The photo part of the window, rendered and made photo-like, then the edge repetition.
    rx0, ry0 = max(wx0, px0), max(wy0, py0)
    rx1, ry1 = min(wx0 + size, px1), min(wy0 + size, py1)
    img, tgt = _render(image, target, a, rx0, ry0, rx1, ry1)
    img = realism(img, zoom, k, rng, realism_steps)
    top, left = ry0 - wy0, rx0 - wx0
    bottom, right = wy0 + size - ry1, wx0 + size - rx1
    x = _pad(img, top, bottom, left, right, cv2.BORDER_REPLICATE)
    y = _pad(tgt, top, bottom, left, right, cv2.BORDER_CONSTANT, IGNORE)
    return x.astype(np.float32), y, k, cls


def _pad(a, top, bottom, left, right, mode, value=0):
    return cv2.copyMakeBorder(a, top, bottom, left, right, mode, value=value)
