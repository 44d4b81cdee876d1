"""Evaluation on photos the networks never saw in training (the fixed validation split).

usage: python3 -m tools.train.evaluate seg [--lumadermix BIN]  per-class IoU: network alone, YCbCr floor,
                                           and the product's "All Skin", "Face" and "Body"
                                           masks at 100 %
       python3 -m tools.train.evaluate facesize [--facesize F.cnn --facesize-program BIN]
                                           category accuracy of the face-size network, alone
                                           and through the product (`facesize` program)
       python3 -m tools.train.evaluate all

IoU is pooled over the split (total intersection / total union). Network alone: the
class of each pixel is the most probable one; any skin = face or body. Product: the
byte masks of `lumadermix mask` ("All Skin", "Face", "Body", sensitivity 100 %)
thresholded at 128.
Results go to stdout and out/eval/*.json.
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile

import cv2
import numpy as np
import torch

from . import common
from . import facesize_data as fd
from . import nets

torch.set_num_threads(2)
REPORT_SEED = 11


def pad_to(x, multiple=64, margin=32):
    """Edge-replicated padding (as the product's tiles) to a size the poolings divide."""
    h, w = x.shape[:2]
    H = (h + 2 * margin + multiple - 1) // multiple * multiple
    W = (w + 2 * margin + multiple - 1) // multiple * multiple
    top, left = (H - h) // 2, (W - w) // 2
    return cv2.copyMakeBorder(x, top, H - h - top, left, W - w - left, cv2.BORDER_REPLICATE), (top, left)


def seg_probabilities(model, rgb):
    x, (top, left) = pad_to(rgb)
    with torch.no_grad():
        p = model(torch.from_numpy(x).permute(2, 0, 1)[None])[0].permute(1, 2, 0).numpy()
    return p[top:top + rgb.shape[0], left:left + rgb.shape[1]]


def all_skin_mask(p, sensitivity=1.0):
    """The product's "All Skin" byte mask from the three class probabilities."""
    d1, d2 = p[..., 1] - p[..., 0], p[..., 2] - p[..., 0]
    v = np.trunc(((d1 + d2) * 0.5 + sensitivity * 0.5) * 765)
    return np.clip(v, 0, 255).astype(np.uint8)


def face_skin_mask(p, sensitivity=1.0):
    """The product's "Face" byte mask from the three class probabilities."""
    d1, d2 = p[..., 1] - p[..., 0], p[..., 2] - p[..., 0]
    v = np.trunc((d2 / -1.4 + d1 - 0.7 + sensitivity * 0.5) * 765)
    return np.clip(v, 0, 255).astype(np.uint8)


class Pool:
    """Pooled intersection / union counts for named masks."""

    def __init__(self):
        self.inter, self.union = {}, {}

    def add(self, name, pred, truth):
        self.inter[name] = self.inter.get(name, 0) + int(np.logical_and(pred, truth).sum())
        self.union[name] = self.union.get(name, 0) + int(np.logical_or(pred, truth).sum())

    def result(self):
        return {k: round(self.inter[k] / max(1, self.union[k]), 4) for k in self.inter}


def evaluate_seg(weights, lumadermix, product_every, every=1):
    model = nets.load_skinnet(weights)
    ids = [p for p in common.labelled_ids() if common.is_validation(p)][::every]
    subset = ids[::product_every]
    photos = {p: common.photo_path(p) for p in subset}
    masks = {skin: common.product_masks(lumadermix, photos, skin) for skin in ("all", "face", "body")} if lumadermix else {}
    net, floor, prod, net_sub = Pool(), Pool(), Pool(), Pool()
    for n, pid in enumerate(ids):
        rgb = common.load_rgb(common.photo_path(pid))
        truth = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
        t_face, t_body = truth == common.FACE_SKIN, truth == common.BODY_SKIN
        t_any = t_face | t_body
        p = seg_probabilities(model, rgb)
        cls = p.argmax(axis=2)
        net.add("face skin", cls == 1, t_face)
        net.add("body skin", cls == 2, t_body)
        net.add("any skin", cls != 0, t_any)
        net.add("any skin, All Skin mask >= 128", all_skin_mask(p) >= 128, t_any)
        floor.add("any skin", common.ycbcr_skin(rgb), t_any)
        if pid in photos and masks:
            prod.add("any skin", masks["all"][pid] >= 128, t_any)
            prod.add("face skin, Face mask", masks["face"][pid] >= 128, t_face)
            prod.add("body skin, Body mask", masks["body"][pid] >= 128, t_body)
            net_sub.add("any skin", cls != 0, t_any)
            net_sub.add("any skin, All Skin mask >= 128", all_skin_mask(p) >= 128, t_any)
        if n % 50 == 0:
            print(f"{n}/{len(ids)}", flush=True)
    res = {"photos": len(ids), "network": net.result(), "ycbcr floor": floor.result()}
    if masks:
        res["product subset"] = {"photos": len(photos), "product at 100%": prod.result(),
                                 "network on the same photos": net_sub.result()}
    return res


def load_facesize(path):
    """A face-size network from a checkpoint (.pt) or a shipped file (.cnn)."""
    from . import from_cnn
    return from_cnn.facesize_from_file(path) if path.endswith(".cnn") else nets.load_facesize(path)


def product_facesize(program, cnn, photos):
    """{name: uint8 RGB photo} -> {name: face-size value} of the product: the `facesize`
    program (the engine's thumbnail and network) run with the file cnn as its face-size
    network, from a copy of its folder tree. Photos under 0.3 megapixels (crops of CCP's small
    photos) are first enlarged bicubically to 0.3 megapixels, the smallest photos users have."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "bin"))
        shutil.copy(program, os.path.join(tmp, "bin"))
        resources = os.path.join(tmp, "lib", "lumadermix-resources")
        shutil.copytree(os.path.join(build, "lib", "lumadermix-resources"), resources)
        os.remove(os.path.join(resources, "networks.sha256"))  # the list names the shipped files
        shutil.copy(cnn, os.path.join(resources, "regression_facesize.cnn"))
        paths = {}
        for name, rgb in photos.items():
            rgb = fd.enlarge_small(rgb)
            paths[name] = os.path.join(tmp, name + ".png")
            cv2.imwrite(paths[name], cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR))
        run = subprocess.run([os.path.join(tmp, "bin", os.path.basename(program)), *paths.values()],
                             check=True, timeout=3600, capture_output=True, text=True)
    values = {}
    for line in run.stdout.splitlines():  # other lines may come from the image reader
        fields = line.split()
        if len(fields) == 3 and fields[0] in paths.values():
            values[fields[0]] = float(fields[1])
    return {name: values[path] for name, path in paths.items()}


def closeups_classed_close_up(program, cnn):
    """The share of the close-up check's portraits (`closeup.py build`, head and shoulders
    enlarged to 512-1200 px high) that the product classes close-up, per built style."""
    from . import closeup
    res = {}
    for style in closeup.STYLES:
        src = closeup.folder(style)
        if not os.path.isdir(src):
            continue
        names = sorted(f[:-4] for f in os.listdir(src) if f.endswith(".png") and "_" not in f)
        values = product_facesize(program, cnn, {n: cv2.cvtColor(cv2.imread(os.path.join(src, n + ".png")), cv2.COLOR_BGR2RGB)
                                                 for n in names})
        res[f"close-up check ({style}, {len(names)} portraits) classed close-up, product"] = round(
            float(np.mean([fd.category(v) == fd.CLOSE_UP for v in values.values()])), 3)
    return res


CATEGORY_NAMES = {fd.CLOSE_UP: "close-up", fd.HALF_LENGTH: "half-length", fd.FULL_LENGTH: "full-length",
                  fd.NO_PERSON: "no person"}


def category_report(truth, values):
    """Accuracy, per-class accuracy and confusion (truth -> predicted) of face-size values."""
    cats = np.array([fd.category(t) for t in truth])
    pcat = np.array([fd.category(v) for v in values])
    names = CATEGORY_NAMES
    return {"category accuracy": round(float((cats == pcat).mean()), 3),
            "per category": {names[c]: round(float((pcat[cats == c] == c).mean()), 3) for c in names if (cats == c).any()},
            "confusion (truth -> predicted)": {names[c]: {names[d]: int(((cats == c) & (pcat == d)).sum()) for d in names}
                                               for c in names}}


def evaluate_facesize(weights, program):
    from . import train_facesize
    model = load_facesize(weights)

    def network(thumbs):
        with torch.no_grad():
            return torch.cat([model(thumbs[i:i + 64]) for i in range(0, len(thumbs), 64)]).numpy()

    # Training keeps the checkpoint that scores best on the crops of seed 7; the figures
    # reported here come from other crops of the same validation photos, so that the
    # choice of checkpoint does not flatter them. "wide" adds the wider training framings
    # (tight close-ups, street crops without a person).
    res = {"weights": os.path.basename(weights), "crop seed": REPORT_SEED}
    # "no-person check": pictures without people that no training run sees (the report
    # crops' no-person class is only six wallpapers).
    sets = {"report crops": train_facesize.validation_crops(REPORT_SEED),
            "wide crops": train_facesize.validation_crops(REPORT_SEED, wide=True),
            "no-person check crops": fd.held_out_crops(REPORT_SEED, train_facesize.HELD_OUT_SAMPLES)}
    whole = {p: (common.load_rgb(common.photo_path(p)) * 255).round().astype(np.uint8)
             for p in common.all_ids() if common.is_validation(p)}
    for name, crops in sets.items():
        x, t = train_facesize.thumbnails(crops)
        res[name + ", network alone"] = {"crops": len(t), **category_report(t, network(x))}
    # Whole validation photos (all full-length shots): the share classed full-length.
    thumbs = np.stack([fd.thumbnail(v).astype(np.float32) / 255.0 for v in whole.values()])
    full = [fd.category(v) == fd.FULL_LENGTH for v in network(torch.from_numpy(thumbs).permute(0, 3, 1, 2))]
    res["whole photos classed full-length, network alone"] = round(float(np.mean(full)), 3)
    if program and weights.endswith(".cnn"):
        for name, crops in sets.items():
            values = product_facesize(program, weights, {f"{i:03d}": c for i, (c, _) in enumerate(crops)})
            res[name + ", product"] = {"crops": len(crops),
                                       **category_report([t for _, t in crops], [values[f"{i:03d}"] for i in range(len(crops))])}
        values = product_facesize(program, weights, whole)
        res["whole photos classed full-length, product"] = round(
            float(np.mean([fd.category(v) == fd.FULL_LENGTH for v in values.values()])), 3)
        res.update(closeups_classed_close_up(program, weights))
    elif program:
        print("the product path needs a .cnn file (--facesize)")
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("seg", "facesize", "all"))
    ap.add_argument("--seg", default=os.path.join(common.OUT, "seg.pt"))
    ap.add_argument("--facesize", default=os.path.join(common.OUT, "facesize.pt"),
                    help="checkpoint (.pt) or network file (.cnn; also measured through --facesize-program)")
    ap.add_argument("--facesize-program", default="", help="the `facesize` program, to measure the product's path")
    ap.add_argument("--lumadermix", default="", help="the program, to measure the whole product too")
    ap.add_argument("--every", type=int, default=1, help="every n-th validation photo only")
    ap.add_argument("--product-every", type=int, default=8, help="product on every n-th of those photos")
    ap.add_argument("--name", default="", help="result files out/eval/seg_NAME.json, facesize_NAME.json")
    args = ap.parse_args()
    os.makedirs(os.path.join(common.OUT, "eval"), exist_ok=True)
    jobs = []
    if args.what in ("seg", "all"):
        jobs.append(("seg", lambda: evaluate_seg(args.seg, args.lumadermix, args.product_every, args.every)))
    if args.what in ("facesize", "all"):
        jobs.append(("facesize", lambda: evaluate_facesize(args.facesize, args.facesize_program)))
    for name, job in jobs:
        res = job()
        print(json.dumps(res, indent=1))
        with open(os.path.join(common.OUT, "eval", name + (f"_{args.name}" if args.name else "") + ".json"), "w") as f:
            json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
