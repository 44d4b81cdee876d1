"""Writes network model files (".cnn") layer by layer through the project's one model writer,
the C++ CNNWriter (tools/cnnwriter/CNNWriter.h, file layout there), run as the `cnnwrite`
program of the build: each call here is the writer's call of the same name, and the writer
checks it when the file is written (a rejected call raises ValueError with its message).

The program is $LM_CNNWRITE, or build/bin/cnnwrite of this checkout.

Weight layouts (dense float32 in this order):
    conv2d      ((o*FH + ky)*FW + kx)*Cin + c     numpy: array of shape (Cout, FH, FW, Cin)
    depthwise   (ky*FW + kx)*C + c                numpy: (FH, FW, C)
    separable   depth (ky*FW + kx)*Cin + c, point o*Cin + c   numpy: (FH, FW, Cin), (Cout, Cin)
    dense       i*Cout + o                        numpy: (Cin, Cout)
Biases: one per output channel, always (the engine binds kernel arguments by position).

"AX+B" layers carry no a and b in the file; the engine starts them as the identity
(a = 1, b = 0) and a and b are set at run time as the layer's float arguments 0 and 1.
"""

import json
import os
import subprocess

import numpy as np

UNVERSIONED = -1
LATEST_VERSION = 5

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program():
    """The writer program to run; FileNotFoundError with the build command when it is missing."""
    path = os.environ.get("LM_CNNWRITE") or os.path.join(REPO, "build", "bin", "cnnwrite")
    if not os.access(path, os.X_OK):
        raise FileNotFoundError("the model writer %s is not built (cmake --build build --target cnnwrite, "
                                "or set LM_CNNWRITE)" % path)
    return path


def _floats(values):
    return np.ascontiguousarray(np.asarray(values, dtype="<f4")).reshape(-1).tobytes().hex()


def _conv(filter_width, filter_height, stride, dilation, activation):
    return {"filterWidth": filter_width, "filterHeight": filter_height, "stride": stride, "dilation": dilation,
            "activation": activation}


class CNNWriter:
    """One model file under construction; each adder returns the new layer's index."""

    def __init__(self, version=LATEST_VERSION):
        self.version = version
        self._calls = []
        self._layers = 0

    def _header(self, *call):
        self._calls.append(list(call))

    def _layer(self, *call):
        self._calls.append(list(call))
        self._layers += 1
        return self._layers - 1

    # --- Header ---------------------------------------------------------------------
    def set_timestamp(self, timestamp):
        self._header("setTimestamp", int(timestamp))

    def set_inputs_count(self, count):
        self._header("setInputsCount", int(count))

    def set_stride_offset_mode(self, mode):
        self._header("setStrideOffsetMode", int(mode))

    def add_output_index(self, layer):
        self._header("addOutputIndex", int(layer))

    def override_layer_count(self, count):
        """For corrupt-file tests: this count instead of the real one."""
        self._header("overrideLayerCount", int(count))

    def override_marker(self, code):
        self._header("overrideMarker", code)

    # --- Layers -----------------------------------------------------------------------
    def raw(self, links, code, payload=b""):
        """Any record as given (links: up to 10 indices), for files a reader must reject."""
        return self._layer("raw", [int(i) for i in links], code, bytes(payload).hex())

    def input(self, channels=3):
        return self._layer("input", int(channels))

    def zero(self, channels):
        return self._layer("zero", int(channels))

    def conv2d(self, inp, in_channels, out_channels, weights, biases, filter_width=3, filter_height=3, stride=1,
               dilation=1, activation="line"):
        return self._layer("conv2d", int(inp), int(in_channels), int(out_channels),
                           _conv(filter_width, filter_height, stride, dilation, activation), _floats(weights),
                           _floats(biases))

    def depthwise(self, inp, channels, weights, biases, filter_width=3, filter_height=3, stride=1, dilation=1,
                  activation="line"):
        return self._layer("depthwise", int(inp), int(channels),
                           _conv(filter_width, filter_height, stride, dilation, activation), _floats(weights),
                           _floats(biases))

    def separable(self, inp, in_channels, out_channels, depth_weights, point_weights, biases, filter_width=3,
                  filter_height=3, stride=1, dilation=1, activation="line"):
        return self._layer("separable", int(inp), int(in_channels), int(out_channels),
                           _conv(filter_width, filter_height, stride, dilation, activation),
                           _floats(depth_weights), _floats(point_weights), _floats(biases))

    def max_pooling(self, inp, pool_size=2, stride=2):
        return self._layer("maxPooling", int(inp), int(pool_size), int(stride))

    def average_pooling(self, inp, pool_size=2, stride=2):
        return self._layer("averagePooling", int(inp), int(pool_size), int(stride))

    def dense(self, inp, in_channels, out_channels, weights, biases, activation="line"):
        return self._layer("dense", int(inp), int(in_channels), int(out_channels), _floats(weights),
                           _floats(biases), activation)

    def group_norm(self, inp, groups, scales, offsets):
        return self._layer("groupNorm", int(inp), int(groups), _floats(scales), _floats(offsets))

    def reshape(self, inp, width, height, channels):
        return self._layer("reshape", int(inp), int(width), int(height), int(channels))

    def tile(self, inp, width, height, channels):
        return self._layer("tile", int(inp), int(width), int(height), int(channels))

    def transpose(self, inp, mode=1):
        return self._layer("transpose", int(inp), int(mode))

    def clip(self, inp, minimum=0.0, maximum=1.0):
        return self._layer("clip", int(inp), _floats([minimum]), _floats([maximum]))

    def split(self, inp, first_channel, end_channel):
        return self._layer("split", int(inp), int(first_channel), int(end_channel))

    def concatenate(self, inputs):
        return self._layer("concatenate", [int(i) for i in inputs])

    def op(self, code, inputs):
        """Operations without payload: "add ", "subt", "mult", "mmul", "inve", "relu", "ups2", ..."""
        return self._layer("op", code, [int(i) for i in inputs])

    def filter(self, code, inputs, parameters):
        """Image filters whose float parameters become the layer's run-time arguments."""
        return self._layer("filter", code, [int(i) for i in inputs], _floats(parameters))

    # --- Output -----------------------------------------------------------------------
    def layer_count(self):
        return self._layers

    def _run(self, output):
        script = json.dumps({"version": self.version, "calls": self._calls}).encode()
        result = subprocess.run([program(), output], input=script, capture_output=True)
        if result.returncode != 0:
            raise ValueError(result.stderr.decode(errors="replace").strip() or
                             "cnnwrite stopped with status %d" % result.returncode)
        return result.stdout

    def to_bytes(self):
        return self._run("-")

    def write(self, path):
        """The writer replaces path through a temporary file, so no half-written model remains."""
        self._run(os.path.abspath(path))
