"""Skin-tone shift for training windows: the labelled skin made darker or lighter as another
person's skin would be, its texture kept.

The shift works in OKLab (a perceptual space: equal steps look equal at every lightness).
Inside the skin, lightness moves by a constant dL and chroma (the a, b plane) is scaled by c,
hue untouched: every pore, shadow and highlight keeps its difference in lightness to its
neighbours. A soft weight w (0 outside the skin, 1 inside, blurred at the edge) blends the
shift in, so no seam is drawn along the label's edge. Numpy only.
"""
import numpy as np

# sRGB (linear) -> LMS and LMS^(1/3) -> Lab of OKLab
_M1 = np.array([[0.4122214708, 0.5363325363, 0.0514459929],
                [0.2119034982, 0.6806995451, 0.1073969566],
                [0.0883024619, 0.2817188376, 0.6299787005]])
_M2 = np.array([[0.2104542553, 0.7936177850, -0.0040720468],
                [1.9779984951, -2.4285922050, 0.4505937099],
                [0.0259040371, 0.7827717662, -0.8086757660]])
_M1_INV = np.linalg.inv(_M1)
_M2_INV = np.linalg.inv(_M2)

# Mean OKLab lightness of skin from the darkest to the lightest skin tones a window is moved to
TONE_RANGE = (0.32, 0.86)
CHROMA_RANGE = (0.8, 1.3)


def _to_linear(x):
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


def _to_srgb(x):
    x = np.clip(x, 0, 1)
    return np.where(x <= 0.0031308, 12.92 * x, 1.055 * x ** (1 / 2.4) - 0.055)


def srgb_to_oklab(rgb):
    """... x 3 sRGB in [0, 1] -> ... x 3 OKLab (L in [0, 1])."""
    lms = _to_linear(np.asarray(rgb, np.float64)) @ _M1.T
    return np.cbrt(lms) @ _M2.T


def _oklab_to_linear(lab):
    return ((np.asarray(lab, np.float64) @ _M2_INV.T) ** 3) @ _M1_INV.T


def oklab_to_srgb(lab):
    """... x 3 OKLab -> ... x 3 sRGB, clipped to [0, 1]."""
    return _to_srgb(_oklab_to_linear(lab))


def into_gamut(lab, steps=12):
    """Colours outside sRGB brought in by lowering their chroma alone (bisection on the
    factor), so that lightness and hue stay as asked and clipping does not flatten texture."""
    lab = np.array(lab, np.float64)
    lin = _oklab_to_linear(lab)
    out = ((lin < -1e-7) | (lin > 1 + 1e-7)).any(-1)
    if not out.any():
        return lab
    sel = lab[out]
    lo, hi = np.zeros(len(sel)), np.ones(len(sel))
    for _ in range(steps):
        mid = (lo + hi) / 2
        trial = np.concatenate([sel[:, :1], sel[:, 1:] * mid[:, None]], 1)
        lin = _oklab_to_linear(trial)
        inside = ((lin >= -1e-7) & (lin <= 1 + 1e-7)).all(-1)
        lo, hi = np.where(inside, mid, lo), np.where(inside, hi, mid)
    sel[:, 1:] *= lo[:, None]
    lab[out] = sel
    return lab


def shift_tone(rgb, weight, d_lightness, chroma):
    """rgb HxWx3 float sRGB [0, 1], weight HxW in [0, 1]: lightness + w * dL, chroma scaled by
    1 + w * (c - 1) (less where sRGB cannot show that chroma at that lightness). Returns
    float32 sRGB."""
    lab = srgb_to_oklab(rgb)
    w = np.asarray(weight, np.float64)
    lab[..., 0] += w * d_lightness
    lab[..., 1:] *= (1 + w * (chroma - 1))[..., None]
    return oklab_to_srgb(into_gamut(lab)).astype(np.float32)


def random_shift(rgb, weight, rng):
    """A shift of the skin under weight towards a skin tone drawn from TONE_RANGE (dark tones
    drawn as often as light ones). rgb as shift_tone; unchanged without skin."""
    sel = weight > 0.5
    if not sel.any():
        return np.asarray(rgb, np.float32)
    mean_l = float(srgb_to_oklab(rgb[sel])[:, 0].mean())
    target = rng.uniform(*TONE_RANGE)
    return shift_tone(rgb, weight, target - mean_l, rng.uniform(*CHROMA_RANGE))
