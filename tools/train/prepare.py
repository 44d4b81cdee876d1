"""Builds the 3-class segmentation targets from the CCP skin labels and the face teacher.

    not skin (0) | face skin (1) = labelled skin inside the face outline, eyes, brows
                 |                 and lips cut out (users expect those outside a skin mask),
                 |                 and the forehead above the outline up to the hair
                 | body skin (2) = the rest of the labelled skin

Writes cache/targets/NNNN.png (one byte per pixel, the class) for every labelled photo.
usage: python3 -m tools.train.prepare   (needs cache/faces_ccp.jsonl.gz from teachers/faces.js)
"""
import os

import cv2
import numpy as np

from . import common

# Features of the face mesh that are not skin.
HOLES = ("leftEye", "rightEye", "leftBrow", "rightBrow", "lips")
# The mesh's outline stops on the forehead, often well below the hairline (far below it behind
# sunglasses); skin up to this share of the face's height above it may still be forehead.
FOREHEAD = 0.35
# Silhouette points of the mesh's outline at the top of the forehead and at the chin.
TOP, CHIN = 0, 18


def _fill(mask, points, value):
    if len(points) >= 3:
        cv2.fillPoly(mask, [np.round(np.asarray(points)).astype(np.int32)], value)


def raised_outline(silhouette):
    """The outline with its upper half stretched along the face's chin-to-top axis, the top
    by FOREHEAD times the face's height; the lower half (cheeks, jaw, chin) stays."""
    s = np.asarray(silhouette, np.float32)
    if len(s) <= CHIN:
        return s
    axis = s[TOP] - s[CHIN]
    height = float(np.linalg.norm(axis))
    if height < 1:
        return s
    up = axis / height
    rise = np.clip((s - (s[TOP] + s[CHIN]) / 2) @ up, 0, None) / (height / 2)
    return s + rise[:, None] * up * (FOREHEAD * height)


def face_regions(shape, faces):
    """(face outline mask, raised outline mask, feature mask) of all faces of one photo."""
    outline = np.zeros(shape, np.uint8)
    raised = np.zeros(shape, np.uint8)
    holes = np.zeros(shape, np.uint8)
    for face in faces:
        _fill(outline, face.get("silhouette", []), 1)
        _fill(raised, raised_outline(face.get("silhouette", [])), 1)
        for name in HOLES:
            _fill(holes, face.get(name, []), 1)
    # The mesh's eye and lip rings are tight; grow them a pixel so lashes and lip edges go too.
    holes = cv2.dilate(holes, np.ones((3, 3), np.uint8))
    return outline.astype(bool), (raised | outline).astype(bool), holes.astype(bool)


def face_skin(skin, outline, raised):
    """Skin inside the outline, and skin of the raised outline joined to it (the forehead up
    to the hair, which the skin label stops at), not a hand that merely lies near it."""
    count, parts = cv2.connectedComponents((skin & raised).astype(np.uint8), connectivity=4)
    touching = np.zeros(count, bool)
    touching[np.unique(parts[skin & outline])] = True
    touching[0] = False
    return touching[parts]


def mark_skin(target, skin, faces):
    """Writes the skin pixels into target as face or body skin, feature holes as not skin."""
    outline, raised, holes = face_regions(skin.shape, faces)
    target[skin] = common.BODY_SKIN
    target[face_skin(skin, outline, raised)] = common.FACE_SKIN
    target[skin & holes] = common.NOT_SKIN
    return target


def build_target(label, faces):
    return mark_skin(np.zeros(label.shape, np.uint8), label == common.SKIN_LABEL, faces)


def main():
    faces = common.load_faces()
    os.makedirs(common.TARGETS, exist_ok=True)
    counts = np.zeros(3, np.int64)
    for pid in common.labelled_ids():
        label = cv2.imread(common.label_path(pid), cv2.IMREAD_UNCHANGED)
        target = build_target(label, faces.get(pid, []))
        counts += np.bincount(target.ravel(), minlength=3)
        cv2.imwrite(os.path.join(common.TARGETS, pid + ".png"), target)
    share = counts / counts.sum()
    print(f"targets: {len(common.labelled_ids())} photos; not skin {share[0]:.4f}, "
          f"face skin {share[1]:.4f}, body skin {share[2]:.4f}")


if __name__ == "__main__":
    main()
