"""Runs two networks at 1088 x 1088 on our engine (build/bin/nnrun), in PyTorch, in ONNX
Runtime (CPU, 2 threads, through its Node.js binding) and in OpenCV's DNN module (CPU
target, and OpenCL target on PoCL), on the same weights and input, and prints the times
side by side with each peer's ratio to ours and its largest difference to our output:

    skin   the shipped segmentation network: its checkpoint (tools/train/checkpoints/seg.pt,
           the weights of resources/files/segmentationSkin_3classes.cnn), batch norm folded
           as the export does
    unet   the U-Net test network (tools/cnn/unet.py, seed 7)

    /usr/bin/python3 bench/peers.py [--build build] [--runs 3] [--size 1088] [--network skin]

Each peer runs in its own process (OpenCV's OpenCL target needs
OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES=1 before it starts); a peer that cannot run is
reported, not fatal. Times are medians of --runs runs after one warm-up run.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from tools.cnn import unet  # noqa: E402

NETWORKS = ("skin", "unet")
ORT_THREADS = 2


def median_ms(run, runs):
    run()  # warm-up: first launches, allocations
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000)
    return float(np.median(times))


def torch_module(net):
    import torch
    import torch.nn.functional as F

    class UNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.convs = torch.nn.ModuleDict()
            for index, (kind, _, p) in enumerate(net):
                if kind == "conv":
                    out_channels, fh, fw, in_channels = p["weights"].shape
                    conv = torch.nn.Conv2d(in_channels, out_channels, (fh, fw), padding=(fh // 2, fw // 2))
                    # File layout (Cout, FH, FW, Cin) -> PyTorch (Cout, Cin, FH, FW).
                    conv.weight.data = torch.from_numpy(p["weights"].transpose(0, 3, 1, 2).copy())
                    conv.bias.data = torch.from_numpy(p["biases"].copy())
                    self.convs[str(index)] = conv

        def forward(self, x):
            outputs = []
            for index, (kind, inputs, p) in enumerate(net):
                if kind == "input":
                    y = x
                elif kind == "conv":
                    y = self.convs[str(index)](outputs[inputs[0]])
                    if p["activation"] == "relu":
                        y = F.relu(y)
                elif kind == "maxpool":
                    y = F.max_pool2d(outputs[inputs[0]], 2)
                elif kind == "upsample":
                    y = F.interpolate(outputs[inputs[0]], scale_factor=2, mode="bilinear", align_corners=False)
                elif kind == "concat":
                    y = torch.cat([outputs[i] for i in inputs], dim=1)
                elif kind == "sigmoid":
                    y = torch.sigmoid(outputs[inputs[0]])
                outputs.append(y)
            return outputs[-1]

    return UNet().eval()


SHIPPED_SKIN = os.path.join(HERE, "..", "tools", "train", "checkpoints", "seg.pt")


def skin_module():
    """The shipped segmentation network: its widths and its trained weights (so the peers time
    what the product runs, whatever width it has grown to). A network shipped with its mirrored
    pass runs as the file holds it: a second copy on the same input with its kernels mirrored,
    the logits averaged, no flip."""
    import copy
    import torch
    from tools.train import nets
    model = nets.load_skinnet(SHIPPED_SKIN)
    if not model.mirror:
        return model
    mirrored = copy.deepcopy(model)
    for block in (m for m in mirrored.modules() if isinstance(m, nets.ConvBN)):
        block.conv.weight.data = block.conv.weight.data.flip(3)

    class TwoCopies(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = model, mirrored

        def forward(self, x):
            return nets.SkinNet.probabilities(0.5 * (self.a.logits(x) + self.b.logits(x)))

    return TwoCopies().eval()


def network_module(name):
    return skin_module() if name == "skin" else torch_module(unet.layers(seed=7))


def write_network(name, path):
    if name == "unet":
        unet.write_cnn(unet.layers(seed=7), path)
        return
    from tools.train import export, nets
    export.write_graph(nets.load_skinnet(SHIPPED_SKIN).to_graph(), path)


def conv_flops(module, size):
    """Multiply-adds x 2 of every convolution of the module on a size x size input."""
    import torch
    total = [0]

    def count(conv, _, output):
        total[0] += 2 * output.numel() * conv.in_channels * conv.kernel_size[0] * conv.kernel_size[1]

    hooks = [m.register_forward_hook(count) for m in module.modules() if isinstance(m, torch.nn.Conv2d)]
    with torch.no_grad():
        module(torch.zeros(1, 3, size, size))
    for hook in hooks:
        hook.remove()
    return total[0]


def peer_torch(name, image, runs, folder):
    import torch
    torch.set_num_threads(os.cpu_count())
    model = network_module(name)
    x = torch.from_numpy(image.transpose(2, 0, 1)[None].copy())
    with torch.no_grad():
        ms = median_ms(lambda: model(x), runs)
        out = model(x)[0].numpy().transpose(1, 2, 0)
    return ms, out


def export_onnx(name, image, path):
    import torch
    import torch.onnx.utils as onnx_utils
    x = torch.from_numpy(image.transpose(2, 0, 1)[None].copy())
    # The exporter merges equal initializers (two copies' batch norms, upsampling scales) into
    # Identity nodes, which OpenCV's reader refuses: keep them apart.
    merge = onnx_utils._C._jit_pass_onnx_deduplicate_initializers
    onnx_utils._C._jit_pass_onnx_deduplicate_initializers = lambda graph, params, training: params
    try:
        torch.onnx.export(network_module(name), x, path, opset_version=11, input_names=["input"],
                          output_names=["output"])
    finally:
        onnx_utils._C._jit_pass_onnx_deduplicate_initializers = merge


def peer_opencv(name, image, runs, folder, target):
    import cv2
    path = os.path.join(folder, name + ".onnx")
    dnn = cv2.dnn.readNetFromONNX(path)
    dnn.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    dnn.setPreferableTarget(cv2.dnn.DNN_TARGET_OPENCL if target == "opencl" else cv2.dnn.DNN_TARGET_CPU)
    blob = image.transpose(2, 0, 1)[None].copy()

    def run():
        dnn.setInput(blob)
        return dnn.forward()

    ms = median_ms(run, runs)
    return ms, run()[0].transpose(1, 2, 0)


def peer_onnxruntime(name, image, runs, folder):
    """ONNX Runtime's CPU engine through onnxruntime-node (bench/ort_peer.js)."""
    modules = os.environ.get("LM_PEER_NODE_MODULES", "")
    if not os.path.isdir(os.path.join(modules, "onnxruntime-node")):
        raise RuntimeError("onnxruntime-node not installed (scripts/install-deps.sh bench)")
    raw_in, raw_out = os.path.join(folder, "in.raw"), os.path.join(folder, "ort-out.raw")
    image.transpose(2, 0, 1).astype(np.float32).tofile(raw_in)
    result = subprocess.run(["node", os.path.join(HERE, "ort_peer.js"), os.path.join(folder, name + ".onnx"), raw_in,
                             str(image.shape[0]), str(runs), str(ORT_THREADS), raw_out],
                            capture_output=True, text=True, env=dict(os.environ, NODE_PATH=modules))
    if result.returncode != 0:
        raise RuntimeError((result.stderr or result.stdout).strip())
    report = json.loads(result.stdout.strip().splitlines()[-1])
    out = np.fromfile(raw_out, dtype=np.float32).reshape(report["dims"][1:])
    return report["ms"], out.transpose(1, 2, 0)


PEERS = {
    "pytorch": peer_torch,
    "onnxruntime-2t": peer_onnxruntime,
    "opencv-cpu": lambda name, image, runs, folder: peer_opencv(name, image, runs, folder, "cpu"),
    "opencv-opencl": lambda name, image, runs, folder: peer_opencv(name, image, runs, folder, "opencl"),
}


def run_peer(name, args, folder):
    """Runs one peer in a child process; returns (ms, output path) or raises with its error."""
    env = dict(os.environ, OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES="1")
    env.setdefault("LM_PEER_NODE_MODULES", os.path.join(os.path.abspath(args.build), "peers", "node_modules"))
    result = subprocess.run([sys.executable, __file__, "--peer", name, "--folder", folder, "--runs", str(args.runs),
                             "--size", str(args.size), "--network", args.network], capture_output=True, text=True,
                            env=env)
    if result.returncode != 0:
        lines = (result.stderr or result.stdout).strip().splitlines()
        errors = [line.strip("> ") for line in lines if "error" in line.lower()]
        raise RuntimeError((errors or lines)[-1])
    return json.loads(result.stdout.strip().splitlines()[-1])


def ours(args, folder):
    nnrun = os.path.join(args.build, "bin", "nnrun")
    out = os.path.join(folder, "ours.npy")
    result = subprocess.run([nnrun, os.path.join(folder, args.network + ".cnn"), "--input", os.path.join(folder, "in.npy"),
                             "--output", out, "--runs", str(args.runs + 1)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("nnrun failed:\n" + result.stdout + result.stderr)
    times = [float(t) for t in re.findall(r"run \d+: ([\d.]+) ms", result.stdout)][1:]
    device = re.search(r"device: (.*)", result.stdout).group(1)
    return float(np.median(times)), np.load(out), device


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=1088)
    parser.add_argument("--network", choices=NETWORKS, help="one network only (default: both)")
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ.setdefault("LM_CNNWRITE", os.path.join(os.path.abspath(args.build), "bin", "cnnwrite"))

    if args.peer:  # child process: run one peer, print {"ms": ..., "output": path}
        image = np.load(os.path.join(args.folder, "in.npy"))
        ms, out = PEERS[args.peer](args.network, image, args.runs, args.folder)
        path = os.path.join(args.folder, args.peer + ".npy")
        np.save(path, np.asarray(out, dtype=np.float32))
        print(json.dumps({"ms": ms, "output": path}))
        return
    for network in [args.network] if args.network else NETWORKS:
        args.network = network
        compare(args)


def compare(args):
    """Our engine and every peer on one network, one table."""
    with tempfile.TemporaryDirectory(prefix="peers_") as folder:
        image = np.random.default_rng(1).random((args.size, args.size, 3), dtype=np.float32)
        np.save(os.path.join(folder, "in.npy"), image)
        write_network(args.network, os.path.join(folder, args.network + ".cnn"))
        export_onnx(args.network, image, os.path.join(folder, args.network + ".onnx"))
        our_ms, our_out, device = ours(args, folder)
        gflop = conv_flops(network_module(args.network), args.size) / 1e9
        print("%s %dx%dx3, %.1f GFLOP; %d runs after a warm-up; ratio = peer time / our time"
              % (args.network, args.size, args.size, gflop, args.runs))
        print("%-15s %10s %8s %8s %14s" % ("engine", "ms/run", "GFLOP/s", "ratio", "max |diff|"))
        print("%-15s %10.0f %8.1f %8s %14s   (%s)" % ("ours", our_ms, gflop / our_ms * 1e3, "1.00", "-", device))
        for name in PEERS:
            try:
                result = run_peer(name, args, folder)
            except Exception as error:  # a missing module or an unsupported target is reported, not fatal
                print("%-15s %10s   unavailable: %s" % (name, "-", error))
                continue
            diff = float(np.abs(np.load(result["output"]) - our_out).max())
            print("%-15s %10.0f %8.1f %8.2f %14.2e" % (name, result["ms"], gflop / result["ms"] * 1e3,
                                                         result["ms"] / our_ms, diff))
        print()


if __name__ == "__main__":
    main()
