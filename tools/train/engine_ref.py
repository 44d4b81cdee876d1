"""Plain numpy evaluation of a layer graph with our engine's arithmetic (HxWxC images),
written from the kernel rules, not from PyTorch: it checks that an exported graph means
what the trained network means before the engine itself is asked.
"""
import numpy as np

ACT = {
    "line": lambda x: x,
    "relu": lambda x: np.maximum(x, 0),
    "sigm": lambda x: 1 / (1 + np.exp(-x)),
}


def conv(x, w, b, act):
    """3x3 / 1x1 stride-1 convolution; taps outside the image are skipped."""
    h, wd, _ = x.shape
    cout, cin, kh, kw = w.shape
    ph, pw = kh // 2, kw // 2
    xp = np.zeros((h + 2 * ph, wd + 2 * pw, cin), x.dtype)
    xp[ph:ph + h, pw:pw + wd] = x
    out = np.zeros((h, wd, cout))
    for ky in range(kh):
        for kx in range(kw):
            out += xp[ky:ky + h, kx:kx + wd] @ w[:, :, ky, kx].T
    return ACT[act](out + b)


def maxpool(x):
    h, w, c = x.shape
    return x[:h // 2 * 2, :w // 2 * 2].reshape(h // 2, 2, w // 2, 2, c).max(axis=(1, 3))


def avgpool(x):
    h, w, c = x.shape
    return x[:h // 2 * 2, :w // 2 * 2].reshape(h // 2, 2, w // 2, 2, c).sum(axis=(1, 3)) * 0.25


def upsample_bilinear(x):
    """out(x) = 9/16 in(x1,y1) + 3/16 in(x1,y2) + 3/16 in(x2,y1) + 1/16 in(x2,y2) with
    x1 = x/2, x2 = (x-1)/2 + x%2 (C division), clamped to the source."""
    h, w, _ = x.shape

    def idx(n, size):
        i = np.arange(2 * n)
        i1 = i // 2
        i2 = np.where(i == 0, 0, (i - 1) // 2 + i % 2)
        return np.clip(i1, 0, size - 1), np.clip(i2, 0, size - 1)

    y1, y2 = idx(h, h)
    x1, x2 = idx(w, w)
    a = x[y1][:, x1]
    b = x[y1][:, x2]
    c = x[y2][:, x1]
    d = x[y2][:, x2]
    return (9 * a + 3 * c + 3 * b + d) * 0.0625


def run(graph, image):
    """Evaluates every layer; returns the last layer's output (HxWxC, or a vector for dense)."""
    vals = []
    for rec in graph.layers:
        ins = [vals[i] for i in rec["inputs"]]
        op = rec["op"]
        if op == "inpu":
            v = image.astype(np.float64)
        elif op == "co2d":
            v = conv(ins[0], rec["w"], rec["b"], rec["act"])
        elif op == "maxp":
            v = maxpool(ins[0])
        elif op == "avg2":
            v = avgpool(ins[0])
        elif op == "upsb":
            v = upsample_bilinear(ins[0])
        elif op == "conc":
            v = np.concatenate(ins, axis=-1)
        elif op == "mult":
            a, b = ins
            v = a * np.tile(b, (1, 1, a.shape[-1] // b.shape[-1]))
        elif op == "add":
            v = ins[0] + ins[1]
        elif op == "dens":
            v = ACT[rec["act"]](ins[0].reshape(-1) @ rec["w"] + rec["b"])
        else:
            raise ValueError("no reference for " + op)
        vals.append(v)
    return vals[-1]
