"""What limits the segmentation network on CCP photos: the labels' edge, a bias of the head,
or the fit itself.

    python3 -m tools.train.ccp_limits [--weights checkpoints/seg.pt]

Prints, pooled over photos (total intersection / total union), for the product's "All Skin"
and "Face" masks at 100 % (mask byte >= 128, `evaluate.all_skin_mask` and
`evaluate.face_skin_mask`, the engine's formulas) against the 3-class targets:
- label edge: the validation labels themselves grown or shrunk by one pixel (3 x 3 cross),
  or with each edge pixel flipped by a coin: what a mask scores that is one pixel off;
- head bias: the network's skin and face logits shifted by (ds, df) before the sigmoids
  (a shift folds into the head's biases at no cost), on every 2nd training photo and on the
  validation photos: a gain here would be a calibration error of the head;
- fit: the same masks on training photos beside validation photos (ds = df = 0).
"""
import argparse

import cv2
import numpy as np
import torch

from . import common
from . import evaluate
from . import nets
from . import prepare

SHIFTS_S = (-0.5, -0.25, 0.0, 0.25)
SHIFTS_F = (-0.5, 0.0, 0.5, 1.0)
CROSS = cv2.getStructuringElement(cv2.MORPH_CROSS, (3, 3))


def shifted_probabilities(z, ds, df):
    """The class probabilities of the network whose skin and face logits are shifted."""
    z = torch.from_numpy(z + np.array([ds, df], np.float32)).permute(2, 0, 1)[None]
    return nets.SkinNet.probabilities(z)[0].permute(1, 2, 0).numpy()


def logits(model, rgb):
    x, (top, left) = evaluate.pad_to(rgb)
    with torch.no_grad():
        z = model.shipped_logits(torch.from_numpy(x).permute(2, 0, 1)[None])[0].permute(1, 2, 0).numpy()
    return z[top:top + rgb.shape[0], left:left + rgb.shape[1]]


def label_edge(pool, target):
    for name, truth in (("face", target == common.FACE_SKIN), ("any", target != common.NOT_SKIN)):
        m = truth.astype(np.uint8)
        grown, shrunk = cv2.dilate(m, CROSS) > 0, cv2.erode(m, CROSS) > 0
        coin = np.random.default_rng(int(m.sum())).random(m.shape) < 0.5
        pool.add(f"{name}, label grown 1 px", grown, truth)
        pool.add(f"{name}, label shrunk 1 px", shrunk, truth)
        pool.add(f"{name}, label edge pixels flipped by a coin", truth ^ (grown & ~shrunk & coin), truth)


def head_bias(pool, z, target):
    for ds in SHIFTS_S:
        for df in SHIFTS_F:
            p = shifted_probabilities(z, ds, df)
            face, all_skin = evaluate.face_skin_mask(p) >= 128, evaluate.all_skin_mask(p) >= 128
            pool.add(f"face, ds {ds:+.2f} df {df:+.2f}", face, target == common.FACE_SKIN)
            pool.add(f"any, ds {ds:+.2f} df {df:+.2f}", all_skin, target != common.NOT_SKIN)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", default="checkpoints/seg.pt")
    args = ap.parse_args()
    torch.set_num_threads(1)
    model = nets.load_skinnet(args.weights)
    faces = common.load_faces()
    labelled = common.labelled_ids()
    splits = {"validation": [p for p in labelled if common.is_validation(p)],
              "training, every 2nd": [p for p in labelled if not common.is_validation(p)][::2]}
    result = {}
    for split, ids in splits.items():
        edge, bias = evaluate.Pool(), evaluate.Pool()
        for pid in ids:
            label = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
            target = prepare.build_target(label, faces.get(pid, []))
            if split == "validation":
                label_edge(edge, target)
            head_bias(bias, logits(model, common.load_rgb(common.photo_path(pid))), target)
        result[split] = {"photos": len(ids), "head bias": bias.result()}
        if split == "validation":
            result[split]["label edge"] = edge.result()
    common.report(result, "ccp_limits")


if __name__ == "__main__":
    main()
