"""The two networks, written only with operations our model format has, and their
conversion to a flat layer graph (batch norm folded into the convolutions).

Sections:
  building blocks      ConvBN (3x3 or 1x1 convolution + batch norm + ReLU)
  SkinNet              the 3-class segmentation U-Net, its probability head, its mirrored pass
  FaceSizeNet          the face-size regression network
  checkpoints          load_skinnet / load_facesize: a network rebuilt from its saved weights;
                       refined_skinnet: a copy with a full-resolution refinement stage added;
                       widened_skinnet: a wider copy that computes the same
  layer graph          Graph: what the model writer stores, one record per layer

Both networks take RGB in [0, 1] exactly as the product passes it (no normalisation
layer): the first batch norm learns the scaling. Every op has the same meaning in
PyTorch and in our engine: 3x3 convolutions with zero padding (the engine skips
out-of-image taps, which is the same sum), 2x2 max pooling, bilinear 2x upsampling
with half-pixel centres (PyTorch's align_corners=False), channel concatenation, addition
and multiplication.
"""
import functools

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


# --- building blocks -----------------------------------------------------------------

class ConvBN(nn.Module):
    def __init__(self, cin, cout, k=3, relu=True):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, k, padding=k // 2, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.relu = relu

    def forward(self, x):
        y = self.bn(self.conv(x))
        return F.relu(y) if self.relu else y

    def folded(self):
        """(weights Cout x Cin x KH x KW, bias Cout) with the batch norm folded in (eval statistics)."""
        bn = self.bn
        scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
        w = self.conv.weight * scale[:, None, None, None]
        b = bn.bias - bn.running_mean * scale
        return w.detach().double().numpy(), b.detach().double().numpy()


def up(x):
    return F.interpolate(x, scale_factor=2, mode="bilinear", align_corners=False)


# --- SkinNet -----------------------------------------------------------------------

class SkinNet(nn.Module):
    """U-Net: one full-resolution 3x3 convolution, five poolings, a decoder back to half
    resolution, and a 1x1 head at full resolution on [upsampled decoder, full-res features]
    (in the exported graph split into its two halves, see `_logit_parts`).
    With refine > 0, a full-resolution 3x3 stage on those features adds `refine` channels to
    what the head sees, so the outline can follow the photo's own edges instead of the
    half-resolution decoder's; its head weights (`refine_head`) start at zero, so a network
    given the stage computes what it computed before (`refined_skinnet`).

    The head predicts two logits per pixel: z_s (skin) and z_f (face, given skin), and
    turns them into class probabilities that sum to 1:
        o0 = 1 - s,  o1 = s * f,  o2 = s * (1 - f),   s = sigmoid(z_s), f = sigmoid(z_f)
    Probabilities make the mask formulas behave: with d1 = o1 - o0 and d2 = o2 - o0,
    "All Skin" at sensitivity a is (1.5 s - 1 + a/2) * 765, so the mask boundary (value
    128) sits at s = 0.44 for a = 1, and the slider moves it from s = 0.78 (a = 0) to
    0.11 (a = 2).

    With `mirror` set, the logits are the mean of the network's on the input and, mirrored
    back, on its mirror image: the mask no longer depends on which way the photo faces, and it
    is a better mask (the tile costs two passes).
    """

    WIDTHS = (8, 12, 16, 24, 32, 48)
    DEC = (32, 24, 16, 8)

    def __init__(self, widths=WIDTHS, dec=DEC, refine=0):
        super().__init__()
        w = widths
        self.enc0 = ConvBN(3, w[0])
        self.enc = nn.ModuleList()
        for i in range(1, len(w)):
            self.enc.append(nn.Sequential(ConvBN(w[i - 1], w[i]), ConvBN(w[i], w[i])))
        self.dec = nn.ModuleList()
        below = w[-1]
        for i, c in enumerate(dec):
            skip = w[len(w) - 2 - i]
            self.dec.append(ConvBN(below + skip, c))
            below = c
        self.head = nn.Conv2d(below + w[0], 2, 1)
        self.refine = ConvBN(below + w[0], refine) if refine else None
        self.refine_head = nn.Conv2d(refine, 2, 1, bias=False) if refine else None
        # 1: the network answers with the mean of its logits on the input and on its mirror
        # image (`shipped_logits`, `to_graph`). A buffer, so that the checkpoint says how it ships;
        # training reads `logits` and never pays for the second pass.
        self.register_buffer("mirror", torch.zeros(()))

    def logits(self, x):
        e0 = self.enc0(x)
        skips, h = [], e0
        for i, block in enumerate(self.enc):
            h = block(F.max_pool2d(h, 2))
            skips.append(h)
        h = skips.pop()
        for block in self.dec:
            h = block(torch.cat([up(h), skips.pop()], 1))
        feats = torch.cat([up(h), e0], 1)
        z = self.head(feats)
        return z + self.refine_head(self.refine(feats)) if self.refine is not None else z

    @staticmethod
    def probabilities(z):
        s, f = torch.sigmoid(z[:, :1]), torch.sigmoid(z[:, 1:2])
        return torch.cat([1 - s, s * f, s * (1 - f)], 1)

    def shipped_logits(self, x):
        """The logits the exported file computes: with `mirror`, the mean of the logits on x and,
        mirrored back, on x's mirror image."""
        z = self.logits(x)
        return 0.5 * (z + self.logits(x.flip(3)).flip(3)) if self.mirror else z

    def forward(self, x):
        return self.probabilities(self.shipped_logits(x))

    def to_graph(self):
        """The layer graph; with `mirror`, two copies of the network side by side, the second
        with every kernel mirrored left to right, their logits averaged. Every op here is
        mirror-symmetric on sizes the poolings divide (the tiles are), so the second copy
        computes mirror(network(mirror(x))) without a mirror op in the file."""
        g = Graph()
        x = g.input(3)
        flips = (False, True) if self.mirror else (False,)
        parts = [self._logit_parts(g, x, mirrored, 1.0 / len(flips)) for mirrored in flips]
        self._probability_graph(g, self._summed_logits(g, parts))
        return g

    def _logit_parts(self, g, x, mirrored, scale):
        """(half, full): the logits times `scale` as the decoder half of the head at half
        resolution (None with a refinement stage) and the full-resolution rest, so that the
        copies' halves are added before the one upsampling; kernels mirrored left to right
        when `mirrored`."""
        def conv(src, wb, act):
            w, b = wb
            return g.conv(src, w[..., ::-1].copy() if mirrored else w, b, act)

        e0 = conv(x, self.enc0.folded(), "relu")
        skips, h = [], e0
        for block in self.enc:
            h = g.maxpool(h)
            for cb in block:
                h = conv(h, cb.folded(), "relu")
            skips.append(h)
        h = skips.pop()
        for block in self.dec:
            h = conv(g.concat(g.upsample(h), skips.pop()), block.folded(), "relu")
        w = self.head.weight.detach().double().numpy() * scale
        b = self.head.bias.detach().double().numpy() * scale
        if self.refine is None:
            # The head's 1x1 convolution on [up(h), e0] as up(head on h) + head on e0: bilinear
            # upsampling is linear per channel, so this is the same sum, without building the
            # wide full-resolution concatenation the head would otherwise read.
            below = w.shape[1] - self.enc0.conv.weight.shape[0]
            return (g.conv(h, w[:, :below], np.zeros(len(b)), "line"), g.conv(e0, w[:, below:], b, "line"))
        feats = g.concat(g.upsample(h), e0)
        feats = g.concat(feats, conv(feats, self.refine.folded(), "relu"))
        w = np.concatenate([w, self.refine_head.weight.detach().double().numpy() * scale], 1)
        return None, g.conv(feats, w, b, "line")  # one head on [features, refined]: weights side by side

    @staticmethod
    def _summed_logits(g, parts):
        """The sum of the copies' logits: their half-resolution halves added and upsampled once."""
        def total(layers):
            return functools.reduce(g.add, layers)

        full = total([f for _, f in parts])
        halves = [h for h, _ in parts if h is not None]
        return g.add(g.upsample(total(halves)), full) if halves else full

    @staticmethod
    def _probability_graph(g, z):
        """[1 - s, s*f, s*(1-f)] from the logits z = (z_s, z_f); sigmoid(-z) = 1 - sigmoid(z),
        so 1x1 selections with negated copies give the complements exactly."""
        def pick(rows):
            rows = np.array(rows, np.float64)
            return g.conv(z, rows[:, :, None, None], np.zeros(len(rows)), "sigm")

        f_pair = pick([[0, 1], [0, -1]])  # f, 1-f
        s, not_s = pick([[1, 0]]), pick([[-1, 0]])
        g.concat(not_s, g.multiply(f_pair, s))  # s*f, s*(1-f): the 1-channel operand repeats


# --- FaceSizeNet ----------------------------------------------------------------------

class FaceSizeNet(nn.Module):
    """256x256 thumbnail -> relative person size in [0, 1] (sigmoid of one dense output).
    A 2x2 average pooling first (the size of a person needs no fine detail, and it makes the
    network four times cheaper), four conv + pool stages down to 8x8, then two dense layers
    over the flattened map."""

    WIDTHS = (24, 32, 48, 64)
    HIDDEN = 64

    def __init__(self, widths=WIDTHS, flat=16, hidden=HIDDEN):
        super().__init__()
        chans = (3,) + tuple(widths)
        self.stages = nn.ModuleList(ConvBN(chans[i], chans[i + 1]) for i in range(len(widths)))
        self.squeeze = ConvBN(widths[-1], flat, k=1)
        self.fc1 = nn.Linear(8 * 8 * flat, hidden)
        self.fc2 = nn.Linear(hidden, 1)

    def logit(self, x):
        x = F.avg_pool2d(x, 2)
        for stage in self.stages:
            x = F.max_pool2d(stage(x), 2)
        x = self.squeeze(x)
        x = x.permute(0, 2, 3, 1).reshape(x.shape[0], -1)  # engine order: (y, x, c)
        return self.fc2(F.relu(self.fc1(x)))[:, 0]

    def forward(self, x):
        return torch.sigmoid(self.logit(x))

    def to_graph(self):
        g = Graph()
        h = g.avgpool(g.input(3))
        for stage in self.stages:
            h = g.maxpool(g.conv(h, *stage.folded(), "relu"))
        h = g.conv(h, *self.squeeze.folded(), "relu")
        h = g.dense(h, self.fc1.weight.detach().double().numpy().T, self.fc1.bias.detach().double().numpy(), "relu")
        g.dense(h, self.fc2.weight.detach().double().numpy().T, self.fc2.bias.detach().double().numpy(), "sigm")
        return g


# --- checkpoints ----------------------------------------------------------------------
# A checkpoint is a plain state dict; the widths are read back from the weight shapes, so
# networks of any width load without extra bookkeeping.

def load_skinnet(path):
    sd = torch.load(path)
    n_enc = len({k.split(".")[1] for k in sd if k.startswith("enc.")})
    widths = [sd["enc0.conv.weight"].shape[0]] + [sd[f"enc.{i}.0.conv.weight"].shape[0] for i in range(n_enc)]
    n_dec = len({k.split(".")[1] for k in sd if k.startswith("dec.")})
    dec = [sd[f"dec.{i}.conv.weight"].shape[0] for i in range(n_dec)]
    refine = sd["refine.conv.weight"].shape[0] if "refine.conv.weight" in sd else 0
    sd.setdefault("mirror", torch.zeros(()))  # checkpoints from before the mirrored pass
    model = SkinNet(tuple(widths), tuple(dec), refine)
    model.load_state_dict(sd)
    return model.eval()


def refined_skinnet(model, refine, seed=0):
    """`model` with a full-resolution refinement stage of `refine` channels added; it
    computes exactly what `model` computes until the stage's zero head weights are trained."""
    assert model.refine is None, "the network has a refinement stage already"
    torch.manual_seed(seed)
    old_w = [model.enc0.conv.out_channels] + [b[0].conv.out_channels for b in model.enc]
    old_d = [b.conv.out_channels for b in model.dec]
    refined = SkinNet(tuple(old_w), tuple(old_d), refine)
    missing, _ = refined.load_state_dict(model.state_dict(), strict=False)
    assert all(k.startswith("refine") for k in missing), "only the new stage is new"
    nn.init.zeros_(refined.refine_head.weight)
    return refined.eval()


def load_facesize(path):
    sd = torch.load(path)
    n = len({k.split(".")[1] for k in sd if k.startswith("stages.")})
    widths = tuple(sd[f"stages.{i}.conv.weight"].shape[0] for i in range(n))
    model = FaceSizeNet(widths, flat=sd["squeeze.conv.weight"].shape[0], hidden=sd["fc1.weight"].shape[0])
    model.load_state_dict(sd)
    return model.eval()


def widened_skinnet(model, widths, dec, seed=0):
    """A wider SkinNet that computes exactly what `model` computes (eval mode).

    Each new channel copies an existing one: its incoming weights and batch norm are the
    original's, so both give the same activation. Every consumer then splits its weights on
    that activation between the copies, with a random share per weight that sums to one,
    so its sum is unchanged. The uneven shares give the copies different gradients, which
    lets them drift apart in training instead of staying twins.
    """
    old_w = [model.enc0.conv.out_channels] + [b[0].conv.out_channels for b in model.enc]
    old_d = [b.conv.out_channels for b in model.dec]
    assert len(widths) == len(old_w) and len(dec) == len(old_d), "widening keeps the depth"
    assert all(n >= o for n, o in zip(tuple(widths) + tuple(dec), old_w + old_d)), "widening only"
    rng = np.random.default_rng(seed)

    def mapping(old, new):
        """New channel -> the old channel it copies: the old ones first, then copies."""
        extra = rng.choice(old, new - old, replace=new - old > old)
        return np.concatenate([np.arange(old), extra])

    def shares(w, gin):
        """Factors on the consumer's inputs (Cout_old x Cin_new x KH x KW): per old input, the
        factors of its copies are positive and sum to one."""
        u = rng.uniform(0.5, 1.5, (w.shape[0], len(gin)) + w.shape[2:])
        total = np.zeros((w.shape[0], w.shape[1]) + w.shape[2:])
        np.add.at(total, (slice(None), gin), u)
        return u / total[:, gin]

    def copy_conv(src, dst, gin, gout):
        w = src.conv.weight.detach().double().numpy()
        w = (w[:, gin] * shares(w, gin))[gout]
        dst.conv.weight.data[:] = torch.from_numpy(w).float()
        for name in ("weight", "bias", "running_mean", "running_var"):
            getattr(dst.bn, name).data[:] = getattr(src.bn, name).data[gout]

    wide = SkinNet(tuple(widths), tuple(dec))
    g = [mapping(o, n) for o, n in zip(old_w, widths)]
    gd = [mapping(o, n) for o, n in zip(old_d, dec)]
    copy_conv(model.enc0, wide.enc0, np.arange(3), g[0])
    for k, (src, dst) in enumerate(zip(model.enc, wide.enc)):
        copy_conv(src[0], dst[0], g[k], g[k + 1])
        copy_conv(src[1], dst[1], g[k + 1], g[k + 1])
    below, below_old = g[-1], old_w[-1]
    for i, (src, dst) in enumerate(zip(model.dec, wide.dec)):
        skip = len(old_w) - 2 - i
        copy_conv(src, dst, np.concatenate([below, below_old + g[skip]]), gd[i])
        below, below_old = gd[i], old_d[i]
    gin = np.concatenate([below, below_old + g[0]])
    w = model.head.weight.detach().double().numpy()
    wide.head.weight.data[:] = torch.from_numpy(w[:, gin] * shares(w, gin)).float()
    wide.head.bias.data[:] = model.head.bias.data
    wide.mirror.copy_(model.mirror)
    return wide.eval()


# --- layer graph ----------------------------------------------------------------------

class Graph:
    """Flat list of layer records in file order; each adder returns the new layer's index.
    Convolution weights are kept as (Cout, Cin, KH, KW); dense weights as (Cin, Cout)."""

    def __init__(self):
        self.layers = []

    def _add(self, **rec):
        self.layers.append(rec)
        return len(self.layers) - 1

    def input(self, channels):
        return self._add(op="inpu", inputs=[], channels=channels)

    def conv(self, x, w, b, act):
        return self._add(op="co2d", inputs=[x], w=np.asarray(w), b=np.asarray(b), act=act)

    def maxpool(self, x):
        return self._add(op="maxp", inputs=[x])

    def avgpool(self, x):
        return self._add(op="avg2", inputs=[x])

    def upsample(self, x):
        return self._add(op="upsb", inputs=[x])

    def concat(self, a, b):
        return self._add(op="conc", inputs=[a, b])

    def multiply(self, a, b):
        return self._add(op="mult", inputs=[a, b])

    def add(self, a, b):
        return self._add(op="add", inputs=[a, b])

    def dense(self, x, w, b, act):
        return self._add(op="dens", inputs=[x], w=np.asarray(w), b=np.asarray(b), act=act)

    def param_count(self):
        return sum(r["w"].size + r["b"].size for r in self.layers if "w" in r)
