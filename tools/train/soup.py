"""A uniform average of segmentation checkpoints from one line of training (each run went on
from the one before, or two runs from the same start), with its batch-norm statistics
measured anew on training windows: the averaged weights need statistics of their own.

    python3 -m tools.train.soup OUT.pt A.pt B.pt …   [--windows N] [the window options the runs trained with,
                                  as train_seg.py takes them: --small-faces 0.35 …]
"""
import argparse

import torch

from . import closeup_windows
from . import nets
from . import train_seg


def average(paths):
    sds = [nets.load_skinnet(p).state_dict() for p in paths]  # keys of one kind, old checkpoints included
    assert all(sd.keys() == sds[0].keys() for sd in sds), "checkpoints of one architecture only"
    assert len({float(sd["mirror"]) for sd in sds}) == 1, "checkpoints with and without the mirrored pass"
    return {k: (sum(sd[k].double() for sd in sds) / len(sds)).to(v.dtype) if v.is_floating_point() else v
            for k, v in sds[0].items()}


def main():
    ap = argparse.ArgumentParser(parents=[train_seg.window_options()])
    ap.add_argument("out")
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--windows", type=int, default=360)
    args = ap.parse_args()
    torch.set_num_threads(1)
    model = nets.load_skinnet(args.checkpoints[0])
    model.load_state_dict(average(args.checkpoints))
    data, probs = train_seg.training_data(args)
    # Runs that trained on the real close-ups' windows get statistics measured on them too.
    closeups = closeup_windows.load() if args.closeups > 0 else None
    train_seg.save(train_seg.measure_batch_norm(model, data, probs, args.windows, args, closeups), args.out)
    print(f"{args.out}: the average of {len(args.checkpoints)} checkpoints, batch norm measured on "
          f"{args.windows} windows")


if __name__ == "__main__":
    main()
