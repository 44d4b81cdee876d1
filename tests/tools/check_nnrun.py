"""nnrun end to end: the U-Net test network (tools/cnn/unet.py) on a small input against
its NumPy forward pass, and the failure paths (damaged model, wrong channel count).
Usage: check_nnrun.py NNRUN WORK_FOLDER"""

import os
import subprocess
import sys

import numpy as np

from tools.cnn import unet

nnrun, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
failures = []


def run(*args):
    result = subprocess.run([nnrun, *args], capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


def expect(condition, message):
    if not condition:
        failures.append(message)


# --- The U-Net on 96 x 72 (sides divisible by 8, not square) against NumPy ---
net = unet.layers(seed=7)
model = os.path.join(folder, "unet.cnn")
unet.write_cnn(net, model)
image = np.random.default_rng(3).random((72, 96, 3), dtype=np.float32)
np.save(os.path.join(folder, "in.npy"), image)
output = os.path.join(folder, "out.npy")
code, out, err = run(model, "--input", os.path.join(folder, "in.npy"), "--output", output)
expect(code == 0, "nnrun failed: %s %s" % (out, err))
if code == 0:
    expect("output: 72 x 96 x 3" in out, "shape line missing: " + out)
    expect("device: " in out, "device line missing: " + out)
    got = np.load(output)
    expected = unet.forward(net, image)
    expect(got.shape == expected.shape, "shape %s, expected %s" % (got.shape, expected.shape))
    if got.shape == expected.shape:
        error = np.abs(got - expected).max()
        expect(np.isfinite(got).all(), "output has NaN or Inf")
        expect(error < 1e-4, "largest difference to NumPy %g (tolerance 1e-4)" % error)
        expect(got.std() > 0.01, "output is nearly constant; the test network is degenerate")

# --- Failure paths: non-zero exit with the engine's error text, no output written ---
damaged = os.path.join(folder, "damaged.cnn")
with open(model, "rb") as source, open(damaged, "wb") as target:
    data = bytearray(source.read())
    data[36:40] = b"XXXX"  # the "LAYS" marker of a version-5 header
    target.write(data)
missing = os.path.join(folder, "not_written.npy")
code, out, err = run(damaged, "--random", "16x16x3", "--output", missing)
expect(code == 1 and "Fatal NN error: File corrupt" in err, "damaged model: exit %d, %s" % (code, err))
expect(not os.path.exists(missing), "an output was written for a failed run")

code, out, err = run(model, "--random", "16x16x4")
expect(code == 1 and "input channels mismatch" in err, "channel mismatch: exit %d, %s" % (code, err))

code, out, err = run(model, "--random", "16x16x3", "--runs", "2")
expect(code == 0 and out.count(" ms") >= 2, "--runs 2 prints a time per run: %s %s" % (out, err))

# Input arrays nnrun cannot take are refused with the reason.
np.save(os.path.join(folder, "double.npy"), image.astype(np.float64))
with open(os.path.join(folder, "in.npy"), "rb") as source, open(os.path.join(folder, "short.npy"), "wb") as target:
    target.write(source.read()[:-5])
for name, reason in [("double.npy", "must be float32"), ("short.npy", "truncated"), ("absent.npy", "Cannot open")]:
    code, out, err = run(model, "--input", os.path.join(folder, name))
    expect(code == 1 and reason in err, "%s: exit %d, %s" % (name, code, err))

code, out, err = run(model)
expect(code == 2 and "usage" in err, "no input: exit %d" % code)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
