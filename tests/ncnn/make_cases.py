#!/usr/bin/env python3
"""Writes the inference runner's test networks and their expected outputs.

Each case is a parameter file (<case>.param), a model file (<case>.bin) and
<case>.io: the inputs given to the network and the outputs numpy computes for
them from the same weights, independently of the runner. The file formats are
written here from their description: the text parameter file ("7767517", the
layer and blob counts, then one line a layer with its "id=value" settings)
and the binary model file (each weight array after a 4-byte tag: zero for
fp32, 0x01306B47 for fp16, any other value for a 256-float table and one
index byte per value; plain fp32 for type-1 arrays).

.io: b"NCIO", int32 count, then per blob: int32 kind (0 input, 1 expected),
int32 name length, the name, int32 dims, w, h, c, then w*h*c float32.
"""
import os
import struct
import sys

import numpy as np

RNG = np.random.default_rng(20240601)


def rand(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, size=shape).astype(np.float32)


class Model:
    def __init__(self):
        self.layers = []
        self.blobs = []
        self.weights = bytearray()
        self.io = []

    def layer(self, kind, name, bottoms, tops, params=None):
        settings = []
        for key, value in (params or {}).items():
            if isinstance(value, (list, tuple)):
                items = ",".join(fmt(v) for v in value)
                settings.append("%d=%d,%s" % (-23300 - key, len(value), items))
            else:
                settings.append("%d=%s" % (key, fmt(value)))
        self.layers.append(" ".join([kind, name, str(len(bottoms)), str(len(tops))] + bottoms + tops + settings))
        self.blobs += tops

    # Weight arrays.
    def fp32(self, values):
        self.weights += struct.pack("<I", 0) + np.asarray(values, np.float32).astype("<f4").tobytes()
        return np.asarray(values, np.float32)

    def raw(self, values):
        self.weights += np.asarray(values, np.float32).astype("<f4").tobytes()
        return np.asarray(values, np.float32)

    def fp16(self, values):
        half = np.asarray(values, np.float32).astype("<f2")
        data = half.tobytes()
        self.weights += struct.pack("<I", 0x01306B47) + data + bytes((4 - len(data) % 4) % 4)
        return half.astype(np.float32)

    def table(self, values):
        values = np.asarray(values, np.float32).ravel()
        table = np.linspace(-1.0, 1.0, 256).astype(np.float32)
        index = np.abs(values[:, None] - table[None, :]).argmin(axis=1).astype(np.uint8)
        self.weights += struct.pack("<4B", 1, 2, 3, 4) + table.astype("<f4").tobytes() + index.tobytes()
        self.weights += bytes((4 - len(index) % 4) % 4)
        return table[index]

    def given(self, name, array):
        self.io.append((0, name, array))

    def expect(self, name, array):
        self.io.append((1, name, array))

    def write(self, folder, case):
        with open(os.path.join(folder, case + ".param"), "w") as out:
            out.write("7767517\n%d %d\n" % (len(self.layers), len(self.blobs)))
            out.write("\n".join(self.layers) + "\n")
        with open(os.path.join(folder, case + ".bin"), "wb") as out:
            out.write(self.weights)
        with open(os.path.join(folder, case + ".io"), "wb") as out:
            out.write(b"NCIO" + struct.pack("<i", len(self.io)))
            for kind, name, array in self.io:
                array = np.asarray(array, np.float32)
                dims = array.ndim
                shape = (1,) * (3 - dims) + array.shape  # c, h, w
                out.write(struct.pack("<ii", kind, len(name)) + name.encode())
                out.write(struct.pack("<iiii", dims, shape[2], shape[1], shape[0]))
                out.write(array.astype("<f4").tobytes())


def fmt(value):
    if isinstance(value, float):
        return "%.9e" % value
    return "%d" % value


# ---- reference computations (c, h, w arrays) --------------------------------

def activation(x, kind, params):
    if kind == 1:
        return np.maximum(x, 0)
    if kind == 2:
        return np.where(x > 0, x, x * params[0])
    if kind == 3:
        return np.clip(x, params[0], params[1])
    if kind == 4:
        return 1 / (1 + np.exp(-x))
    if kind == 5:
        return x * np.tanh(np.log1p(np.exp(x)))
    if kind == 6:
        return x * np.clip(x * params[0] + params[1], 0, 1)
    return x


def same_pads(size, extent, stride, mode):
    total = max(0, extent + (size - 1) // stride * stride - size)
    return (total // 2, total - total // 2) if mode == -233 else (total - total // 2, total // 2)


def conv(x, w, bias, stride=(1, 1), dilation=(1, 1), pads=(0, 0, 0, 0), pad_value=0.0, group=1):
    """w: (out, in/group, kh, kw); stride, dilation: (x, y); pads: left, right, top, bottom."""
    c, h, wid = x.shape
    out_c, in_g, kh, kw = w.shape
    ext_w, ext_h = dilation[0] * (kw - 1) + 1, dilation[1] * (kh - 1) + 1
    left, right, top, bottom = pads
    if left in (-233, -234):
        left, right = same_pads(wid, ext_w, stride[0], left)
    if top in (-233, -234):
        top, bottom = same_pads(h, ext_h, stride[1], top)
    xp = np.pad(x.astype(np.float64), ((0, 0), (top, bottom), (left, right)), constant_values=pad_value)
    oh = (xp.shape[1] - ext_h) // stride[1] + 1
    ow = (xp.shape[2] - ext_w) // stride[0] + 1
    out = np.zeros((out_c, oh, ow))
    out_g = out_c // group
    for g in range(group):
        for ky in range(kh):
            for kx in range(kw):
                y0, x0 = ky * dilation[1], kx * dilation[0]
                patch = xp[g * in_g:(g + 1) * in_g, y0:y0 + stride[1] * (oh - 1) + 1:stride[1],
                           x0:x0 + stride[0] * (ow - 1) + 1:stride[0]]
                out[g * out_g:(g + 1) * out_g] += np.einsum("oc,chw->ohw", w[g * out_g:(g + 1) * out_g, :, ky, kx], patch)
    if bias is not None:
        out += np.asarray(bias, np.float64)[:, None, None]
    return out


def deconv(x, w, bias, stride=(1, 1), dilation=(1, 1), pads=(0, 0, 0, 0), output_pad=(0, 0), output_size=(0, 0),
           group=1):
    c, h, wid = x.shape
    out_c, in_g, kh, kw = w.shape
    ext_w, ext_h = dilation[0] * (kw - 1) + 1, dilation[1] * (kh - 1) + 1
    full_w = (wid - 1) * stride[0] + ext_w + output_pad[0]
    full_h = (h - 1) * stride[1] + ext_h + output_pad[1]
    full = np.zeros((out_c, full_h, full_w))
    out_g = out_c // group
    for g in range(group):
        for ky in range(kh):
            for kx in range(kw):
                contribution = np.einsum("oc,chw->ohw", w[g * out_g:(g + 1) * out_g, :, ky, kx],
                                         x[g * in_g:(g + 1) * in_g].astype(np.float64))
                y0, x0 = ky * dilation[1], kx * dilation[0]
                full[g * out_g:(g + 1) * out_g, y0:y0 + stride[1] * (h - 1) + 1:stride[1],
                     x0:x0 + stride[0] * (wid - 1) + 1:stride[0]] += contribution
    if bias is not None:
        full += np.asarray(bias, np.float64)[:, None, None]

    def cut(full_size, size, step, before, after, wanted):
        if before in (-233, -234):
            target = wanted if wanted > 0 else size * step
            total = max(0, full_size - target)
            first = total // 2 if before == -233 else total - total // 2
            return first, total - first
        return before, after

    left, right = cut(full_w, wid, stride[0], pads[0], pads[1], output_size[0])
    top, bottom = cut(full_h, h, stride[1], pads[2], pads[3], output_size[1])
    return full[:, top:full_h - bottom, left:full_w - right]


def pool(x, kind, kernel, stride, pads, mode, include_pad):
    c, h, w = x.shape
    kw, kh = kernel
    left, right, top, bottom = pads
    if mode >= 2:
        left, right = same_pads(w, kw, stride[0], -233 if mode == 2 else -234)
        top, bottom = same_pads(h, kh, stride[1], -233 if mode == 2 else -234)
    span_w, span_h = w + left + right, h + top + bottom
    tail_w = tail_h = 0
    if mode == 0:
        if (span_w - kw) % stride[0]:
            tail_w = stride[0] - (span_w - kw) % stride[0]
        if (span_h - kh) % stride[1]:
            tail_h = stride[1] - (span_h - kh) % stride[1]
    ow = (span_w + tail_w - kw) // stride[0] + 1
    oh = (span_h + tail_h - kh) // stride[1] + 1
    out = np.zeros((c, oh, ow))
    for y in range(oh):
        for xo in range(ow):
            wy0, wx0 = y * stride[1] - top, xo * stride[0] - left
            y0, y1 = max(wy0, 0), min(wy0 + kh, h)
            x0, x1 = max(wx0, 0), min(wx0 + kw, w)
            window = x[:, y0:y1, x0:x1].astype(np.float64)
            if kind == 0:
                out[:, y, xo] = window.max(axis=(1, 2))
            else:
                count = (x1 - x0) * (y1 - y0)
                if include_pad:
                    count = (min(wx0 + kw, w + right) - max(wx0, -left)) * (min(wy0 + kh, h + bottom) - max(wy0, -top))
                out[:, y, xo] = window.sum(axis=(1, 2)) / count
    return out


def pad(x, top, bottom, left, right, kind, value, front=0, behind=0, per_channel=None):
    mode = {0: "constant", 1: "edge", 2: "symmetric"}[kind]
    widths = ((front, behind), (top, bottom), (left, right))
    if kind == 2:
        mode = "reflect"
    if kind == 0:
        out = np.pad(x, widths, mode="constant", constant_values=value)
        if per_channel is not None:
            mask = np.pad(np.zeros(x.shape, bool), widths, constant_values=True)
            out = np.where(mask, np.asarray(per_channel)[:, None, None], out)
        return out
    return np.pad(x, widths, mode=mode)


# ---- the cases ----------------------------------------------------------------

def case_elementwise(m):
    x = rand(3, 5, 7)
    m.layer("Input", "in", [], ["data"], {0: 7, 1: 5, 2: 3})
    m.layer("Split", "split", ["data"], ["d0", "d1", "d2"])
    m.layer("AbsVal", "abs", ["d0"], ["abs"])
    m.layer("ReLU", "leaky", ["d1"], ["leaky"], {0: 0.1})
    m.layer("ReLU", "relu", ["d2"], ["relu"])
    m.given("data", x)
    m.expect("abs", np.abs(x))
    m.expect("leaky", np.where(x > 0, x, x * np.float32(0.1)))
    m.expect("relu", np.maximum(x, 0))


def case_convolution(m):
    x = rand(3, 9, 11)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1", "x2", "x3", "x4"])
    # 3x3, stride 1, pad 1, bias.
    w = m.fp32(rand(4, 3, 3, 3))
    b = m.raw(rand(4))
    m.layer("Convolution", "plain", ["x0"], ["plain"], {0: 4, 1: 3, 4: 1, 5: 1, 6: w.size})
    m.expect("plain", conv(x, w, b, pads=(1, 1, 1, 1)))
    # 3 wide, 2 high, stride 2 x 1, dilation 2 x 1, uneven padding with a value, leaky ReLU.
    w = m.fp32(rand(2, 3, 2, 3))
    m.layer("Convolution", "odd", ["x1"], ["odd"],
            {0: 2, 1: 3, 11: 2, 2: 2, 12: 1, 3: 2, 13: 1, 4: 1, 15: 0, 14: 2, 16: 1, 18: 0.5, 6: w.size, 9: 2,
             10: [0.2]})
    m.expect("odd", activation(conv(x, w, None, (2, 1), (2, 1), (1, 0, 2, 1), 0.5), 2, [0.2]))
    # Same padding, extra at the end, stride 2, sigmoid.
    w = m.fp32(rand(3, 3, 3, 3))
    b = m.raw(rand(3))
    m.layer("Convolution", "upper", ["x2"], ["upper"], {0: 3, 1: 3, 3: 2, 4: -233, 5: 1, 6: w.size, 9: 4})
    m.expect("upper", activation(conv(x, w, b, (2, 2), pads=(-233, 0, -233, 0)), 4, []))
    # Same padding, extra at the start, clip.
    w = m.fp32(rand(2, 3, 2, 2))
    m.layer("Convolution", "lower", ["x3"], ["lower"], {0: 2, 1: 2, 3: 3, 4: -234, 6: w.size, 9: 3,
                                                         10: [-0.3, 0.4]})
    m.expect("lower", activation(conv(x, w, None, (3, 3), pads=(-234, 0, -234, 0)), 3, [-0.3, 0.4]))
    # 1x1 with ReLU.
    w = m.fp32(rand(5, 3, 1, 1))
    m.layer("Convolution", "pointwise", ["x4"], ["pointwise"], {0: 5, 1: 1, 6: w.size, 9: 1})
    m.expect("pointwise", activation(conv(x, w, None), 1, []))
    m.given("data", x)


def case_stored_weights(m):
    x = rand(2, 6, 6)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1", "x2"])
    # fp16 weights, hard swish.
    w = m.fp16(rand(3, 2, 3, 3))
    b = m.raw(rand(3))
    m.layer("Convolution", "half", ["x0"], ["half"], {0: 3, 1: 3, 5: 1, 6: w.size, 9: 6, 10: [0.2, 0.5]})
    m.expect("half", activation(conv(x, w.reshape(3, 2, 3, 3), b), 6, [0.2, 0.5]))
    # Odd count of fp16 values (padding after them), mish.
    w = m.fp16(rand(1, 2, 1, 1) * 3)
    m.layer("Convolution", "half_odd", ["x1"], ["half_odd"], {0: 1, 1: 1, 6: w.size, 9: 5})
    m.expect("half_odd", activation(conv(x, w.reshape(1, 2, 1, 1), None), 5, []))
    # Table-coded weights.
    w = m.table(rand(2, 2, 3, 3))
    m.layer("Convolution", "table", ["x2"], ["table"], {0: 2, 1: 3, 6: w.size})
    m.expect("table", conv(x, w.reshape(2, 2, 3, 3), None))
    m.given("data", x)


def case_depthwise(m):
    x = rand(4, 7, 8)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1"])
    w = m.fp32(rand(4, 1, 3, 3))
    b = m.raw(rand(4))
    m.layer("ConvolutionDepthWise", "dw", ["x0"], ["dw"], {0: 4, 1: 3, 3: 2, 4: 1, 5: 1, 6: w.size, 7: 4, 9: 1})
    m.expect("dw", activation(conv(x, w, b, (2, 2), pads=(1, 1, 1, 1), group=4), 1, []))
    w = m.fp32(rand(6, 2, 3, 1))
    m.layer("ConvolutionDepthWise", "grouped", ["x1"], ["grouped"], {0: 6, 1: 1, 11: 3, 6: w.size, 7: 2})
    m.expect("grouped", conv(x, w, None, group=2))
    m.given("data", x)


def case_deconvolution(m):
    x = rand(4, 4, 5)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1", "x2"])
    w = m.fp32(rand(2, 4, 3, 3))
    b = m.raw(rand(2))
    m.layer("Deconvolution", "up", ["x0"], ["up"], {0: 2, 1: 3, 3: 2, 4: 1, 18: 1, 5: 1, 6: w.size, 9: 1})
    m.expect("up", activation(deconv(x, w, b, (2, 2), pads=(1, 1, 1, 1), output_pad=(1, 1)), 1, []))
    w = m.fp32(rand(3, 4, 2, 4))
    m.layer("Deconvolution", "sized", ["x1"], ["sized"], {0: 3, 1: 4, 11: 2, 2: 2, 12: 1, 3: 3, 13: 2, 4: -233, 20: 14,
                                                           21: 8, 6: w.size})
    m.expect("sized", deconv(x, w, None, (3, 2), (2, 1), (-233, 0, -233, 0), output_size=(14, 8)))
    w = m.fp32(rand(4, 2, 2, 2))
    b = m.raw(rand(4))
    m.layer("DeconvolutionDepthWise", "dwup", ["x2"], ["dwup"], {0: 4, 1: 2, 3: 2, 5: 1, 6: w.size, 7: 2})
    m.expect("dwup", deconv(x, w, b, (2, 2), group=2))
    m.given("data", x)


def case_pooling(m):
    x = rand(3, 9, 10)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x%d" % i for i in range(8)])
    m.layer("Pooling", "full_max", ["x0"], ["full_max"], {0: 0, 1: 3, 2: 2})
    m.expect("full_max", pool(x, 0, (3, 3), (2, 2), (0, 0, 0, 0), 0, 0))
    m.layer("Pooling", "valid_avg", ["x1"], ["valid_avg"], {0: 1, 1: 2, 2: 2, 3: 1, 5: 1})
    m.expect("valid_avg", pool(x, 1, (2, 2), (2, 2), (1, 1, 1, 1), 1, 0))
    m.layer("Pooling", "avg_with_pad", ["x2"], ["avg_with_pad"], {0: 1, 1: 3, 11: 2, 2: 2, 12: 3, 3: 1, 13: 1,
                                                                  6: 1})
    m.expect("avg_with_pad", pool(x, 1, (3, 2), (2, 3), (1, 1, 1, 1), 0, 1))
    m.layer("Pooling", "global_max", ["x3"], ["global_max"], {0: 0, 4: 1})
    m.expect("global_max", x.max(axis=(1, 2)))
    m.layer("Pooling", "global_avg", ["x4"], ["global_avg"], {0: 1, 4: 1})
    m.expect("global_avg", x.astype(np.float64).mean(axis=(1, 2)))
    m.layer("Pooling", "same_upper", ["x5"], ["same_upper"], {0: 0, 1: 4, 2: 3, 5: 2})
    m.expect("same_upper", pool(x, 0, (4, 4), (3, 3), (0, 0, 0, 0), 2, 0))
    m.layer("Pooling", "same_lower", ["x6"], ["same_lower"], {0: 1, 1: 4, 2: 3, 5: 3})
    m.expect("same_lower", pool(x, 1, (4, 4), (3, 3), (0, 0, 0, 0), 3, 0))
    m.layer("Pooling", "adaptive", ["x7"], ["adaptive"], {0: 1, 7: 1, 8: 4, 18: 3})
    adaptive = np.zeros((3, 3, 4))
    for y in range(3):
        for xo in range(4):
            y0, y1 = y * 9 // 3, -(-(y + 1) * 9 // 3)
            x0, x1 = xo * 10 // 4, -(-(xo + 1) * 10 // 4)
            adaptive[:, y, xo] = x[:, y0:y1, x0:x1].astype(np.float64).mean(axis=(1, 2))
    m.expect("adaptive", adaptive)
    m.given("data", x)


def case_padding(m):
    x = rand(3, 4, 5)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1", "x2", "x3"])
    m.layer("Padding", "constant", ["x0"], ["constant"], {0: 1, 1: 2, 2: 3, 3: 0, 5: 2.5})
    m.expect("constant", pad(x, 1, 2, 3, 0, 0, 2.5))
    m.layer("Padding", "edge", ["x1"], ["edge"], {0: 2, 1: 1, 2: 1, 3: 3, 4: 1})
    m.expect("edge", pad(x, 2, 1, 1, 3, 1, 0))
    m.layer("Padding", "mirror", ["x2"], ["mirror"], {0: 3, 1: 2, 2: 4, 3: 1, 4: 2})
    m.expect("mirror", pad(x, 3, 2, 4, 1, 2, 0))
    values = m.raw(rand(6))
    m.layer("Padding", "channels", ["x3"], ["channels"], {0: 1, 2: 1, 6: 6, 7: 1, 8: 2})
    m.expect("channels", pad(x, 1, 0, 1, 0, 0, 0, 1, 2, values))
    m.given("data", x)


def case_concat_slice(m):
    a, b = rand(2, 3, 4), rand(3, 3, 4)
    c = rand(2, 3, 5)
    d = rand(2, 2, 4)
    m.layer("Input", "in_a", [], ["a"])
    m.layer("Input", "in_b", [], ["b"])
    m.layer("Input", "in_c", [], ["c"])
    m.layer("Input", "in_d", [], ["d"])
    m.layer("Split", "split_a", ["a"], ["a0", "a1", "a2"])
    m.layer("Concat", "channels", ["a0", "b"], ["channels"], {0: 0})
    m.layer("Concat", "columns", ["a1", "c"], ["columns"], {0: -1})
    m.layer("Concat", "rows", ["a2", "d"], ["rows"], {0: 1})
    m.layer("Slice", "thirds", ["channels"], ["t0", "t1", "t2"], {0: [-233, 2, -233]})
    m.layer("Slice", "cut", ["columns"], ["left", "right"], {0: [3, -233], 1: 2})
    for name, value in (("a", a), ("b", b), ("c", c), ("d", d)):
        m.given(name, value)
    channels = np.concatenate([a, b], 0)
    m.expect("channels", channels)
    m.expect("columns", np.concatenate([a, c], 2))
    m.expect("rows", np.concatenate([a, d], 1))
    m.expect("t0", channels[0:1])
    m.expect("t1", channels[1:3])
    m.expect("t2", channels[3:5])
    columns = np.concatenate([a, c], 2)
    m.expect("left", columns[:, :, :3])
    m.expect("right", columns[:, :, 3:])


def case_shuffle(m):
    x = rand(6, 2, 3)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1"])
    m.layer("ShuffleChannel", "shuffle", ["x0"], ["shuffle"], {0: 2})
    m.layer("ShuffleChannel", "unshuffle", ["x1"], ["unshuffle"], {0: 2, 1: 1})
    m.given("data", x)
    m.expect("shuffle", x.reshape(2, 3, 2, 3).transpose(1, 0, 2, 3).reshape(6, 2, 3))
    m.expect("unshuffle", x.reshape(3, 2, 2, 3).transpose(1, 0, 2, 3).reshape(6, 2, 3))


def case_quantize(m):
    x = rand(3, 4, 5, low=-3.0, high=3.0)
    m.layer("Input", "in", [], ["data"])
    m.layer("Split", "split", ["data"], ["x0", "x1"])
    scales = m.raw(np.array([20.0, 45.0, 70.0], np.float32))  # the last one saturates
    m.layer("Quantize", "quantize", ["x0"], ["q"], {0: 3})
    m.layer("Split", "split_q", ["q"], ["q0", "q1"])
    back = m.raw(1.0 / scales)
    bias = m.raw(rand(3))
    m.layer("Dequantize", "dequantize", ["q0"], ["dq"], {0: 3, 1: 3})
    one = m.raw(np.array([0.5], np.float32))
    m.layer("Dequantize", "dequantize_one", ["q1"], ["dq_one"], {0: 1})
    one_scale = m.raw(np.array([31.0], np.float32))
    m.layer("Quantize", "quantize_one", ["x1"], ["q_one"], {0: 1})

    def quantize(values, scale):
        scaled = values.astype(np.float32) * np.float32(scale)
        rounded = np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)
        return np.clip(rounded, -127, 127)

    q = quantize(x, scales[:, None, None])
    m.given("data", x)
    m.expect("q", q)
    m.expect("dq", q * back[:, None, None] + bias[:, None, None])
    m.expect("dq_one", q * one[0])
    m.expect("q_one", quantize(x, one_scale[0]))


def case_memory_eltwise(m):
    x = rand(3, 5, 7)
    m.layer("Input", "in", [], ["data"])
    m.layer("MemoryData", "constant", [], ["constant"], {0: 7, 1: 5, 2: 3})
    k = m.raw(rand(3, 5, 7)).reshape(3, 5, 7)
    m.layer("MemoryData", "row", [], ["row"], {0: 4})
    r = m.raw(rand(4))
    m.layer("Split", "split", ["data"], ["x0", "x1", "x2"])
    m.layer("Split", "split_k", ["constant"], ["k0", "k1", "k2"])
    m.layer("Eltwise", "sum", ["x0", "k0"], ["sum"], {0: 1, 1: [0.5, -2.0]})
    m.layer("Eltwise", "prod", ["x1", "k1"], ["prod"], {0: 0})
    m.layer("Eltwise", "max", ["x2", "k2"], ["max"], {0: 2})
    m.given("data", x)
    m.expect("constant", k)
    m.expect("row", r)
    m.expect("sum", 0.5 * x.astype(np.float64) - 2.0 * k)
    m.expect("prod", x * k)
    m.expect("max", np.maximum(x, k))


def case_chain(m):
    """A small detector-shaped network: the layers feed each other."""
    x = rand(1, 32, 48, low=0.0, high=1.0)
    m.layer("Input", "in", [], ["data"])
    w1 = m.fp16(rand(8, 1, 3, 3))
    b1 = m.raw(rand(8))
    m.layer("Convolution", "stem", ["data"], ["stem"], {0: 8, 1: 3, 3: 2, 4: 1, 5: 1, 6: w1.size, 9: 1})
    m.layer("Split", "fork", ["stem"], ["s0", "s1"])
    w2 = m.fp32(rand(8, 1, 3, 3))
    m.layer("ConvolutionDepthWise", "dw", ["s0"], ["dw"], {0: 8, 1: 3, 4: 1, 6: w2.size, 7: 8})
    m.layer("Pooling", "pool", ["s1"], ["pool"], {0: 0, 1: 3, 2: 1, 3: 1, 5: 1})
    m.layer("Concat", "join", ["dw", "pool"], ["join"])
    m.layer("ShuffleChannel", "shuffle", ["join"], ["shuffle"], {0: 2})
    w3 = m.fp32(rand(6, 16, 1, 1))
    b3 = m.raw(rand(6))
    m.layer("Convolution", "head", ["shuffle"], ["head"], {0: 6, 1: 1, 3: 2, 5: 1, 6: w3.size})
    stem = activation(conv(x, w1.reshape(8, 1, 3, 3), b1, (2, 2), pads=(1, 1, 1, 1)), 1, [])
    dw = conv(stem, w2, None, pads=(1, 1, 1, 1), group=8)
    pooled = pool(stem, 0, (3, 3), (1, 1), (1, 1, 1, 1), 1, 0)
    join = np.concatenate([dw, pooled], 0)
    shuffled = join.reshape(2, 8, *join.shape[1:]).transpose(1, 0, 2, 3).reshape(16, *join.shape[1:])
    m.given("data", x)
    m.expect("head", conv(shuffled, w3, b3, (2, 2)))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, build in CASES.items():
        model = Model()
        build(model)
        model.write(folder, name)
    with open(os.path.join(folder, "cases.txt"), "w") as out:
        out.write("\n".join(CASES) + "\n")


if __name__ == "__main__":
    main()
