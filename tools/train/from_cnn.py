"""Rebuilds a trainable SkinNet from a shipped segmentation file, so training can go on
from what ships when no PyTorch checkpoint is at hand.

The file holds convolutions with batch norm folded in (weights w, bias b). Each is put back
as a convolution w followed by a batch norm whose statistics are measured on real photos
and whose scale and shift cancel them, so the rebuilt network computes exactly the file's
function in eval mode and stays well conditioned in training mode.

A deeper network (more encoder levels) can be grown from a shallower file: the extra
level starts random, and the extra decoder stage starts as the identity on its skip input
with small weights on the new level, so the grown network starts where the file was.

The face-size file is read back the same way (facesize_from_file), its batch norms as
identities: enough to evaluate it; measure_and_cancel on training thumbnails then makes it
trainable (train_facesize.py --init-cnn).

usage (library): model = from_cnn.skinnet_from_file(path, widths, dec, photos)
                 model = from_cnn.facesize_from_file(path)
"""
import struct

import numpy as np
import torch

from . import nets


def read_convolutions(path):
    """[(weights Cout x Cin x KH x KW, bias Cout)] of every co2d layer, in file order."""
    return read_layers(path)[0]


def read_layers(path):
    """(convolutions as read_convolutions gives them, [(weights In x Out, bias Out)] of every
    dense layer), each in file order."""
    data = open(path, "rb").read()
    pos = 0

    def ints(n):
        nonlocal pos
        vals = struct.unpack_from("<%di" % n, data, pos)
        pos += 4 * n
        return vals

    def floats(n):
        nonlocal pos
        vals = np.frombuffer(data, "<f4", n, pos).astype(np.float64)
        pos += 4 * n
        return vals

    assert data[:4] == b"NNin" and struct.unpack_from("<i", data, 4)[0] == 5, "version-5 model file expected"
    pos = 8
    ints(5)
    count = ints(1)[0]
    outputs = ints(1)[0]
    ints(outputs)
    pos += 4  # "LAYS"
    convs, denses = [], []
    for _ in range(count):
        ints(10)
        code = data[pos:pos + 4].decode()
        pos += 4
        if code == "co2d":
            ints(4)
            pos += 4  # activation
            cout, fw, fh, cin = ints(4)
            w = floats(fw * fh * cin * cout).reshape(cout, fh, fw, cin).transpose(0, 3, 1, 2)
            b = floats(ints(1)[0])
            convs.append((w, b))
        elif code == "inpu":
            ints(1)
        elif code == "dens":
            pos += 4  # activation
            cin, cout = ints(2)
            w = floats(cin * cout).reshape(cin, cout)
            denses.append((w, floats(ints(1)[0])))
        elif code in ("maxp", "avg2"):
            ints(4)
        elif code not in ("upsb", "conc", "mult", "add "):
            raise ValueError("unexpected layer " + code)
    return convs, denses


def _set_conv(cb, w, b):
    cb.conv.weight.data[:] = torch.from_numpy(w).float()
    cb.bn.running_mean.zero_()
    cb.bn.running_var.fill_(1 - cb.bn.eps)
    cb.bn.weight.data.fill_(1)
    cb.bn.bias.data[:] = torch.from_numpy(b).float()


def measure_and_cancel(model, photos):
    """Sets each batch norm's statistics to the conv outputs' mean and variance over the
    photos, and its scale and shift so that eval mode computes the same as before."""
    stats = {}

    def hook(mod, inp, out):
        o = out.detach().double()
        m = o.mean((0, 2, 3))
        v = o.var((0, 2, 3))
        stats[mod] = (m, v)

    convs = [m for m in model.modules() if isinstance(m, nets.ConvBN)]
    handles = [cb.conv.register_forward_hook(hook) for cb in convs]
    model.eval()
    with torch.no_grad():
        model(photos)
    for h in handles:
        h.remove()
    for cb in convs:
        m, v = stats[cb.conv]
        bn = cb.bn
        # current eval output: (conv - rm) / sqrt(rv + eps) * g + beta; keep it while rm, rv change
        scale = bn.weight.double() / torch.sqrt(bn.running_var.double() + bn.eps)
        shift = bn.bias.double() - bn.running_mean.double() * scale
        v = v.clamp(min=1e-6)
        g = scale * torch.sqrt(v + bn.eps)
        bn.running_mean.copy_(m.float())
        bn.running_var.copy_(v.float())
        bn.weight.data.copy_(g.float())
        bn.bias.data.copy_((shift + m * scale).float())


def _one_copy(convs):
    """(convolutions of one network, whether the file is mirrored). A file that averages the
    network with its mirrored copy (`nets.SkinNet.mirror`) holds two copies, each with its
    head halved, before the three selections: the first copy is the network, head doubled."""
    if sum(w.shape[1] == 3 for w, _ in convs) < 2:  # one convolution reads the photo
        return convs, False
    n = (len(convs) - 3) // 2
    one = list(convs[:n])
    head = [n - 1] if one[n - 2][0].shape[-1] == 3 else [n - 2, n - 1]  # refined: only the last
    for i in head:
        one[i] = (2 * one[i][0], 2 * one[i][1])
    return one + list(convs[-3:]), True


def skinnet_from_file(path, widths=nets.SkinNet.WIDTHS, dec=nets.SkinNet.DEC, photos=None, seed=0):
    """A SkinNet of the given widths holding the file's weights (see the module text)."""
    torch.manual_seed(seed)
    convs, mirrored = _one_copy(read_convolutions(path))
    # A file with L encoder levels holds 1 + 2L + (L - 1) convolutions (first, encoder,
    # decoder), then five: the head's decoder and full-resolution halves, or a refinement
    # stage (3x3) and the head on [features, refined]; then the three 1x1 selections of the
    # probability graph, which read the two logits.
    head, selections = convs[-5:-3], convs[-3:]
    assert all(w.shape[1] == 2 for w, _ in selections), "a file of an older head layout: export it anew"
    has_refine = head[0][0].shape[-1] == 3
    refine = head[0][0].shape[0] if has_refine else 0
    model = nets.SkinNet(tuple(widths), tuple(dec), refine)
    n_enc_file = (len(convs) - 5) // 3
    n_dec_file = n_enc_file - 1
    extra = len(model.enc) - n_enc_file
    assert extra >= 0 and len(model.dec) - n_dec_file == extra, "the network can only grow deeper"
    it = iter(convs)
    _set_conv(model.enc0, *next(it))
    for level in range(n_enc_file):
        for cb in model.enc[level]:
            _set_conv(cb, *next(it))
    for i in range(extra):
        # New decoder stage: identity on its skip input, small weights on the deeper level.
        cb = model.dec[i]
        cout, cin = cb.conv.weight.shape[:2]
        below = cin - cout
        w = np.zeros((cout, cin, 3, 3))
        w[:, :below] = np.random.default_rng(seed + i).normal(0, 0.01, (cout, below, 3, 3))
        w[np.arange(cout), below + np.arange(cout), 1, 1] = 1
        _set_conv(cb, w, np.zeros(cout))
    for i in range(n_dec_file):
        _set_conv(model.dec[extra + i], *next(it))
    if has_refine:  # the file's head sees [features, refined]: split its weights back
        _set_conv(model.refine, *head[0])
        w, b = head[1]
        model.refine_head.weight.data[:] = torch.from_numpy(w[:, -refine:]).float()
        w = w[:, :-refine]
    else:  # up(head on the decoder) + head on the full-resolution features, bias in the latter
        w, b = np.concatenate([head[0][0], head[1][0]], 1), head[1][1]
    model.head.weight.data[:] = torch.from_numpy(w).float()
    model.head.bias.data[:] = torch.from_numpy(b).float()
    model.mirror.fill_(float(mirrored))
    if photos is not None:
        measure_and_cancel(model, photos)
    return model.eval()


def facesize_from_file(path):
    """The FaceSizeNet a shipped face-size file holds (batch norms as identities)."""
    convs, denses = read_layers(path)
    (w1, b1), (w2, b2) = denses
    *stages, squeeze = convs
    model = nets.FaceSizeNet(tuple(w.shape[0] for w, _ in stages), flat=squeeze[0].shape[0], hidden=w1.shape[1])
    for cb, (w, b) in zip(list(model.stages) + [model.squeeze], convs):
        _set_conv(cb, w, b)
    for fc, (w, b) in ((model.fc1, (w1, b1)), (model.fc2, (w2, b2))):
        fc.weight.data[:] = torch.from_numpy(w.T.copy()).float()
        fc.bias.data[:] = torch.from_numpy(b).float()
    return model.eval()
