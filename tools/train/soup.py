"""A uniform average of segmentation checkpoints from one line of training (each run went on
from the one before, or two runs from the same start), with its batch-norm statistics
measured anew on training windows: the averaged weights need statistics of their own.

    soup.py OUT.pt A.pt B.pt …   [--windows N]
"""
import argparse
import types

import numpy as np
import torch

import common
import nets
import tiles
import train_seg


def average(paths):
    sds = [torch.load(p) for p in paths]
    assert all(sd.keys() == sds[0].keys() for sd in sds), "checkpoints of one architecture only"
    return {k: (sum(sd[k].double() for sd in sds) / len(sds)).to(v.dtype) if v.is_floating_point() else v
            for k, v in sds[0].items()}


def measure_batch_norm(model, windows):
    """Running statistics as the plain mean over `windows` product-shaped training windows."""
    faces = common.load_faces()
    data = train_seg.load_split([p for p in common.labelled_ids() if not common.is_validation(p)], faces)
    probs = train_seg.photo_weights(data, 3.0)
    args = types.SimpleNamespace(product_share=0.8, realism=tuple(tiles.REALISM_ALL), small_faces=0.35)
    rng = np.random.default_rng(7)
    for m in model.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.reset_running_stats()
            m.momentum = None
    model.train()
    with torch.no_grad():
        for _ in range(windows // 3):
            model.logits(train_seg.batch(data, probs, rng, 3, 384, args)[0])
    return model.eval()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--windows", type=int, default=360)
    args = ap.parse_args()
    torch.set_num_threads(1)
    model = nets.load_skinnet(args.checkpoints[0])
    model.load_state_dict(average(args.checkpoints))
    train_seg.save(measure_batch_norm(model, args.windows), args.out)
    print(f"{args.out}: the average of {len(args.checkpoints)} checkpoints, batch norm measured on "
          f"{args.windows} windows")


if __name__ == "__main__":
    main()
