"""Writes one model file per version (unversioned, 0 ... 5), each holding every layer kind
that version can store: the model writer's check (check_model_writer.py) and the model
reader's fuzz seeds. Usage: write_models.py OUTPUT_FOLDER (the writer program: see cnnwriter.py)."""

import os
import sys

import numpy as np

from tools.cnn.cnnwriter import UNVERSIONED, CNNWriter


def values(count, seed):
    """Deterministic floats; computed in double and rounded to float32 exactly as the C++ side."""
    i = np.arange(count, dtype=np.int64)
    return (((i * 37 + seed * 11) % 101) / 101.0 - 0.5).astype(np.float32)


def build(version):
    w = CNNWriter(version)
    if version >= 3:
        w.set_timestamp(123456)
        w.set_stride_offset_mode(1)
    if version >= 4:
        w.set_inputs_count(2)
    dilation = 2 if version >= 2 else 1
    x = w.input(4 if version >= 4 else 3)
    c = 4 if version >= 4 else 3
    x = w.conv2d(x, c, 8, values(3 * 3 * c * 8, 1), values(8, 2), stride=2, dilation=dilation, activation="relu")
    d = w.depthwise(x, 8, values(5 * 5 * 8, 3), values(8, 4), filter_width=5, filter_height=5, activation="sigm")
    s = w.separable(d, 8, 6, values(3 * 3 * 8, 5), values(8 * 6, 6), values(6, 7), activation="lre3")
    m = w.max_pooling(s)
    a = w.average_pooling(s, pool_size=3, stride=1)
    w.concatenate([s, a])
    w.concatenate([s, a, s])
    for code in ["add ", "subt", "mult", "mmul"]:
        w.op(code, [s, a])
    for code in ["inve", "elu ", "relu", "lre3", "lre1", "mre1", "ups2", "upsb", "AX+B", "gavg", "gmax"]:
        w.op(code, [m])
    w.op("none", [])
    w.dense(m, 10, 3, values(30, 8), values(3, 9), activation="elu ")
    w.group_norm(s, 3, values(6, 10), values(6, 11))
    w.reshape(s, 2, 3, 4)
    w.tile(s, 7, 5, 6)
    w.transpose(s)
    w.clip(s, -0.25, 2.5)
    w.split(s, 1, 4)
    w.zero(5)
    for code in ["IIRB", "IIRH", "IIRV", "ideM", "Bila", "SBlu"]:
        w.filter(code, [s], [1.5, -0.75])
    w.filter("Satu", [s], [0.3])
    w.filter("Mix2", [s, a], [1, 0.5, -0.1, 0.2, 0.01, 0.05])
    if version >= 5:
        w.add_output_index(m)
        w.add_output_index(s)
    return w


def main():
    folder = sys.argv[1]
    for version in [UNVERSIONED, 0, 1, 2, 3, 4, 5]:
        build(version).write(os.path.join(folder, "model_v%d.cnn" % version))


if __name__ == "__main__":
    main()
