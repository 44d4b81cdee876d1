"""Exports the trained networks to our model format (version 5) with tools/cnn, and checks
that the file means the trained network: PyTorch, the numpy engine reference of the
layer graph and (when built) our engine through `nnrun` must agree on the same inputs.

usage: python3 -m tools.train.export [--seg out/seg.pt] [--facesize out/facesize.pt] [--nnrun PATH]
writes out/segmentationSkin_3classes.cnn and out/regression_facesize.cnn
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
import torch

from . import common
from . import engine_ref
from . import nets
from ..cnn.cnnwriter import CNNWriter

SEG_NAME = "segmentationSkin_3classes.cnn"
FACESIZE_NAME = "regression_facesize.cnn"
# Model timestamp reported by the engine (Model version in the About text): yymmddhh.
TIMESTAMP = 26121603


def write_graph(graph, path):
    """Graph records -> .cnn file; returns the path."""
    w = CNNWriter()
    w.set_timestamp(TIMESTAMP)
    channels = []  # output channels per layer, to fill the writer's channel arguments
    for rec in graph.layers:
        ins = rec["inputs"]
        op = rec["op"]
        if op == "inpu":
            w.input(rec["channels"])
            c = rec["channels"]
        elif op == "co2d":
            weights = rec["w"]  # (Cout, Cin, KH, KW)
            cout, cin, kh, kw = weights.shape
            w.conv2d(ins[0], cin, cout, weights.transpose(0, 2, 3, 1), rec["b"], filter_width=kw,
                     filter_height=kh, activation=rec["act"])
            c = cout
        elif op == "maxp":
            w.max_pooling(ins[0])
            c = channels[ins[0]]
        elif op == "avg2":
            w.average_pooling(ins[0])
            c = channels[ins[0]]
        elif op == "upsb":
            w.op("upsb", ins)
            c = channels[ins[0]]
        elif op == "conc":
            w.concatenate(ins)
            c = sum(channels[i] for i in ins)
        elif op in ("mult", "add"):
            w.op(op.ljust(4), ins)
            c = channels[ins[0]]
        elif op == "dens":
            cin, cout = rec["w"].shape
            w.dense(ins[0], cin, cout, rec["w"], rec["b"], activation=rec["act"])
            c = cout
        else:
            raise ValueError("no writer mapping for " + op)
        channels.append(c)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    w.write(path)
    return path


def nnrun_output(nnrun, model, x_hwc):
    """Our engine's output for one HxWxC float input (None when nnrun is not available)."""
    if not nnrun or not os.path.exists(nnrun):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.npy"), os.path.join(tmp, "out.npy")
        np.save(src, x_hwc.astype(np.float32))
        subprocess.run([nnrun, model, "--input", src, "--output", dst], check=True, capture_output=True)
        return np.load(dst)


def check(model, graph, path, inputs, nnrun):
    """Max abs differences PyTorch vs numpy reference vs engine over the given inputs."""
    model.eval()
    worst = {"reference": 0.0, "engine": None}
    for x in inputs:
        with torch.no_grad():
            y = model(torch.from_numpy(x).permute(2, 0, 1)[None].float())[0].double().numpy()
        if y.ndim == 3:
            y = y.transpose(1, 2, 0)
        ref = engine_ref.run(graph, x)
        worst["reference"] = max(worst["reference"], float(np.abs(ref - y.reshape(ref.shape)).max()))
        eng = nnrun_output(nnrun, path, x)
        if eng is not None:
            d = float(np.abs(eng.reshape(-1) - y.reshape(-1)).max())
            worst["engine"] = d if worst["engine"] is None else max(worst["engine"], d)
    return worst


def test_inputs(shape, photos, seed=0):
    """Random noise plus real photos resized to the shape (H, W)."""
    import cv2
    rng = np.random.default_rng(seed)
    xs = [rng.random(shape + (3,))]
    for p in photos:
        xs.append(cv2.resize(common.load_rgb(p), (shape[1], shape[0]), interpolation=cv2.INTER_AREA))
    return [x.astype(np.float64) for x in xs]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seg", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--facesize", default=os.path.join(common.OUT, "facesize.pt"))
    ap.add_argument("--nnrun", default=os.path.join(common.REPO, "build", "bin", "nnrun"))
    ap.add_argument("--seg-size", type=int, nargs=2, default=(320, 256), help="check input H W (multiples of 64: six poolings)")
    args = ap.parse_args()
    torch.set_num_threads(2)
    photos = [common.photo_path(p) for p in ("0004", "0008")]

    jobs = [(nets.load_skinnet, args.seg, SEG_NAME, tuple(args.seg_size)),
            (nets.load_facesize, args.facesize, FACESIZE_NAME, (256, 256))]
    for load, weights, name, shape in jobs:
        if not os.path.exists(weights):
            print(f"{name}: no trained weights at {weights}, skipped")
            continue
        model = load(weights)
        graph = model.to_graph()
        path = write_graph(graph, os.path.join(common.OUT, name))
        worst = check(model, graph, path, test_inputs(shape, photos), args.nnrun)
        engine = "nnrun not built" if worst["engine"] is None else f"{worst['engine']:.2e}"
        print(f"{name}: {graph.param_count()} parameters, {len(graph.layers)} layers, "
              f"{os.path.getsize(path)} bytes; max |PyTorch - reference| {worst['reference']:.2e}, "
              f"max |PyTorch - engine| {engine}")


if __name__ == "__main__":
    main()
