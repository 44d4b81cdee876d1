"""The skin-tone shift of the training windows (tools/train/skin_tone.py): its colour space
against published values and its own inverse, and a shift that moves lightness and chroma by
what it is asked and keeps the texture and the pixels outside the skin."""
import sys

import numpy as np

from tools.train import skin_tone

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


# --- OKLab: reference colours (published with the space) and the round trip ---
for rgb, lab in (((1, 1, 1), (1.0, 0.0, 0.0)), ((0, 0, 0), (0.0, 0.0, 0.0)),
                 ((1, 0, 0), (0.627955, 0.224863, 0.125846)), ((0, 0, 1), (0.452014, -0.032457, -0.311528))):
    got = skin_tone.srgb_to_oklab(np.array(rgb, np.float64))
    expect(np.abs(got - lab).max() < 2e-4, f"OKLab of {rgb}: {got}, expected {lab}")

rng = np.random.default_rng(5)
for shape in ((1, 1), (7, 5), (33, 17)):
    rgb = rng.uniform(0, 1, shape + (3,))
    back = skin_tone.oklab_to_srgb(skin_tone.srgb_to_oklab(rgb))
    expect(np.abs(back - rgb).max() < 1e-6, f"round trip {shape}: off by {np.abs(back - rgb).max():.2e}")

# --- The shift on a textured skin patch beside a background (no clipping at these tones) ---
h, w = 24, 19
skin = (np.array([0.62, 0.45, 0.38]) + rng.normal(0, 0.03, (h, w, 3))).clip(0, 1)
weight = np.zeros((h, w))
weight[:, 6:] = 1.0
weight[:, 5] = 0.5  # a soft edge
for d_l, chroma in ((-0.3, 1.25), (-0.1, 0.8), (0.12, 1.0)):
    out = skin_tone.shift_tone(skin, weight, d_l, chroma)
    before, after = skin_tone.srgb_to_oklab(skin), skin_tone.srgb_to_oklab(out)
    inside = weight == 1
    dl = after[..., 0] - before[..., 0]
    expect(np.abs(dl[inside] - d_l).max() < 1e-5, f"dL {d_l}: lightness moved by {dl[inside].min()}..{dl[inside].max()}")
    expect(np.abs(dl[:, 5] - 0.5 * d_l).max() < 1e-5, f"dL {d_l}: half a shift on the soft edge")
    # chroma scaled as asked, less only where sRGB cannot show it (those pixels sit on its edge)
    ratio = np.hypot(after[..., 1], after[..., 2])[inside] / np.hypot(before[..., 1], before[..., 2])[inside]
    full = np.abs(ratio - chroma) < 1e-4
    edge = out[inside].min(-1) < 0.01
    expect(full.mean() > 0.5 and (ratio <= chroma + 1e-4).all() and (full | edge).all(),
           f"chroma x{chroma}: scaled by {ratio.min()}..{ratio.max()}")
    hue = np.arctan2(after[..., 2], after[..., 1]) - np.arctan2(before[..., 2], before[..., 1])
    expect(np.abs(hue[inside]).max() < 1e-4, f"dL {d_l}: hue turned by {np.abs(hue[inside]).max()}")
    # texture: differences in lightness between neighbours are kept
    tex_b, tex_a = np.diff(before[..., 0][:, 6:], axis=0), np.diff(after[..., 0][:, 6:], axis=0)
    expect(np.abs(tex_a - tex_b).max() < 1e-5, f"dL {d_l}: texture changed")
    expect(np.abs(out[:, :5] - skin[:, :5]).max() < 1e-6, f"dL {d_l}: pixels outside the skin changed")

# --- A random shift lands the skin's mean lightness inside the tone range ---
for seed in range(6):
    out = skin_tone.random_shift(skin.astype(np.float32), weight, np.random.default_rng(seed))
    mean_l = skin_tone.srgb_to_oklab(out[weight == 1])[:, 0].mean()
    lo, hi = skin_tone.TONE_RANGE
    expect(lo - 1e-3 <= mean_l <= hi + 1e-3, f"seed {seed}: skin lightness {mean_l:.3f} outside {lo}..{hi}")
expect(np.array_equal(skin_tone.random_shift(skin.astype(np.float32), np.zeros((h, w)), rng),
                      skin.astype(np.float32)), "no skin: the window changed")

for f in failures:
    print("FAIL:", f)
print("PASS" if not failures else f"FAIL ({len(failures)})")
sys.exit(1 if failures else 0)
