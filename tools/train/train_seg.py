"""Trains SkinNet on CCP crops (training split only) within a time budget.

usage: nice -n 19 /usr/bin/python3 train_seg.py --minutes 50 [--out out/seg.pt] [--resume]
The learning rate follows a cosine over the time budget, so a run of any length ends
annealed; a checkpoint is written after every epoch.
"""
import argparse
import copy
import math
import os
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from . import augment
from . import closeup_windows
from . import common
from . import skin_tone
from . import nets
from . import tiles
from . import from_cnn


NOT_CLOTHING = (0, 19, common.SKIN_LABEL)  # nothing, hair, skin


def skin_coloured_clothing(img, label, pid):
    """(y, x) of garment pixels whose colour passes the YCbCr skin box: tan, camel, peach
    and pink clothes, the network's typical false skin. At most 20000 of them."""
    garment = ~np.isin(label, NOT_CLOTHING)
    pts = np.argwhere(garment & common.ycbcr_skin(img.astype(np.float32) / 255))
    return pts[np.random.default_rng(int(pid)).permutation(len(pts))[:20000]]


def load_split(ids, faces, targets=common.TARGETS):
    """(photo, target, face boxes, hard negatives, person mask) per photo. Photos without CCP
    labels (self-labelled ones) have no hard negatives and no person mask."""
    data = []
    for pid in ids:
        img = cv2.cvtColor(cv2.imread(common.photo_path(pid)), cv2.COLOR_BGR2RGB)
        tgt = cv2.imread(os.path.join(targets, pid + ".png"), cv2.IMREAD_UNCHANGED)
        boxes = [f["box"] for f in faces.get(pid, []) if f.get("score", 0) > 0.5]
        if not os.path.exists(common.label_path(pid)):
            data.append((img, tgt, boxes, np.zeros((0, 2), np.int64), None))
            continue
        label = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
        person = (label != 0).astype(np.uint8)
        data.append((img, tgt, boxes, skin_coloured_clothing(img, label, pid), person))
    return data


def photo_weights(data, hard_boost):
    """The quarter of the photos with the most skin-coloured clothing is drawn more often."""
    n = np.array([len(d[3]) for d in data], np.float64)
    w = 1 + hard_boost * (n >= np.quantile(n, 0.75))
    return w / w.sum()


def skin_weight(y):
    """Soft weight of a window's labelled skin (face and body) for the skin-tone shift."""
    skin = ((y == common.FACE_SKIN) | (y == common.BODY_SKIN)).astype(np.float32)
    return np.clip(cv2.GaussianBlur(skin, (0, 0), 1.5) * 1.5, 0, 1)


def with_tone(x, y, rng, args):
    """The window's skin moved to another skin tone, for a share --skin-tone of the windows."""
    if args.skin_tone and rng.random() < args.skin_tone:
        return skin_tone.random_shift(x, skin_weight(y), rng)
    return x


def one_sample(data, probs, rng, size, args, closeups=None):
    if closeups and rng.random() < args.closeups:
        return closeup_sample(closeups, rng, size, args)
    while True:
        img, tgt, boxes, hard, person = data[rng.choice(len(data), p=probs)]
        if boxes and rng.random() < args.product_share:
            out = tiles.product_window(img, tgt, boxes[rng.integers(len(boxes))], rng, size, hard, args.realism,
                                       person=person, small_face=rng.random() < args.small_faces)
            if out is not None:
                return augment.colour_float(with_tone(out[0], out[1], rng, args), rng), out[1], out[3] == 1
        else:
            x, y = augment.sample(img, tgt, boxes, rng, size)
            return augment.colour_float(with_tone(x.astype(np.float32) / 255.0, y, rng, args), rng), y, False


def closeup_sample(closeups, rng, size, args):
    """A window of a real close-up: a tight crop for a share --tight of them, else framed as
    the product's tiles frame a photo (any portrait class)."""
    while True:
        img, tgt, boxes, _, _ = closeups[rng.integers(len(closeups))]
        if rng.random() < args.tight:
            out = closeup_windows.tight_window(img, tgt, rng, size)
            if out is not None:
                return augment.colour_float(out[0], rng), out[1], True
            continue
        out = tiles.product_window(img, tgt, boxes[rng.integers(len(boxes))], rng, size, None, args.realism)
        if out is not None:
            return augment.colour_float(out[0], rng), out[1], out[3] == 1


def batch(data, probs, rng, n, size, args, closeups=None):
    """(photos, targets, close-up flags) of n windows."""
    xs, ys, cu = [], [], []
    for _ in range(n):
        x, y, c = one_sample(data, probs, rng, size, args, closeups)
        xs.append(x)
        ys.append(y)
        cu.append(c)
    x = torch.from_numpy(np.stack(xs)).permute(0, 3, 1, 2).contiguous()
    return x, torch.from_numpy(np.stack(ys)).long(), torch.tensor(cu)


def label_masks(y):
    """(labelled, skin, face skin) of a target batch, as booleans."""
    face = y == common.FACE_SKIN
    return y != augment.IGNORE, face | (y == common.BODY_SKIN), face


def closeup_face_loss(z, y, closeup):
    """On close-up windows only: BCE on face-vs-body over skin and a soft Dice on the face
    class probability s·f. The close-up mask is judged on face skin, and most of its
    errors off the label's edge are face/body and feature decisions, which the loss
    above weighs by the scarce face pixels of all windows together."""
    if not closeup.any():
        return z.sum() * 0
    z, y = z[closeup], y[closeup]
    valid, skin, face = label_masks(y)
    valid, face = valid.float(), face.float()
    on_skin = skin.float() * valid
    l_face = (F.binary_cross_entropy_with_logits(z[:, 1], face, reduction="none") * on_skin).sum() \
        / on_skin.sum().clamp(min=1)
    p = torch.sigmoid(z[:, 0]) * torch.sigmoid(z[:, 1]) * valid
    dice = 1 - (2 * (p * face).sum() + 1) / (p.sum() + (face * valid).sum() + 1)
    return l_face + dice


def edge_band(skin, radius):
    """1 where the skin label changes within `radius` px (a (2r+1)² square), else 0."""
    k = 2 * radius + 1
    grown = F.max_pool2d(skin[:, None], k, 1, radius)
    shrunk = -F.max_pool2d(-skin[:, None], k, 1, radius)
    return (grown - shrunk)[:, 0]


def loss_fn(z, y, edge_weight=0.0):
    """BCE on skin everywhere + BCE on face-vs-body over skin + soft Dice on skin. With
    edge_weight, the skin BCE weighs pixels within 2 px of the labelled skin's edge
    1 + edge_weight times: a third of the product's errors lie there."""
    valid, skin, face = label_masks(y)
    skin, face = skin.float(), face.float()
    zs, zf = z[:, 0], z[:, 1]
    v = valid.float()
    w = v * (1 + edge_weight * edge_band(skin, 2)) if edge_weight > 0 else v
    l_skin = (F.binary_cross_entropy_with_logits(zs, skin, reduction="none") * w).sum() / w.sum().clamp(min=1)
    on_skin = skin * v
    l_face = (F.binary_cross_entropy_with_logits(zf, face, reduction="none") * on_skin).sum() / on_skin.sum().clamp(min=1)
    s = torch.sigmoid(zs) * v
    dice = 1 - (2 * (s * skin).sum() + 1) / (s.sum() + on_skin.sum() + 1)
    return l_skin + 0.5 * l_face + 0.5 * dice


def lovasz_grad(gt_sorted):
    """Gradient of the Jaccard loss along pixels sorted by falling error (Berman et al., 2018)."""
    gts = gt_sorted.sum()
    jaccard = 1 - (gts - gt_sorted.cumsum(0)) / (gts + (1 - gt_sorted).cumsum(0))
    jaccard[1:] = jaccard[1:] - jaccard[:-1]
    return jaccard


def lovasz_hinge(z, target, keep):
    """Lovász hinge over the kept pixels of the whole batch: a convex surrogate of 1 − IoU of
    the mask z > 0, pooled as the checks pool it, where BCE and Dice weigh every pixel alike."""
    z, target = z[keep], target[keep]
    if target.numel() == 0:
        return z.sum() * 0
    errors = 1 - z * (2 * target - 1)
    errors, order = torch.sort(errors, descending=True)
    return torch.dot(F.relu(errors), lovasz_grad(target[order]))


def iou_loss(z, y):
    """Lovász hinge on skin over the labelled pixels and on face-vs-body over labelled skin."""
    valid, skin, face = label_masks(y)
    return lovasz_hinge(z[:, 0], skin.float(), valid) + 0.5 * lovasz_hinge(z[:, 1], face.float(), skin & valid)


def ensemble_targets(teacher, x, scale):
    """The teacher's skin and face-given-skin probabilities averaged over the window, its
    mirror and (scale > 1) the window enlarged that much and reduced back by area: the
    passes that lift the network on CCP when averaged at test time, which one pass of the
    student should learn to give."""
    with torch.no_grad():
        ps = [torch.sigmoid(teacher.logits(x)), torch.sigmoid(teacher.logits(x.flip(3))).flip(3)]
        if scale > 1:
            big = F.interpolate(x, scale_factor=scale, mode="bicubic", align_corners=False)
            ps.append(F.adaptive_avg_pool2d(torch.sigmoid(teacher.logits(big)), x.shape[2:]))
        return torch.stack(ps).mean(0)


def distill_loss(z, p):
    """BCE towards the teacher's soft skin everywhere, label gaps and ignored pixels too,
    and towards its face-given-skin where it sees skin."""
    l_skin = F.binary_cross_entropy_with_logits(z[:, 0], p[:, 0])
    w = p[:, 0]
    l_face = (F.binary_cross_entropy_with_logits(z[:, 1], p[:, 1], reduction="none") * w).sum() \
        / w.sum().clamp(min=1)
    return l_skin + 0.5 * l_face


def save(model, path):
    """Written aside and renamed, so a reader never meets half a checkpoint."""
    torch.save(model.state_dict(), path + ".partial")
    os.replace(path + ".partial", path)


def param_groups(model, refine_scale):
    """The refinement stage learns from scratch on top of a trained network: a larger step."""
    new = [p for n, p in model.named_parameters() if n.startswith("refine")]
    old = [p for n, p in model.named_parameters() if not n.startswith("refine")]
    return [{"params": old, "scale": 1.0}] + ([{"params": new, "scale": refine_scale}] if new else [])


def ints(text):
    return tuple(int(v) for v in text.split(","))


def window_options():
    """The options that shape the training windows, shared with the tools that must draw
    windows as training does (soup.py's batch-norm measurement)."""
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--product-share", type=float, default=0.8,
                    help="share of windows cut as the product's tiles (the rest: plain CCP crops)")
    ap.add_argument("--realism", default=",".join(tiles.REALISM_ALL),
                    help="photo-likeness steps for enlarged crops: texture,sharpen,noise,jpeg,light,backdrop "
                         "(or none)")
    ap.add_argument("--pseudo", action="store_true",
                    help="also train on the self-labelled photos of cache/pseudo (pseudo.py build)")
    ap.add_argument("--hard-boost", type=float, default=3.0,
                    help="extra draws of photos with skin-coloured clothing")
    ap.add_argument("--small-faces", type=float, default=0.0,
                    help="share of the product windows cut from small full-length photos with 50-120 px faces")
    ap.add_argument("--skin-tone", type=float, default=0.0,
                    help="share of the CCP windows whose skin is moved to another skin tone (skin_tone.py)")
    ap.add_argument("--closeups", type=float, default=0.0,
                    help="share of the windows cut from the real close-ups' teacher labels (closeup_teacher.py)")
    ap.add_argument("--tight", type=float, default=0.3, help="share of the close-up windows that are tight crops")
    return ap


def training_data(args):
    """(photos, draw probabilities) of the training split as the window options ask. Realism
    steps are given as a comma list and kept as a tuple of known names."""
    args.realism = tuple(v for v in args.realism.split(",") if v in tiles.REALISM_ALL)
    faces = common.load_faces()
    train_ids = [p for p in common.labelled_ids() if not common.is_validation(p)]
    data = load_split(train_ids, faces)
    if args.pseudo:
        from . import pseudo
        data += load_split(sorted(f[:-4] for f in os.listdir(pseudo.PSEUDO)), faces, pseudo.PSEUDO)
    probs = photo_weights(data, args.hard_boost)
    print(f"{len(data)} training photos, {int((probs > probs.min()).sum())} with much skin-coloured clothing "
          f"drawn {1 + args.hard_boost:g} times as often",
          flush=True)
    return data, probs


def max_logit_change(model, reference, x):
    """The largest change of any logit on x: a start that should compute what its reference
    computes (widened, refinement added) is checked with it."""
    with torch.no_grad():
        return (model.logits(x) - reference.eval().logits(x)).abs().max().item()


def measure_batch_norm(model, data, probs, windows, args, closeups=None):
    """Running statistics as the plain mean over `windows` training windows (drawn with their
    own seed). The running means of batches of three follow the last few dozen windows only,
    and averaged weights need statistics of their own."""
    rng = np.random.default_rng(7)
    for m in model.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.reset_running_stats()
            m.momentum = None
    model.train()
    with torch.no_grad():
        for _ in range(windows // 3):
            model.logits(batch(data, probs, rng, 3, 384, args, closeups)[0])
    return model.eval()


def main():
    ap = argparse.ArgumentParser(parents=[window_options()])
    ap.add_argument("--minutes", type=float, default=50)
    ap.add_argument("--out", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--size", type=int, default=160)
    ap.add_argument("--lr", type=float, default=4e-3)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--threads", type=int, default=1,
                    help="torch threads (here two processes of one thread each train faster than one of two)")
    ap.add_argument("--init-cnn", default="", help="start from the weights of a model file (batch norm rebuilt)")
    ap.add_argument("--widen", default="",
                    help="start from this checkpoint widened to --widths/--dec, computing the same (nets.widened_skinnet)")
    ap.add_argument("--snapshot-minutes", type=float, default=0,
                    help="also keep a copy of the checkpoint every so many minutes (OUT_MMM.pt), to pick by a check")
    ap.add_argument("--closeup-face", type=float, default=0.0,
                    help="weight of the extra face loss on close-up windows (closeup_face_loss)")
    ap.add_argument("--freeze-bn", action="store_true",
                    help="keep the batch-norm statistics of the start (fine-tuning on windows of 3)")
    ap.add_argument("--refine", type=int, default=0,
                    help="add a full-resolution refinement stage of this many channels (if the network has none)")
    ap.add_argument("--refine-lr", type=float, default=10.0,
                    help="learning-rate factor for the refinement stage, which starts from scratch")
    ap.add_argument("--seed", type=int, default=1,
                    help="seed of the window draws and of new weights (runs from one start that should differ)")
    ap.add_argument("--edge-weight", type=float, default=0.0,
                    help="extra weight of the skin loss within 2 px of the labelled skin's edge")
    ap.add_argument("--lovasz", type=float, default=0.0,
                    help="weight of the Lovász hinge on skin and face (iou_loss), beside the BCE and Dice")
    ap.add_argument("--distill", type=float, default=0.0,
                    help="weight of the loss towards the starting network's mirror (and scale) ensemble")
    ap.add_argument("--distill-scale", type=float, default=1.0,
                    help="also average the teacher's pass on windows enlarged this much (1: mirror only)")
    ap.add_argument("--shipped", action="store_true",
                    help="train the function the file ships: with the checkpoint's mirror flag, the loss reads "
                         "the mean of the logits on the window and, mirrored back, on its mirror (twice the step's cost)")
    ap.add_argument("--final-bn-windows", type=int, default=360,
                    help="at the end, measure the batch-norm statistics anew on this many windows (0: keep the "
                         "running ones; not with --freeze-bn)")
    ap.add_argument("--widths", default=",".join(map(str, nets.SkinNet.WIDTHS)), help="encoder widths")
    ap.add_argument("--dec", default=",".join(map(str, nets.SkinNet.DEC)), help="decoder widths")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    data, probs = training_data(args)
    closeups = closeup_windows.load() if args.closeups > 0 else None
    if closeups:
        print(f"{len(closeups)} real close-ups with teacher labels, {args.closeups:g} of the windows", flush=True)

    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    model = nets.SkinNet(ints(args.widths), ints(args.dec))
    if args.resume and os.path.exists(args.out):
        model = nets.load_skinnet(args.out)
    elif args.widen:
        narrow = nets.load_skinnet(args.widen)
        model = nets.widened_skinnet(narrow, ints(args.widths), ints(args.dec))
        drift = max_logit_change(model, narrow, batch(data, probs, rng, 4, 256, args)[0])
        print(f"widened {args.widen}: max |logit change| {drift:.2e} on 4 training windows", flush=True)
    elif args.init_cnn:
        x, _, _ = batch(data, probs, rng, 16, 256, args)
        model = from_cnn.skinnet_from_file(args.init_cnn, ints(args.widths), ints(args.dec), x)
    if args.refine and model.refine is None:
        plain, model = model, nets.refined_skinnet(model, args.refine)
        drift = max_logit_change(model, plain, batch(data, probs, rng, 4, 256, args)[0])
        print(f"refinement stage of {args.refine} channels added: max |logit change| {drift:.2e} "
              f"on 4 training windows", flush=True)
    teacher = copy.deepcopy(model).eval().to(memory_format=torch.channels_last) if args.distill > 0 else None
    model = model.to(memory_format=torch.channels_last)  # about 25 % faster on CPU
    opt = torch.optim.AdamW(param_groups(model, args.refine_lr), lr=args.lr, weight_decay=1e-4)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)

    budget = args.minutes * 60
    start = time.time()
    steps_per_epoch = max(1, len(data) // args.batch)
    epoch = step = 0
    next_snapshot = args.snapshot_minutes * 60 if args.snapshot_minutes > 0 else float("inf")
    while time.time() - start < budget:
        model.train()
        if args.freeze_bn:
            for m in model.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.eval()
        total, t0, epoch_start = 0.0, time.time(), step
        for _ in range(steps_per_epoch):
            frac = (time.time() - start) / budget
            if frac >= 1:  # an epoch of the larger data sets lasts minutes: stop on time, not at its end
                break
            for group in opt.param_groups:
                group["lr"] = group["scale"] * args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
            x, y, closeup = batch(data, probs, rng, args.batch, args.size, args, closeups)
            x = x.contiguous(memory_format=torch.channels_last)
            z = model.shipped_logits(x) if args.shipped else model.logits(x)
            loss = loss_fn(z, y, args.edge_weight)
            if args.lovasz > 0:
                loss = loss + args.lovasz * iou_loss(z, y)
            if args.closeup_face > 0:
                loss = loss + args.closeup_face * closeup_face_loss(z, y, closeup)
            if teacher is not None:
                loss = loss + args.distill * distill_loss(z, ensemble_targets(teacher, x, args.distill_scale))
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += loss.item()
            step += 1
            if step % 20 == 0:
                save(model, args.out)
                if time.time() - start >= next_snapshot:
                    save(model, f"{os.path.splitext(args.out)[0]}_{round((time.time() - start) / 60):03d}.pt")
                    next_snapshot += args.snapshot_minutes * 60
                print(f"  step {step}: loss {loss.item():.4f}  {(time.time() - start) / 60:.1f} min", flush=True)
        epoch += 1
        save(model, args.out)
        print(f"epoch {epoch}: loss {total / max(1, step - epoch_start):.4f}  {time.time() - t0:.0f} s  "
              f"lr {opt.param_groups[0]['lr']:.2e}", flush=True)
    if args.final_bn_windows > 0 and not args.freeze_bn:  # a frozen run keeps the statistics it started with
        save(measure_batch_norm(model, data, probs, args.final_bn_windows, args, closeups), args.out)
        print(f"batch norm measured anew on {args.final_bn_windows} windows", flush=True)
    print(f"done: {epoch} epochs in {(time.time() - start) / 60:.1f} min", flush=True)


if __name__ == "__main__":
    main()
