"""Any-skin IoU of the product with other networks (e.g. the stand-ins) on the product subset
of evaluate.py (every 8th validation photo).

usage: python3 -m tools.train.eval_standin PROGRAM
PROGRAM is a copy of `lumadermix` whose ../lib/lumadermix-resources/ holds the networks to
measure (the program finds its resources beside itself), e.g.
    mkdir -p /tmp/standin/bin /tmp/standin/lib/lumadermix-resources
    cp build/bin/lumadermix /tmp/standin/bin/
    git show REV:resources/files/segmentationSkin_3classes.cnn > /tmp/standin/lib/lumadermix-resources/...
"""
import os
import sys

import cv2

from . import common
from . import evaluate


def main():
    ids = [p for p in common.labelled_ids() if common.is_validation(p)][::8]
    masks = common.product_masks(sys.argv[1], {p: common.photo_path(p) for p in ids})
    pool = evaluate.Pool()
    for p in ids:
        truth = cv2.imread(os.path.join(common.TARGETS, p + ".png"), cv2.IMREAD_UNCHANGED)
        pool.add("any skin", masks[p] >= 128, truth != 0)
    print(f"product, {len(ids)} photos: {pool.result()}")


if __name__ == "__main__":
    main()
