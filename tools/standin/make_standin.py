"""Stand-in networks until the trained ones exist: a colour rule for skin written as a few
1 x 1 convolutions, so the engine, the demo and the tests run the real pipeline end to end.

    /usr/bin/python3 -m tools.standin.make_standin [OUT_DIR]     (default resources/files)

segmentationSkin_3classes.cnn  RGB tile -> 3 channels at the same size: not skin, face skin,
                               body skin. p = product of five soft colour conditions on
                               R, G, B (0..1), blurred over 11 x 11 pixels; the outputs are
                               1 - p, p / 2, p / 2 (the rule cannot tell face from body).
regression_facesize.cnn        256 x 256 RGB thumbnail -> 1 value: the share of skin-coloured
                               pixels, times 1.5, as the face-size estimate.
"""

import os
import sys

import numpy as np

from ..cnn.cnnwriter import CNNWriter

HERE = os.path.dirname(os.path.abspath(__file__))

# Each condition is sigmoid(w . (R, G, B) + b).
CONDITIONS = [
    ([40.0, -40.0, 0.0], -1.2),   # red above green (R - G > 0.03)
    ([30.0, 0.0, -30.0], -3.0),   # red well above blue (R - B > 0.1)
    ([20.0, 0.0, 0.0], -6.0),     # not too dark (R > 0.3)
    ([-25.0, 25.0, 0.0], 10.0),   # not saturated red (R - G < 0.4)
    ([0.0, 30.0, -30.0], -0.9),   # green above blue (G - B > 0.03): skin is never grey
]
BLUR_SIDE = 11
FACE_SIZE_GAIN = 1.5


def gaussian(side, sigma):
    axis = np.arange(side) - (side - 1) / 2.0
    kernel = np.exp(-(axis[:, None] ** 2 + axis[None, :] ** 2) / (2.0 * sigma * sigma))
    return (kernel / kernel.sum()).astype(np.float32)


def skin_probability(writer, image):
    """One channel: the product of the soft colour conditions, smoothed."""
    terms = []
    for weights, bias in CONDITIONS:
        terms.append(writer.conv2d(image, 3, 1, np.array(weights, np.float32).reshape(1, 1, 1, 3),
                                   np.array([bias], np.float32), filter_width=1, filter_height=1,
                                   activation="sigm"))
    p = terms[0]
    for term in terms[1:]:
        p = writer.op("mult", [p, term])
    return writer.depthwise(p, 1, gaussian(BLUR_SIDE, 2.5).reshape(BLUR_SIDE, BLUR_SIDE, 1),
                            np.zeros(1, np.float32), filter_width=BLUR_SIDE, filter_height=BLUR_SIDE)


def segmentation():
    writer = CNNWriter()
    p = skin_probability(writer, writer.input(3))
    writer.conv2d(p, 1, 3, np.array([-1.0, 0.5, 0.5], np.float32).reshape(3, 1, 1, 1),
                  np.array([1.0, 0.0, 0.0], np.float32), filter_width=1, filter_height=1)
    return writer


def face_size():
    writer = CNNWriter()
    share = writer.op("gavg", [skin_probability(writer, writer.input(3))])
    writer.conv2d(share, 1, 1, np.array([FACE_SIZE_GAIN], np.float32).reshape(1, 1, 1, 1),
                  np.zeros(1, np.float32), filter_width=1, filter_height=1)
    return writer


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "resources", "files")
    for name, writer in (("segmentationSkin_3classes", segmentation()), ("regression_facesize", face_size())):
        path = os.path.join(out, name + ".cnn")
        writer.write(path)
        print("%s: %d layers, %d bytes" % (path, writer.layer_count(), len(writer.to_bytes())))


if __name__ == "__main__":
    main()
