"""The Python tools' model writer (tools/cnn/cnnwriter.py driving the cnnwrite program):
every layer kind of every version gives the bytes the format has always had, and a call the
writer rejects raises ValueError with the writer's reason and leaves no file.
Usage: check_model_writer.py CNNWRITE WORK_FOLDER"""

import hashlib
import os
import sys

import write_models
from tools.cnn import cnnwriter

os.environ["LM_CNNWRITE"], folder = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


# The files of write_models.py as the earlier, independent Python writer wrote them byte for byte.
EXPECTED_MD5 = {
    cnnwriter.UNVERSIONED: "c0413c6f4310df38a6802e227515788f",
    0: "968ca5d29be41c9fa074408ce5a40b89",
    1: "4b966ac0fa1dfa6b50b3f0ab94ec449a",
    2: "f53009a498c3f4bffffc45a1772ed271",
    3: "11fe29e862cfefca1f9c85afc1344520",
    4: "9d4be70eb69101de978f879f95fe06b1",
    5: "f1e193094be544b8d4ead4ab2918be38",
}
for version, md5 in EXPECTED_MD5.items():
    writer = write_models.build(version)
    path = os.path.join(folder, "model_v%d.cnn" % version)
    writer.write(path)
    with open(path, "rb") as f:
        data = f.read()
    expect(hashlib.md5(data).hexdigest() == md5, "version %d: the bytes changed" % version)
    expect(writer.to_bytes() == data, "version %d: to_bytes() differs from the written file" % version)

# Rejected calls: (what, the calls, a piece of the writer's message).
REJECTED = [
    ("weights of the wrong size", lambda w: w.conv2d(w.input(3), 3, 1, [0.0] * 5, [0.0]),
     "conv2d weights holds 5 floats, the layer needs 27"),
    ("a field the version cannot store", lambda w: (w.set_timestamp(1), w.input(3)),
     "the timestamp is stored from version 3 on"),
    ("a payload-carrying code through op()", lambda w: w.op("co2d", [w.input(3)]), "carries a payload"),
]
for what, calls, reason in REJECTED:
    writer = cnnwriter.CNNWriter(2)
    calls(writer)
    path = os.path.join(folder, "rejected.cnn")
    try:
        writer.write(path)
        failures.append(what + ": written")
    except ValueError as error:
        expect(reason in str(error), "%s: %s" % (what, error))
    expect(not os.path.exists(path), what + ": a file was left")

os.environ["LM_CNNWRITE"] = os.path.join(folder, "no_such_program")
try:
    cnnwriter.CNNWriter().to_bytes()
    failures.append("ran without the writer program")
except FileNotFoundError as error:
    expect("--target cnnwrite" in str(error), "missing program: " + str(error))

for failure in failures:
    print("FAIL:", failure)
print("FAIL" if failures else "PASS")
sys.exit(1 if failures else 0)
