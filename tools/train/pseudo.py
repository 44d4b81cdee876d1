"""Confident self labels for the CCP photos that have no pixel labels (1,094 of 1,948), so
that a later training run can learn from them too.

The segmentation network's skin probability s decides only where it is sure: s < LOW is
not skin, s > HIGH is skin, everything between is left out (IGNORE, no loss). Skin inside
the face teacher's outline is face skin and its eyes, brows and lips are cut out, as the
targets of the labelled photos are made (prepare.py); other skin is body skin. Unlike
CCP's labels these also mark the skin of people in the background, which a user wants.

    python3 -m tools.train.pseudo check --seg CKPT   the rule on the labelled validation photos: how much of each
                                 photo it labels and how often it agrees with the real targets
    python3 -m tools.train.pseudo build --seg CKPT   writes cache/pseudo/NNNN.png for the unlabelled photos of the
                                 training split (validation photos are never labelled)
"""
import argparse
import json
import os

import cv2
import numpy as np
import torch

from . import augment
from . import common
from . import evaluate
from . import nets
from . import prepare

LOW, HIGH = 0.1, 0.9
PSEUDO = os.path.join(common.CACHE, "pseudo")


def self_label(model, rgb, faces):
    """Class bytes (not skin / face / body / IGNORE) where the network is sure."""
    p = evaluate.seg_probabilities(model, rgb)
    s = p[..., 1] + p[..., 2]
    target = np.full(s.shape, augment.IGNORE, np.uint8)
    target[s < LOW] = common.NOT_SKIN
    return prepare.mark_skin(target, s > HIGH, faces)


def check(model, faces):
    """Share of pixels labelled, and agreement with the real targets where labelled."""
    ids = [p for p in common.labelled_ids() if common.is_validation(p)]
    labelled = agree = total = skin_lab = skin_ok = 0
    for pid in ids:
        truth = cv2.imread(os.path.join(common.TARGETS, pid + ".png"), cv2.IMREAD_UNCHANGED)
        t = self_label(model, common.load_rgb(common.photo_path(pid)), faces.get(pid, []))
        sure = t != augment.IGNORE
        total += t.size
        labelled += int(sure.sum())
        agree += int((sure & (t == truth)).sum())
        s = sure & (t != common.NOT_SKIN)
        skin_lab += int(s.sum())
        skin_ok += int((s & (truth != common.NOT_SKIN)).sum())
    return {"photos": len(ids), "labelled share": round(labelled / total, 4),
            "agreement where labelled": round(agree / max(1, labelled), 4),
            "self-labelled skin that is labelled skin": round(skin_ok / max(1, skin_lab), 4)}


def build(model, faces):
    have = set(common.labelled_ids())
    ids = [p for p in common.all_ids() if p not in have and not common.is_validation(p)]
    os.makedirs(PSEUDO, exist_ok=True)
    for pid in ids:
        t = self_label(model, common.load_rgb(common.photo_path(pid)), faces.get(pid, []))
        cv2.imwrite(os.path.join(PSEUDO, pid + ".png"), t)
    print(f"{len(ids)} self-labelled photos in {PSEUDO}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("check", "build"))
    ap.add_argument("--seg", required=True, help="segmentation checkpoint")
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model = nets.load_skinnet(args.seg)
    faces = common.load_faces()
    if args.what == "check":
        print(json.dumps(check(model, faces), indent=1))
    else:
        build(model, faces)


if __name__ == "__main__":
    main()
