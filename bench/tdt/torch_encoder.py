#!/usr/bin/python3
"""The full-size FastConformer encoder of tdt_fullsize_generator in PyTorch (CPU).

Reads the weights straight from the generated Encoder.mlmodelc (weights.json says where each
tensor sits; int8 matrices are widened with their per-channel scales, as the runtime does at
load), runs one window of mel features and prints:

    torch_encoder_seconds=<median of --repeats runs after one warm-up>
    max_abs_diff=<against --reference, the runtime's output for the same features>
    relative_error=<|torch - reference| / |reference|>
    max_relative_error=<max |torch - reference| / max |torch|>
    mean_relative_error=<mean |torch - reference| / mean |torch|>

With --bf16 the weights and activations are bfloat16 (PyTorch's 16-bit CPU path). With
--f64 they are float64, the mel features rounded first as a float16 program's input cast
rounds them: the reference the runtime's results are measured against, from the same 8-bit
weights and scales. With
--serve the program warms up, prints "ready", then runs the encoder once for every "run" line
on its standard input and answers "seconds=<t>", so that a driver can interleave its own runs
with PyTorch's one by one; "quit" (or the end of input) ends it.

Uses Debian's python3-torch and installs it (apt-get) when it is missing. The relative
position projection is constant for a fixed window, so it is computed once before timing,
as the runtime folds it at load.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time


def import_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        print("installing python3-torch with apt-get", file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "python3-torch"], check=True, env=env,
                       stdout=sys.stderr)
    import torch
    return torch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True, help="the generated parakeet-tdt-0.6b-v3-coreml folder")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--mel", required=True, help="float32 [1, 128, 1501] features")
    parser.add_argument("--reference", help="float32 [1, 1024, 188] runtime output to compare with")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--bf16", action="store_true", help="bfloat16 weights and activations")
    parser.add_argument("--f64", action="store_true", help="float64 weights and activations (the accuracy reference)")
    parser.add_argument("--serve", action="store_true", help="run once per 'run' line on standard input")
    args = parser.parse_args()

    torch = import_torch()
    import numpy as np
    import torch.nn.functional as F

    torch.set_num_threads(args.threads)
    manifest = json.load(open(os.path.join(args.folder, "weights.json")))
    blob = np.memmap(os.path.join(args.folder, manifest["weightFile"]), dtype=np.uint8, mode="r")
    tensors = manifest["tensors"]
    layers = manifest["layers"]

    # The reference (--f64) takes every value exactly: the 8-bit weights times their scales in
    # float64, not rounded to float32 first.
    wide = np.float64 if args.f64 else np.float32

    def weight(name):
        t = tensors[name]
        shape = t["shape"]
        count = int(np.prod(shape))
        if t["dtype"] == "int8":
            q = np.frombuffer(blob, dtype=np.int8, count=count, offset=t["offset"]).astype(wide)
            scale_type = np.float16 if t.get("scaleDtype") == "fp16" else np.float32
            scale = np.frombuffer(blob, dtype=scale_type, count=shape[0], offset=t["scaleOffset"]).astype(wide)
            value = q.reshape(shape[0], -1) * scale[:, None]
        elif t["dtype"] == "fp16":
            value = np.frombuffer(blob, dtype=np.float16, count=count, offset=t["offset"]).astype(np.float32)
        else:
            value = np.frombuffer(blob, dtype=np.float32, count=count, offset=t["offset"]).copy()
        return torch.from_numpy(np.ascontiguousarray(value.reshape(shape)))

    dtype = torch.bfloat16 if args.bf16 else torch.float64 if args.f64 else torch.float32
    W = {name: weight(name).to(dtype) for name in tensors}
    frames, width, heads = 188, 1024, 8
    head_width = width // heads
    pos = {}
    for l in range(layers):
        p = F.linear(W["pos_emb"], W[f"l{l}_att_wpos"])
        pos[l] = p.view(1, -1, heads, head_width).transpose(1, 2)

    def norm(x, name):
        return F.layer_norm(x, (x.shape[-1],), W[name + "_g"], W[name + "_b"], 1e-5)

    def feed_forward(x, p):
        h = F.silu(F.linear(norm(x, p + "_ln"), W[p + "_w1"], W[p + "_b1"]))
        return x + 0.5 * F.linear(h, W[p + "_w2"], W[p + "_b2"])

    def split(x):
        return x.view(1, frames, heads, head_width).transpose(1, 2)

    def attention(x, p, l):
        n = norm(x, p + "_ln")
        q = split(F.linear(n, W[p + "_wq"], W[p + "_bq"]))
        k = split(F.linear(n, W[p + "_wk"], W[p + "_bk"]))
        v = split(F.linear(n, W[p + "_wv"], W[p + "_bv"]))
        ac = torch.matmul(q + W[p + "_pos_u"], k.transpose(-2, -1))
        bd = torch.matmul(q + W[p + "_pos_v"], pos[l].transpose(-2, -1))
        b, h, t, positions = bd.shape
        bd = F.pad(bd, (1, 0)).view(b, h, positions + 1, t)[:, :, 1:].reshape(b, h, t, positions)[..., :t]
        weights = torch.softmax((ac + bd) / math.sqrt(head_width), dim=-1)
        context = torch.matmul(weights, v).transpose(1, 2).reshape(1, frames, width)
        return x + F.linear(context, W[p + "_wo"], W[p + "_bo"])

    def convolution(x, p):
        n = norm(x, p + "_ln").transpose(1, 2)
        up = F.glu(F.conv1d(n, W[p + "_pw1"], W[p + "_pw1_b"]), dim=1)
        dw = F.conv1d(up, W[p + "_dw"], W[p + "_dw_b"], padding=4, groups=width)
        bn = F.batch_norm(dw, W[p + "_bn_mean"], W[p + "_bn_var"], W[p + "_bn_g"], W[p + "_bn_b"], False, 0.0, 1e-5)
        down = F.conv1d(F.silu(bn), W[p + "_pw2"], W[p + "_pw2_b"])
        return x + down.transpose(1, 2)

    def encoder(mel):
        x = mel.transpose(1, 2).unsqueeze(1)
        x = F.relu(F.conv2d(x, W["sub_conv0_w"], W["sub_conv0_b"], stride=2, padding=1))
        for k in (1, 2):
            x = F.conv2d(x, W[f"sub_dw{k}_w"], W[f"sub_dw{k}_b"], stride=2, padding=1, groups=256)
            x = F.relu(F.conv2d(x, W[f"sub_pw{k}_w"], W[f"sub_pw{k}_b"]))
        x = x.transpose(1, 2).reshape(1, frames, -1)
        x = F.linear(x, W["sub_out_w"], W["sub_out_b"]) * math.sqrt(width)
        for l in range(layers):
            x = feed_forward(x, f"l{l}_ff1")
            x = attention(x, f"l{l}_att", l)
            x = convolution(x, f"l{l}_conv")
            x = feed_forward(x, f"l{l}_ff2")
            x = norm(x, f"l{l}_out")
        return x.transpose(1, 2)

    mel = torch.from_numpy(np.fromfile(args.mel, dtype=np.float32).reshape(1, 128, -1))
    if args.f64 and manifest.get("precision") == "fp16":
        mel = mel.half()
    mel = mel.to(dtype)
    with torch.inference_mode():
        out = encoder(mel)
        if args.serve:
            print("ready", flush=True)
            for line in sys.stdin:
                if line.strip() != "run":
                    break
                start = time.perf_counter()
                out = encoder(mel)
                print(f"seconds={time.perf_counter() - start:.6f}", flush=True)
        times = []
        for _ in range(0 if args.serve else args.repeats):
            start = time.perf_counter()
            out = encoder(mel)
            times.append(time.perf_counter() - start)
    out = out.double() if args.f64 else out.float()
    print(f"torch_threads={torch.get_num_threads()}")
    if times:
        print(f"torch_encoder_seconds={statistics.median(times):.6f}")
    if args.reference:
        ref = torch.from_numpy(np.fromfile(args.reference, dtype=np.float32).reshape(out.shape)).to(out.dtype)
        diff = (out - ref).abs()
        print(f"max_abs_diff={float(diff.max()):.3g}")
        print(f"relative_error={float((out - ref).norm() / ref.norm()):.3g}")
        print(f"max_relative_error={float(diff.max() / out.abs().max()):.3g}")
        print(f"mean_relative_error={float(diff.mean() / out.abs().mean()):.3g}")


if __name__ == "__main__":
    main()
