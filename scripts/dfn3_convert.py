#!/usr/bin/env python3
"""Converts the DeepFilterNet3 ONNX export into the voice isolation weight blob.

    dfn3_convert.py MODEL_DIR OUT_BLOB

MODEL_DIR holds enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini. Every
float weight of the three graphs (initializers and weight-carrying Constant
nodes) is taken under a stable name of its own, with its shape checked; a
graph holding a weight this table does not know is refused, so a different
export cannot slip through half converted. The blob (little-endian):

    magic "VDFN3W01"
    u32 config_size, u32 tensor_count
    config_size bytes: "section.key=value" lines from config.ini
    per tensor: u8 name_size, name, u8 rank, rank x u32 dims, u32 offset
    float32 data of each tensor at its offset (from the blob start), 64-byte aligned

Needs the `onnx` package (build time only).
"""
import configparser
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = b"VDFN3W01"
ALIGN = 64

# The [df] and [deepfilternet] values the runtime reads.
CONFIG_KEYS = [
    ("df", "sr"), ("df", "fft_size"), ("df", "hop_size"), ("df", "nb_erb"), ("df", "nb_df"),
    ("df", "norm_tau"), ("df", "lsnr_max"), ("df", "lsnr_min"), ("df", "min_nb_erb_freqs"),
    ("df", "df_order"), ("df", "df_lookahead"), ("deepfilternet", "conv_lookahead"),
]


def gru(prefix, w, r, b):
    return {f"{prefix}.w_ih": (w, [1, 768, 256]), f"{prefix}.w_hh": (r, [1, 768, 256]), f"{prefix}.bias": (b, [1, 1536])}


def separable(prefix, dw, pw, bias, dw_shape=(64, 1, 1, 3)):
    return {f"{prefix}.dw": (dw, list(dw_shape)), f"{prefix}.pw": (pw, [64, 64, 1, 1]), f"{prefix}.bias": (bias, [64])}


def per_channel(prefix, w, b):
    return {f"{prefix}.weight": (w, [64, 1, 1, 1]), f"{prefix}.bias": (b, [64])}


# blob name -> (ONNX name, shape), per graph.
GRAPHS = {
    "enc": {
        "erb_conv0.weight": ("onnx::Conv_282", [64, 1, 3, 3]),
        "erb_conv0.bias": ("onnx::Conv_283", [64]),
        **separable("erb_conv1", "erb_conv1.0.weight", "onnx::Conv_285", "onnx::Conv_286"),
        **separable("erb_conv2", "erb_conv2.0.weight", "onnx::Conv_288", "onnx::Conv_289"),
        **separable("erb_conv3", "erb_conv3.0.weight", "onnx::Conv_291", "onnx::Conv_292"),
        **separable("df_conv0", "df_conv0.1.weight", "onnx::Conv_294", "onnx::Conv_295", (64, 1, 3, 3)),
        **separable("df_conv1", "df_conv1.0.weight", "onnx::Conv_297", "onnx::Conv_298"),
        "df_fc_emb.weight": ("df_fc_emb.0.weight", [32, 96, 16]),
        "emb_gru.linear_in": ("emb_gru.linear_in.0.weight", [16, 32, 16]),
        **gru("emb_gru.gru0", "/emb_gru/Constant_3_output_0", "/emb_gru/Constant_4_output_0",
              "/emb_gru/Constant_5_output_0"),
        "emb_gru.linear_out": ("emb_gru.linear_out.0.weight", [16, 16, 32]),
        "lsnr_fc.weight": ("onnx::MatMul_337", [512, 1]),
        "lsnr_fc.bias": ("lsnr_fc.0.bias", [1]),
    },
    "erb_dec": {
        "emb_gru.linear_in": ("emb_gru.linear_in.0.weight", [16, 32, 16]),
        **gru("emb_gru.gru0", "/emb_gru/Constant_3_output_0", "/emb_gru/Constant_4_output_0",
              "/emb_gru/Constant_5_output_0"),
        **gru("emb_gru.gru1", "/emb_gru/Constant_9_output_0", "/emb_gru/Constant_10_output_0",
              "/emb_gru/Constant_11_output_0"),
        "emb_gru.linear_out": ("emb_gru.linear_out.0.weight", [16, 16, 32]),
        **per_channel("conv3p", "onnx::Conv_288", "onnx::Conv_289"),
        **separable("convt3", "convt3.0.weight", "onnx::Conv_291", "onnx::Conv_292"),
        **per_channel("conv2p", "onnx::Conv_294", "onnx::Conv_295"),
        **separable("convt2", "convt2.0.weight", "onnx::Conv_297", "onnx::Conv_298"),
        **per_channel("conv1p", "onnx::Conv_300", "onnx::Conv_301"),
        **separable("convt1", "convt1.0.weight", "onnx::Conv_303", "onnx::Conv_304"),
        **per_channel("conv0p", "onnx::Conv_306", "onnx::Conv_307"),
        "conv0_out.weight": ("onnx::Conv_309", [1, 64, 1, 3]),
        "conv0_out.bias": ("onnx::Conv_310", [1]),
    },
    "df_dec": {
        "df_gru.linear_in": ("df_gru.linear_in.0.weight", [8, 64, 32]),
        **gru("df_gru.gru0", "onnx::GRU_291", "onnx::GRU_292", "onnx::GRU_293"),
        **gru("df_gru.gru1", "onnx::GRU_311", "onnx::GRU_312", "onnx::GRU_313"),
        "df_skip.weight": ("df_skip.weight", [16, 32, 16]),
        "df_out.weight": ("df_out.0.weight", [16, 16, 60]),
        "df_convp.weight": ("df_convp.1.weight", [10, 32, 5, 1]),
        "df_convp.pw": ("onnx::Conv_268", [10, 10, 1, 1]),
        "df_convp.bias": ("onnx::Conv_269", [10]),
    },
}
# Weights of outputs the streaming runtime does not use (df_dec's extra
# sigmoid scalar).
UNUSED = {"df_dec": {"df_fc_a.0.bias", "onnx::MatMul_321"}}


def float_weights(model):
    """Float initializers, and float Constant-node tensors of more than one element."""
    found = {}
    for init in model.graph.initializer:
        if init.data_type == onnx.TensorProto.FLOAT:
            found[init.name] = numpy_helper.to_array(init)
    for node in model.graph.node:
        if node.op_type != "Constant":
            continue
        for attr in node.attribute:
            if attr.name == "value" and attr.t.data_type == onnx.TensorProto.FLOAT and len(attr.t.dims) > 0:
                array = numpy_helper.to_array(attr.t)
                if array.size > 1:
                    found[node.output[0]] = array
    return found


def collect(model_dir):
    tensors = []
    for graph, table in GRAPHS.items():
        model = onnx.load(os.path.join(model_dir, f"{graph}.onnx"))
        weights = float_weights(model)
        unknown = set(weights) - {onnx_name for onnx_name, _ in table.values()} - UNUSED.get(graph, set())
        if unknown:
            sys.exit(f"{graph}.onnx: unexpected weights {sorted(unknown)}")
        for name, (onnx_name, shape) in table.items():
            if onnx_name not in weights:
                sys.exit(f"{graph}.onnx: missing weight {onnx_name}")
            array = weights[onnx_name]
            if list(array.shape) != shape:
                sys.exit(f"{graph}.onnx: {onnx_name} has shape {list(array.shape)}, expected {shape}")
            tensors.append((f"{graph}.{name}", np.ascontiguousarray(array, dtype="<f4")))
    return tensors


def config_text(model_dir):
    parser = configparser.ConfigParser()
    parser.read(os.path.join(model_dir, "config.ini"))
    lines = [f"{section}.{key}={parser.get(section, key)}" for section, key in CONFIG_KEYS]
    return ("\n".join(lines) + "\n").encode()


def write_blob(path, config, tensors):
    table_size = sum(1 + len(name) + 1 + 4 * array.ndim + 4 for name, array in tensors)
    offset = len(MAGIC) + 8 + len(config) + table_size
    entries, chunks = [], []
    for name, array in tensors:
        offset = (offset + ALIGN - 1) // ALIGN * ALIGN
        entries.append(struct.pack("<B", len(name)) + name.encode() + struct.pack("<B", array.ndim)
                       + struct.pack(f"<{array.ndim}I", *array.shape) + struct.pack("<I", offset))
        chunks.append((offset, array.tobytes()))
        offset += array.nbytes
    blob = bytearray(MAGIC + struct.pack("<II", len(config), len(tensors)) + config + b"".join(entries))
    for at, data in chunks:
        blob.extend(b"\0" * (at - len(blob)))
        blob.extend(data)
    with open(path, "wb") as out:
        out.write(blob)
    return len(blob)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model_dir, out = sys.argv[1], sys.argv[2]
    tensors = collect(model_dir)
    size = write_blob(out, config_text(model_dir), tensors)
    floats = sum(array.size for _, array in tensors)
    print(f"{len(tensors)} tensors, {floats} floats, {size} bytes -> {out}")


if __name__ == "__main__":
    main()
