"""A uniform average of segmentation checkpoints from one line of training (each run went on
from the one before, or two runs from the same start), with its batch-norm statistics
measured anew on training windows: the averaged weights need statistics of their own.

    soup.py OUT.pt A.pt B.pt …   [--windows N] [the window options the runs trained with,
                                  as train_seg.py takes them: --small-faces 0.35 …]
"""
import argparse

import numpy as np
import torch

import nets
import train_seg


def average(paths):
    sds = [torch.load(p) for p in paths]
    assert all(sd.keys() == sds[0].keys() for sd in sds), "checkpoints of one architecture only"
    return {k: (sum(sd[k].double() for sd in sds) / len(sds)).to(v.dtype) if v.is_floating_point() else v
            for k, v in sds[0].items()}


def measure_batch_norm(model, args):
    """Running statistics as the plain mean over `args.windows` training windows drawn as
    training draws them."""
    data, probs = train_seg.training_data(args)
    rng = np.random.default_rng(7)
    for m in model.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.reset_running_stats()
            m.momentum = None
    model.train()
    with torch.no_grad():
        for _ in range(args.windows // 3):
            model.logits(train_seg.batch(data, probs, rng, 3, 384, args)[0])
    return model.eval()


def main():
    ap = argparse.ArgumentParser(parents=[train_seg.window_options()])
    ap.add_argument("out")
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--windows", type=int, default=360)
    args = ap.parse_args()
    torch.set_num_threads(1)
    model = nets.load_skinnet(args.checkpoints[0])
    model.load_state_dict(average(args.checkpoints))
    train_seg.save(measure_batch_norm(model, args), args.out)
    print(f"{args.out}: the average of {len(args.checkpoints)} checkpoints, batch norm measured on "
          f"{args.windows} windows")


if __name__ == "__main__":
    main()
