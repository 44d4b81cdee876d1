"""The U-Net-like test network: its layers, seeded weights, a .cnn export through
cnnwriter and a NumPy forward pass with the engine's arithmetic.

    /usr/bin/python3 -m tools.cnn.unet OUT.cnn [--seed N]      writes the model file

26 layers for a 3-channel input whose sides are multiples of 8 (the product runs it at
1088 x 1088): 3x3 convolutions with 16-64 channels and ReLU, three 2x2 max poolings,
three bilinear 2x upsamplings each followed by a channel concatenation with the
encoder's skip connection, a 3x3 output convolution to 3 channels and a sigmoid.
"""

import argparse

import numpy as np

from .cnnwriter import CNNWriter

ENCODER = [16, 32, 64]   # channels per level; the bottleneck has BOTTLENECK channels at 1/8 size
BOTTLENECK = 64
DECODER = [32, 16, 16]   # channels of the decoder levels, deepest first
OUTPUT_CHANNELS = 3


def layers(seed=7):
    """The network as a list of (kind, inputs, parameters); indices refer to earlier entries."""
    rng = np.random.default_rng(seed)
    net = [("input", [], {"channels": 3})]
    channels = {0: 3}

    def add(kind, inputs, **params):
        net.append((kind, inputs, params))
        index = len(net) - 1
        if kind == "conv":
            channels[index] = params["weights"].shape[0]
        elif kind == "concat":
            channels[index] = sum(channels[i] for i in inputs)
        else:
            channels[index] = channels[inputs[0]]
        return index

    def conv(x, out_channels, activation="relu"):
        in_channels = channels[x]
        # He initialisation keeps activations in range through the depth of the network.
        scale = np.sqrt(2.0 / (9 * in_channels))
        weights = (rng.standard_normal((out_channels, 3, 3, in_channels)) * scale).astype(np.float32)
        biases = (rng.standard_normal(out_channels) * 0.05).astype(np.float32)
        return add("conv", [x], weights=weights, biases=biases, activation=activation)

    x = 0
    skips = []
    for width in ENCODER:
        x = conv(conv(x, width), width)
        skips.append(x)
        x = add("maxpool", [x])
    x = conv(conv(x, BOTTLENECK), BOTTLENECK)
    for width, skip in zip(DECODER, reversed(skips)):
        x = add("upsample", [x])
        x = add("concat", [x, skip])
        x = conv(conv(x, width), width)
    x = conv(x, OUTPUT_CHANNELS, activation="line")
    add("sigmoid", [x])
    return net


def write_cnn(net, path):
    w = CNNWriter()
    for kind, inputs, p in net:
        if kind == "input":
            w.input(p["channels"])
        elif kind == "conv":
            out_channels, fh, fw, in_channels = p["weights"].shape
            w.conv2d(inputs[0], in_channels, out_channels, p["weights"], p["biases"], filter_width=fw,
                     filter_height=fh, activation=p["activation"])
        elif kind == "maxpool":
            w.max_pooling(inputs[0])
        elif kind == "upsample":
            w.op("upsb", inputs)
        elif kind == "concat":
            w.concatenate(inputs)
        elif kind == "sigmoid":
            w.op("mre1", inputs)
    w.write(path)


def conv_flops(net, height, width):
    """Multiply-adds x 2 of all convolutions for an input of height x width."""
    sizes = {0: (height, width)}
    flops = 0
    for index, (kind, inputs, p) in enumerate(net):
        if kind == "input":
            continue
        h, w = sizes[inputs[0]]
        if kind == "maxpool":
            h, w = h // 2, w // 2
        elif kind == "upsample":
            h, w = h * 2, w * 2
        elif kind == "conv":
            flops += 2 * h * w * p["weights"].size
        sizes[index] = (h, w)
    return flops


# --- NumPy forward pass with the engine's arithmetic (float64) -------------------------

def _conv3x3(x, weights, biases):
    """Taps outside the image are skipped (zero padding), window -1 ... 1."""
    h, w, _ = x.shape
    padded = np.pad(x, ((1, 1), (1, 1), (0, 0)))
    out = np.zeros((h, w, weights.shape[0]))
    for ky in range(3):
        for kx in range(3):
            out += padded[ky:ky + h, kx:kx + w, :] @ weights[:, ky, kx, :].T.astype(np.float64)
    return out + biases


def _upsample_bilinear(x):
    """2x: the nearer source pixel weighs 3/4, its neighbour towards the output pixel 1/4."""
    def indices(n):
        out = np.arange(2 * n)
        near = out // 2
        far = np.clip(np.where(out % 2 == 1, near + 1, near - 1), 0, n - 1)
        return near, far
    y1, y2 = indices(x.shape[0])
    x1, x2 = indices(x.shape[1])
    return (9 * x[y1][:, x1] + 3 * x[y2][:, x1] + 3 * x[y1][:, x2] + x[y2][:, x2]) * 0.0625


def forward(net, image):
    outputs = []
    for kind, inputs, p in net:
        if kind == "input":
            y = image.astype(np.float64)
        elif kind == "conv":
            y = _conv3x3(outputs[inputs[0]], p["weights"], p["biases"])
            if p["activation"] == "relu":
                y = np.maximum(y, 0)
        elif kind == "maxpool":
            x = outputs[inputs[0]]
            h, w = x.shape[0] // 2, x.shape[1] // 2
            y = x[:2 * h, :2 * w].reshape(h, 2, w, 2, -1).max(axis=(1, 3))
        elif kind == "upsample":
            y = _upsample_bilinear(outputs[inputs[0]])
        elif kind == "concat":
            y = np.concatenate([outputs[i] for i in inputs], axis=2)
        elif kind == "sigmoid":
            y = 1 / (1 + np.exp(-outputs[inputs[0]]))
        outputs.append(y)
    return outputs[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", help="model file to write (.cnn)")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    net = layers(args.seed)
    write_cnn(net, args.output)
    print("%s: %d layers, %.1f GFLOP at 1088 x 1088" % (args.output, len(net), conv_flops(net, 1088, 1088) / 1e9))


if __name__ == "__main__":
    main()
