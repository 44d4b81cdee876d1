"""Trains FaceSizeNet within a time budget; reports category accuracy on a fixed set of
validation crops (validation photos and wallpapers only) after every epoch and keeps the
best checkpoint.

usage: nice -n 19 /usr/bin/python3 train_facesize.py --minutes 12
The loss is a Huber loss on the logit of t, so the narrow bands around the thresholds
(0.001, 0.14, 0.25) weigh as much as the wide ones; t = 0 is aimed at logit(1e-4).
--loss band adds what the product's classes care about: a hinge that pulls the logit into
its class's band (inside it by a margin), with the Huber term kept at a small weight so the
value stays ordered within a band.
--init-cnn starts from a shipped file (its batch norms measured on training thumbnails),
--wide draws the wider training crops of facesize_data, --backgrounds its further negatives,
--studio its studio close-ups, --landscapes its landscapes and further abstract art.
--edge-weight weighs the crops whose face size lies within 20 % of the half-length band's
edges (0.14, 0.25) more, --margin sets how far inside those edges the hinge pulls.
Each epoch is also scored on crops of the no-person check (pictures no training run sees);
the checkpoint kept is the one with the most right crops over both sets.
"""
import argparse
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import common
from . import facesize_data as fd
from . import from_cnn
from . import nets
from . import product

VAL_SAMPLES = 600
HELD_OUT_SAMPLES = 200


def logit_target(t):
    t = np.clip(np.asarray(t, np.float64), 1e-4, 1 - 1e-4)
    return torch.tensor(np.log(t / (1 - t)), dtype=torch.float32)


# The class bands in logit space (the product's thresholds 0.001, 0.14, 0.25).
_EDGES = [math.log(v / (1 - v)) for v in (product.FULL_LENGTH_ABOVE, product.HALF_LENGTH_ABOVE,
                                          product.CLOSE_UP_ABOVE)]
_BAND = {fd.NO_PERSON: (-math.inf, _EDGES[0]), fd.FULL_LENGTH: (_EDGES[0], _EDGES[1]),
         fd.HALF_LENGTH: (_EDGES[1], _EDGES[2]), fd.CLOSE_UP: (_EDGES[2], math.inf)}
# Logit units to stay inside each edge: the half-length band is 0.72 wide; between no person
# and full-length there is room for a wide margin, which keeps photos without a person well
# clear of the full-length class.
_MARGIN = {-math.inf: 0.0, _EDGES[0]: 1.0, _EDGES[1]: 0.25, _EDGES[2]: 0.25, math.inf: 0.0}
HUBER_WEIGHT = 0.3
EDGE_SHARE = 1.2  # "near an edge": t within this factor of 0.14 or 0.25


def edge_weights(t, weight):
    """Per-crop loss weights: weight for crops near the half-length band's edges, 1 elsewhere."""
    near = [any(1 / EDGE_SHARE < v / e < EDGE_SHARE for e in (0.14, 0.25)) for v in t]
    return torch.tensor([weight if n else 1.0 for n in near], dtype=torch.float32)


def band_loss(z, t, weights, margin):
    """Hinge on leaving the true class's band (by its edges' margins), plus a light Huber term."""
    margins = {**_MARGIN, _EDGES[1]: margin, _EDGES[2]: margin}
    bands = [_BAND[fd.category(v)] for v in t]
    lo = torch.tensor([b[0] + margins[b[0]] for b in bands], dtype=torch.float32)
    hi = torch.tensor([b[1] - margins[b[1]] for b in bands], dtype=torch.float32)
    hinge = F.relu(lo - z) + F.relu(z - hi)
    huber = F.huber_loss(z, logit_target(t), reduction="none")
    return ((hinge + HUBER_WEIGHT * huber) * weights).sum() / weights.sum()


def huber_loss(z, t, weights, margin):
    return (F.huber_loss(z, logit_target(t), reduction="none") * weights).sum() / weights.sum()


def to_batch(samples):
    x = torch.from_numpy(np.stack([s[0] for s in samples])).permute(0, 3, 1, 2).contiguous()
    return x, [s[1] for s in samples]


def validation_crops(seed=7, wide=False):
    """[(uint8 RGB crop, t)] of the validation photos: the fixed crops of a seed."""
    rng = np.random.default_rng(seed)
    src = fd.Source(validation=True, wide=wide)
    return [src.sample_crop(rng) for _ in range(VAL_SAMPLES)]


def thumbnails(crops, product=False):
    """The crops' thumbnails (made as the product makes them with product) as a batch, and their t."""
    make = fd.product_thumbnail if product else fd.thumbnail
    return to_batch([(make(c).astype(np.float32) / 255.0, t) for c, t in crops])


def validation_set(seed=7, wide=False, product=False):
    return thumbnails(validation_crops(seed, wide), product)


def held_out_set(seed=7, product=False):
    """The no-person check's crops of a seed as a batch, and their t (all 0)."""
    return thumbnails(fd.held_out_crops(seed, HELD_OUT_SAMPLES), product)


def accuracy(model, x, t):
    model.eval()
    with torch.no_grad():
        pred = torch.cat([model(x[i:i + 64]) for i in range(0, len(x), 64)]).numpy()
    hits = [fd.category(p) == fd.category(q) for p, q in zip(pred, t)]
    return float(np.mean(hits)), pred


def selection_score(model, val, held):
    """(validation accuracy, no-person check accuracy, right crops over both)."""
    acc, _ = accuracy(model, *val)
    neg, _ = accuracy(model, *held)
    return acc, neg, round(acc * len(val[1]) + neg * len(held[1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=12)
    ap.add_argument("--out", default=os.path.join(common.OUT, "facesize.pt"))
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--steps", type=int, default=30, help="steps per epoch")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--resume", action="store_true", help="continue from --out (a second, shorter run)")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--jitter", action="store_true", help="colour jitter on the training crops")
    ap.add_argument("--wide", action="store_true", help="tight close-ups, street negatives, photo traces")
    ap.add_argument("--backgrounds", action="store_true", help="more wallpaper packages as negatives")
    ap.add_argument("--studio", type=float, default=0.0, help="share of labelled close-ups on a studio backdrop")
    ap.add_argument("--landscapes", action="store_true", help="landscapes and more abstract art as negatives")
    ap.add_argument("--loss", choices=("huber", "band"), default="huber")
    ap.add_argument("--edge-weight", type=float, default=1.0, help="loss weight of crops near the half-length edges")
    ap.add_argument("--margin", type=float, default=_MARGIN[_EDGES[1]], help="hinge margin inside the half-length edges")
    ap.add_argument("--product-thumbnails", action="store_true",
                    help="thumbnails as the product makes them, in training and selection")
    ap.add_argument("--snapshots", action="store_true", help="also keep every epoch's weights (OUT_eNN.pt)")
    ap.add_argument("--init-cnn", default="", help="start from this face-size file")
    ap.add_argument("--ema", type=float, default=0.0, help="keep a moving average of the weights with this decay")
    ap.add_argument("--widths", default=",".join(map(str, nets.FaceSizeNet.WIDTHS)), help="stage widths")
    ap.add_argument("--hidden", type=int, default=nets.FaceSizeNet.HIDDEN, help="width of the first dense layer")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    val = validation_set(product=args.product_thumbnails)
    held = held_out_set(product=args.product_thumbnails)
    src = fd.Source(validation=False, jitter=args.jitter, wide=args.wide, backgrounds=args.backgrounds,
                    studio=args.studio, landscapes=args.landscapes, product_thumbnails=args.product_thumbnails)
    print(f"{len(src.photos)} training photos, {len(src.walls)} wallpapers; {len(val[1])} validation crops, "
          f"{len(held[1])} no-person check crops", flush=True)
    torch.manual_seed(2)
    rng = np.random.default_rng(3 if args.resume else 2)
    best = -1
    model = nets.FaceSizeNet(tuple(int(v) for v in args.widths.split(",")), hidden=args.hidden)
    if args.resume or args.init_cnn:
        if args.resume:
            model.load_state_dict(torch.load(args.out))
        else:
            model = from_cnn.facesize_from_file(args.init_cnn)
            from_cnn.measure_and_cancel(model, to_batch([src.sample(rng) for _ in range(256)])[0])
        acc, neg, best = selection_score(model, val, held)
        print(f"start at val category accuracy {acc:.3f}, no-person check {neg:.3f}", flush=True)
    criterion = band_loss if args.loss == "band" else huber_loss
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    # Validated and saved: an exponential moving average of the weights (batch-norm
    # statistics included), steadier than the last step's weights.
    decay = args.ema
    averaged = torch.optim.swa_utils.AveragedModel(
        model, avg_fn=lambda avg, new, n: decay * avg + (1 - decay) * new, use_buffers=True) if decay else None
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    budget, start, epoch = args.minutes * 60, time.time(), 0
    while time.time() - start < budget:
        model.train()
        total = 0.0
        for _ in range(args.steps):
            frac = min(1.0, (time.time() - start) / budget)
            for group in opt.param_groups:
                group["lr"] = args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
            x, t = to_batch([src.sample(rng) for _ in range(args.batch)])
            loss = criterion(model.logit(x), t, edge_weights(t, args.edge_weight), args.margin)
            opt.zero_grad()
            loss.backward()
            opt.step()
            if averaged:
                averaged.update_parameters(model)
            total += loss.item()
        epoch += 1
        kept = averaged.module if averaged else model
        acc, neg, score = selection_score(kept, val, held)
        torch.save(kept.state_dict(), args.out.replace(".pt", "_last.pt"))
        if args.snapshots:
            torch.save(kept.state_dict(), args.out.replace(".pt", f"_e{epoch:02d}.pt"))
        if score >= best:
            best = score
            torch.save(kept.state_dict(), args.out)
        print(f"epoch {epoch}: loss {total / args.steps:.4f}  val category accuracy {acc:.3f}  "
              f"no-person check {neg:.3f}  ({(time.time() - start) / 60:.1f} min)", flush=True)
    print(f"best right crops (validation and no-person check) {best}", flush=True)


if __name__ == "__main__":
    main()
