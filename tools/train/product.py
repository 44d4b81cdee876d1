"""The product's numbers the training mirrors, read from the engine's own header
(engine/network_scale.h), and its reduction rule on them; numpy only.

    python3 -m tools.train.product            the numbers as read
    python3 -m tools.train.product --factors  "width height class factor" over a grid of photo
                                              sizes (the engine's test compares its own rule)
"""
import os
import re
import sys

import numpy as np

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "engine", "network_scale.h")


def read_numbers(path=HEADER):
    """{name: value} of the header's `constexpr int|float|double kName = number;` lines."""
    with open(path) as f:
        found = re.findall(r"^constexpr (int|float|double) (k\w+) = ([0-9.]+)f?;", f.read(), re.M)
    return {name: int(value) if kind == "int" else float(value) for kind, name, value in found}


_NUMBERS = read_numbers()
TILE_SIZE = _NUMBERS["kTileSize"]
TILE_STRIDE = _NUMBERS["kTileStride"]
SKIN_SCALE_BASE = _NUMBERS["kSkinScaleBase"]
PIXELS_PER_CLASS = _NUMBERS["kPixelsPerClass"]
LARGEST_FACTOR = _NUMBERS["kLargestFactor"]
# Face-size thresholds of the portrait classes: above CLOSE_UP_ABOVE close-up, and so on.
CLOSE_UP_ABOVE = _NUMBERS["kCloseUpAbove"]
HALF_LENGTH_ABOVE = _NUMBERS["kHalfLengthAbove"]
FULL_LENGTH_ABOVE = _NUMBERS["kFullLengthAbove"]
# Network pixels of context a tile has past its core on each side.
TILE_MARGIN = (TILE_SIZE - TILE_STRIDE) // 2


def network_factor(width, height, portrait_class, scale_base=SKIN_SCALE_BASE, scale_factor=100.0):
    """The engine's reduction factor k for a photo of width x height, in its float arithmetic."""
    m = portrait_class * PIXELS_PER_CLASS * scale_base
    q = np.float32((width + height) // 2) / (np.float32(m) / np.float32(scale_factor))
    r = min(int(q), LARGEST_FACTOR)
    return 1 if r < 2 else r


def factor_grid():
    """(width, height, class) over sizes around every factor step, odd sizes and the cap."""
    sides = (5, 349, 350, 699, 700, 1049, 1050, 2000, 3001, 4000, 6000, 8749, 8750, 20001, 30000)
    return [(w, h, c) for w in sides for h in sides[::3] for c in (1, 2, 3)]


def main():
    if sys.argv[1:] == ["--factors"]:
        for w, h, c in factor_grid():
            print(w, h, c, network_factor(w, h, c))
    else:
        for name, value in sorted(_NUMBERS.items()):
            print(name, value)


if __name__ == "__main__":
    main()
