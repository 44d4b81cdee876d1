"""Runs the U-Net test network (tools/cnn/unet.py, seed 7) at 1088 x 1088 on our engine
(build/bin/nnrun), in PyTorch and in OpenCV's DNN module (CPU target, and OpenCL target
on PoCL), on the same weights and input, and prints the times side by side with each
peer's ratio to ours and its largest difference to our output.

    /usr/bin/python3 bench/peers.py [--build build] [--runs 3] [--size 1088]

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
sys.path.insert(0, os.path.join(HERE, "..", "tools", "cnn"))
import unet  # noqa: E402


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


def peer_torch(net, image, runs, folder):
    import torch
    torch.set_num_threads(os.cpu_count())
    model = torch_module(net)
    x = torch.from_numpy(image.transpose(2, 0, 1)[None].copy())
    with torch.no_grad():
        ms = median_ms(lambda: model(x), runs)
        out = model(x)[0].numpy().transpose(1, 2, 0)
    return ms, out


def export_onnx(net, image, path):
    import torch
    x = torch.from_numpy(image.transpose(2, 0, 1)[None].copy())
    torch.onnx.export(torch_module(net), x, path, opset_version=11, input_names=["input"], output_names=["output"])


def peer_opencv(net, image, runs, folder, target):
    import cv2
    path = os.path.join(folder, "unet.onnx")
    if not os.path.exists(path):
        export_onnx(net, image, path)
    dnn = cv2.dnn.readNetFromONNX(path)
    dnn.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    dnn.setPreferableTarget(cv2.dnn.DNN_TARGET_OPENCL if target == "opencl" else cv2.dnn.DNN_TARGET_CPU)
    blob = image.transpose(2, 0, 1)[None].copy()

    def run():
        dnn.setInput(blob)
        return dnn.forward()

    ms = median_ms(run, runs)
    return ms, run()[0].transpose(1, 2, 0)


PEERS = {
    "pytorch": lambda net, image, runs, folder: peer_torch(net, image, runs, folder),
    "opencv-cpu": lambda net, image, runs, folder: peer_opencv(net, image, runs, folder, "cpu"),
    "opencv-opencl": lambda net, image, runs, folder: peer_opencv(net, image, runs, folder, "opencl"),
}


def run_peer(name, args, folder):
    """Runs one peer in a child process; returns (ms, output path) or raises with its error."""
    env = dict(os.environ, OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES="1")
    result = subprocess.run([sys.executable, __file__, "--peer", name, "--folder", folder, "--runs", str(args.runs),
                             "--size", str(args.size)], capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError((result.stderr or result.stdout).strip().splitlines()[-1])
    return json.loads(result.stdout.strip().splitlines()[-1])


def ours(args, folder):
    nnrun = os.path.join(args.build, "bin", "nnrun")
    out = os.path.join(folder, "ours.npy")
    result = subprocess.run([nnrun, os.path.join(folder, "unet.cnn"), "--input", os.path.join(folder, "in.npy"),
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
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    args = parser.parse_args()

    net = unet.layers(seed=7)
    if args.peer:  # child process: run one peer, print {"ms": ..., "output": path}
        image = np.load(os.path.join(args.folder, "in.npy"))
        ms, out = PEERS[args.peer](net, image, args.runs, args.folder)
        path = os.path.join(args.folder, args.peer + ".npy")
        np.save(path, np.asarray(out, dtype=np.float32))
        print(json.dumps({"ms": ms, "output": path}))
        return

    with tempfile.TemporaryDirectory(prefix="peers_") as folder:
        unet.write_cnn(net, os.path.join(folder, "unet.cnn"))
        image = np.random.default_rng(1).random((args.size, args.size, 3), dtype=np.float32)
        np.save(os.path.join(folder, "in.npy"), image)
        our_ms, our_out, device = ours(args, folder)
        gflop = unet.conv_flops(net, args.size, args.size) / 1e9
        print("U-Net %dx%dx3, %d layers, %.1f GFLOP; %d runs after a warm-up; ratio = peer time / our time"
              % (args.size, args.size, len(net), gflop, args.runs))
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


if __name__ == "__main__":
    main()
