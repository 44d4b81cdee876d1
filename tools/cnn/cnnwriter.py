"""Writes network model files (".cnn") layer by layer; numpy only.

The same calls as the C++ writer (tools/cnnwriter/CNNWriter.h) give byte-identical
files. Layout, all little-endian int32 / float32, no padding, no checksum:

    header  ["NNin", version]                                  absent when unversioned
            [timestamp, inputsCount|0, strideOffsetMode, 0, 0]  version >= 3
            layerCount
            [outputCount, indices..., "LAYS"]                   version >= 5
    layers  10 int32 inbound links (-1 = empty), 4-byte operation code, payload

Weight layouts (dense float32 in this order):
    conv2d      ((o*FH + ky)*FW + kx)*Cin + c     numpy: array of shape (Cout, FH, FW, Cin)
    depthwise   (ky*FW + kx)*C + c                numpy: (FH, FW, C)
    separable   depth (ky*FW + kx)*Cin + c, point o*Cin + c   numpy: (FH, FW, Cin), (Cout, Cin)
    dense       i*Cout + o                        numpy: (Cin, Cout)
Biases: one per output channel, always (the engine binds kernel arguments by position).

"AX+B" layers carry no a and b in the file; the engine starts them as the identity
(a = 1, b = 0) and a and b are set at run time as the layer's float arguments 0 and 1.
"""

import os
import struct
import tempfile

import numpy as np

UNVERSIONED = -1
LATEST_VERSION = 5

ACTIVATIONS = {"line", "relu", "elu ", "lre3", "lre1", "sigm"}
PLAIN_OPS = {"add ", "subt", "mult", "mmul", "inve", "elu ", "relu", "lre3", "lre1", "mre1", "ups2", "upsb",
             "AX+B", "gavg", "gmax", "none"}
FILTER_PARAMETERS = {"IIRB": 2, "IIRH": 2, "IIRV": 2, "ideM": 2, "Bila": 2, "SBlu": 2, "Satu": 1, "Mix2": 6}


def _int(value):
    return struct.pack("<i", int(value))


def _code(code):
    if len(code) != 4:
        raise ValueError('codes are exactly four characters, got "%s"' % code)
    return code.encode("ascii")


def _floats(values, expected, what):
    array = np.ascontiguousarray(np.asarray(values, dtype="<f4")).reshape(-1)
    if array.size != expected:
        raise ValueError("%s holds %d floats, the layer needs %d" % (what, array.size, expected))
    return array.tobytes()


def _counted(values):
    array = np.ascontiguousarray(np.asarray(values, dtype="<f4")).reshape(-1)
    return _int(array.size) + array.tobytes()


def _links(inputs):
    if len(inputs) > 10:
        raise ValueError("a layer has at most 10 inputs")
    return list(inputs) + [-1] * (10 - len(inputs))


class CNNWriter:
    """One model file under construction; each adder returns the new layer's index."""

    def __init__(self, version=LATEST_VERSION):
        if version != UNVERSIONED and not 0 <= version <= LATEST_VERSION:
            raise ValueError("versions are 0 ... 5 or UNVERSIONED, got %d" % version)
        self.version = version
        self.timestamp = 19000 if version >= 3 else 0
        self.inputs_count = 1
        self.stride_offset_mode = 0
        self.output_indices = []
        self.layer_count_override = None
        self.marker = "LAYS"
        self._records = []

    # --- Header ---------------------------------------------------------------------
    def set_timestamp(self, timestamp):
        self._need(3, "the timestamp")
        self.timestamp = timestamp

    def set_inputs_count(self, count):
        self._need(4, "the input count")
        self.inputs_count = count

    def set_stride_offset_mode(self, mode):
        self._need(3, "strideOffsetMode")
        self.stride_offset_mode = mode

    def add_output_index(self, layer):
        self._need(5, "output indices")
        self.output_indices.append(layer)

    def _need(self, version, what):
        if self.version < version:
            raise ValueError("%s is stored from version %d on" % (what, version))

    # --- Layers -----------------------------------------------------------------------
    def raw(self, links, code, payload=b""):
        """Any record as given (links: up to 10 indices), for files a reader must reject."""
        self._records.append((_links(links), _code(code), bytes(payload)))
        return len(self._records) - 1

    def input(self, channels=3):
        if self.version >= 4:
            return self.raw([], "inpu", _int(channels))
        if channels != 3:
            raise ValueError("below version 4 an input always has 3 channels")
        return self.raw([], "inpu")

    def zero(self, channels):
        return self.raw([], "zero", _int(channels))

    def _conv_head(self, stride, dilation, activation, out_channels, filter_width, filter_height, in_channels):
        if activation not in ACTIVATIONS:
            raise ValueError('unknown activation "%s"' % activation)
        head = _int(stride) + _int(stride)
        if self.version >= 2:
            head += _int(dilation) + _int(dilation)
        elif dilation != 1:
            raise ValueError("dilation is stored from version 2 on")
        return head + _code(activation) + _int(out_channels) + _int(filter_width) + _int(filter_height) + \
            _int(in_channels)

    def conv2d(self, inp, in_channels, out_channels, weights, biases, filter_width=3, filter_height=3, stride=1,
               dilation=1, activation="line"):
        payload = self._conv_head(stride, dilation, activation, out_channels, filter_width, filter_height,
                                  in_channels)
        payload += _floats(weights, filter_width * filter_height * in_channels * out_channels, "conv2d weights")
        _floats(biases, out_channels, "conv2d biases")
        return self.raw([inp], "co2d", payload + _counted(biases))

    def depthwise(self, inp, channels, weights, biases, filter_width=3, filter_height=3, stride=1, dilation=1,
                  activation="line"):
        # Cout 1 keeps the reader's FW*FH*Cin*Cout weight count equal to one filter per channel.
        payload = self._conv_head(stride, dilation, activation, 1, filter_width, filter_height, channels)
        payload += _floats(weights, filter_width * filter_height * channels, "depthwise weights")
        _floats(biases, channels, "depthwise biases")
        return self.raw([inp], "depw", payload + _counted(biases))

    def separable(self, inp, in_channels, out_channels, depth_weights, point_weights, biases, filter_width=3,
                  filter_height=3, stride=1, dilation=1, activation="line"):
        payload = self._conv_head(stride, dilation, activation, out_channels, filter_width, filter_height,
                                  in_channels)
        payload += _floats(depth_weights, filter_width * filter_height * in_channels, "separable depth weights")
        # The point-wise block's shape words: 1 x 1 filter over in_channels; readers keep only the last.
        payload += _int(out_channels) + _int(1) + _int(1) + _int(in_channels)
        payload += _floats(point_weights, in_channels * out_channels, "separable point weights")
        _floats(biases, out_channels, "separable biases")
        return self.raw([inp], "sepa", payload + _counted(biases))

    def max_pooling(self, inp, pool_size=2, stride=2):
        return self.raw([inp], "maxp", _int(stride) * 2 + _int(pool_size) * 2)

    def average_pooling(self, inp, pool_size=2, stride=2):
        return self.raw([inp], "avg2", _int(stride) * 2 + _int(pool_size) * 2)

    def dense(self, inp, in_channels, out_channels, weights, biases, activation="line"):
        if activation not in ACTIVATIONS:
            raise ValueError('unknown activation "%s"' % activation)
        payload = _code(activation) + _int(in_channels) + _int(out_channels)
        payload += _floats(weights, in_channels * out_channels, "dense weights")
        _floats(biases, out_channels, "dense biases")
        return self.raw([inp], "dens", payload + _counted(biases))

    def group_norm(self, inp, groups, scales, offsets):
        if np.asarray(scales).size != np.asarray(offsets).size:
            raise ValueError("group normalisation needs one scale and one offset per channel")
        return self.raw([inp], "grpn", _int(groups) + _counted(scales) + _counted(offsets))

    def reshape(self, inp, width, height, channels):
        return self.raw([inp], "Resh", _int(width) + _int(height) + _int(channels))

    def tile(self, inp, width, height, channels):
        return self.raw([inp], "Tile", _int(width) + _int(height) + _int(channels))

    def transpose(self, inp, mode=1):
        return self.raw([inp], "tpos", _int(mode))

    def clip(self, inp, minimum=0.0, maximum=1.0):
        return self.raw([inp], "Clip", struct.pack("<ff", minimum, maximum))

    def split(self, inp, first_channel, end_channel):
        return self.raw([inp], "spli", _int(first_channel) + _int(end_channel))

    def concatenate(self, inputs):
        if len(inputs) not in (2, 3):
            raise ValueError("a concatenation joins 2 or 3 inputs")
        return self.raw(inputs, "conc")

    def op(self, code, inputs):
        """Operations without payload: "add ", "subt", "mult", "mmul", "inve", "relu", "ups2", ..."""
        if code not in PLAIN_OPS:
            raise ValueError('"%s" carries a payload; use its own adder' % code)
        return self.raw(inputs, code)

    def filter(self, code, inputs, parameters):
        """Image filters whose float parameters become the layer's run-time arguments."""
        if code not in FILTER_PARAMETERS:
            raise ValueError('"%s" is not a filter layer' % code)
        count = FILTER_PARAMETERS[code]
        return self.raw(inputs, code, _floats(parameters, count, '"%s" parameters' % code))

    # --- Output -----------------------------------------------------------------------
    def layer_count(self):
        return len(self._records)

    def to_bytes(self):
        out = bytearray()
        if self.version != UNVERSIONED:
            out += _code("NNin") + _int(self.version)
        if self.version >= 3:
            out += _int(self.timestamp) + _int(self.inputs_count if self.version >= 4 else 0)
            out += _int(self.stride_offset_mode) + _int(0) + _int(0)
        count = len(self._records) if self.layer_count_override is None else self.layer_count_override
        out += _int(count)
        if self.version >= 5:
            out += _int(len(self.output_indices)) + b"".join(_int(i) for i in self.output_indices)
            out += _code(self.marker)
        for links, code, payload in self._records:
            out += b"".join(_int(link) for link in links) + code + payload
        return bytes(out)

    def write(self, path):
        """Writes to a temporary file beside path and renames it, so no half-written model remains."""
        data = self.to_bytes()
        folder = os.path.dirname(os.path.abspath(path))
        handle, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".partial", dir=folder)
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(data)
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)  # mkstemp creates private files; a model is an ordinary file
            os.replace(temporary, path)
        except BaseException:
            if os.path.exists(temporary):
                os.remove(temporary)
            raise
