#!/usr/bin/python3
"""Runs a program written by the full-size generators in PyTorch (CPU), operation by operation.

Each operation of the bundle's model.mil becomes the PyTorch call that computes it (conv ->
F.conv1d, lstm -> the fused LSTM, layer_norm -> F.layer_norm ...), on the weights of the
bundle's weight file, so that PyTorch runs the same network as the runtime. The statements are
resolved once into a list of calls over numbered values; a run only executes that list.

    torch_program.py --bundle Decoder.mlmodelc --inputs inputs.json [--bf16] [--threads N] --serve

inputs.json: {"inputs": [{"name", "dtype": "fp32"|"int32", "shape", "file"}],
              "references": [{"name", "file"}]} (raw little-endian arrays). With --bf16,
operations the program declares float16 run in bfloat16 (weights and activations), as
PyTorch's 16-bit CPU path computes them; float32 operations stay float32. Without it every
float operation runs in float32.

Protocol (--serve): after one warm-up run it prints "ready"; each "run" line on standard
input runs the program once and answers "seconds=<t>"; "quit" (or the end of input) prints
"relative_error <output>=<e>" for each reference (|torch - reference| / |reference|) and ends.

Uses Debian's python3-torch; the speed drivers install it when it is missing.
"""

import argparse
import json
import os
import re
import struct
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--bf16", action="store_true")
    parser.add_argument("--serve", action="store_true")
    args = parser.parse_args()

    import numpy as np
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(args.threads)
    half = torch.bfloat16 if args.bf16 else torch.float32
    blob = np.memmap(os.path.join(args.bundle, "weights", "weight.bin"), dtype=np.uint8, mode="r")

    # ---- program text ----------------------------------------------------------------------
    text = open(os.path.join(args.bundle, "model.mil")).read()
    header = re.search(r"func main<\w+>\((.*?)\)\s*\{", text, re.S)
    body_start = header.end()
    results_match = re.search(r"\}\s*->\s*\(([^)]*)\);\s*\}\s*$", text)
    body = text[body_start:results_match.start()]
    results = [r.strip() for r in results_match.group(1).split(",")]
    params = [p.strip().rsplit(" ", 1)[1] for p in split_top(header.group(1))]

    torch_type = {"fp16": half, "fp32": torch.float32, "int32": torch.int32, "bool": torch.bool, "int8": torch.int8}

    def element_type(type_text):
        return re.match(r"(?:tensor<)?(\w+)", type_text).group(1)

    blob_types = {1: np.float16, 2: np.float32, 4: np.int8, 3: np.uint8, 14: np.int32}

    def read_blob(offset):
        sentinel, code, size, data = struct.unpack_from("<IIQQ", blob, offset)
        assert sentinel == 0xDEADBEEF
        dtype = blob_types[code]
        return np.frombuffer(blob, dtype=dtype, count=size // np.dtype(dtype).itemsize, offset=data)

    def literal(value):
        """A literal's Python or torch value; None when `value` names a variable."""
        value = value.strip()
        m = re.match(r"^(fp16|fp32|int32|int8|uint64|bool|string)\((.*)\)$", value, re.S)
        if m:
            kind, inner = m.groups()
            if kind == "string":
                return inner.strip().strip('"')
            if kind == "bool":
                return inner.strip() == "true"
            if kind in ("fp16", "fp32"):
                return float.fromhex(inner) if "0x" in inner else float(inner)
            return int(inner)
        m = re.match(r"^tensor<(\w+), \[([^\]]*)\]>\((.*)\)$", value, re.S)
        if m:
            kind, dims, payload = m.groups()
            shape = [int(d) for d in dims.split(",") if d.strip()]
            if payload.startswith("BLOBFILE"):
                offset = int(re.search(r"offset = uint64\((\d+)\)", payload).group(1))
                data = np.array(read_blob(offset)).reshape(shape)
                if kind == "fp16":
                    return torch.from_numpy(data.astype(np.float32)).to(half)
                if kind == "fp32":
                    return torch.from_numpy(data.copy())
                return torch.from_numpy(data.copy())
            items = [x for x in re.split(r"[\[\],\s]+", payload) if x]
            if kind in ("fp16", "fp32"):
                values = [float.fromhex(x) if "0x" in x else float(x) for x in items]
                return torch.tensor(values, dtype=torch_type[kind]).reshape(shape)
            if kind == "bool":
                return torch.tensor([x == "true" for x in items]).reshape(shape)
            return [int(x) for x in items]
        if value.startswith("("):
            return ("tuple", [v.strip() for v in split_top(value[1:-1])])
        return None

    # ---- operations ------------------------------------------------------------------------
    def pads_of(a, spatial):
        kind = a.get("pad_type", "valid")
        if kind == "custom":
            return list(a["pad"])
        if kind == "valid":
            return [0] * (2 * spatial)
        raise ValueError("pad_type " + kind)

    def conv(a):
        x, w, b = a["x"], a["weight"], a.get("bias")
        spatial = x.dim() - 2
        pads = pads_of(a, spatial)
        strides, dilations = a.get("strides", [1] * spatial), a.get("dilations", [1] * spatial)
        if any(pads[2 * k] != pads[2 * k + 1] for k in range(spatial)):
            order = []
            for k in reversed(range(spatial)):
                order += [pads[2 * k], pads[2 * k + 1]]
            x, padding = F.pad(x, order), 0
        else:
            padding = [pads[2 * k] for k in range(spatial)]
        f = F.conv1d if spatial == 1 else F.conv2d
        return f(x, w, b, stride=strides, padding=padding, dilation=dilations, groups=a.get("groups", 1))

    def conv_transpose(a):
        x, w, b = a["x"], a["weight"], a.get("bias")
        spatial = x.dim() - 2
        pads = pads_of(a, spatial)
        strides, dilations = a.get("strides", [1] * spatial), a.get("dilations", [1] * spatial)
        f = F.conv_transpose1d if spatial == 1 else F.conv_transpose2d
        groups = a.get("groups", 1)
        full = [(x.shape[2 + k] - 1) * strides[k] + (w.shape[2 + k] - 1) * dilations[k] + 1 for k in range(spatial)]
        if x.dtype == torch.bfloat16:
            # PyTorch 1.13's bfloat16 transposed convolutions on the CPU fail or give a strided
            # convolution's length: they run in float32.
            y = f(x.float(), w.float(), None if b is None else b.float(), stride=strides, dilation=dilations, groups=groups).to(x.dtype)
        else:
            y = f(x, w, b, stride=strides, dilation=dilations, groups=groups)
        assert list(y.shape[2:]) == full
        for k in range(spatial):
            y = y.narrow(2 + k, pads[2 * k], y.shape[2 + k] - pads[2 * k] - pads[2 * k + 1])
        return y

    lstms = {}

    def lstm(a, label):
        x = a["x"]
        module = lstms.get(label)
        if module is None:
            wi = a["weight_ih"]
            hidden = wi.shape[0] // 4
            bidirectional = a.get("direction", "forward") == "bidirectional"
            module = torch.nn.LSTM(wi.shape[1], hidden, bidirectional=bidirectional).to(x.dtype)

            def gates(t):  # [i, f, o, z] -> [i, f, z, o]
                h = t.shape[0] // 4
                return torch.cat([t[0:h], t[h:2 * h], t[3 * h:4 * h], t[2 * h:3 * h]])

            with torch.no_grad():
                for suffix, torch_suffix in [("", "")] + ([("_back", "_reverse")] if bidirectional else []):
                    getattr(module, "weight_ih_l0" + torch_suffix).copy_(gates(a["weight_ih" + suffix]))
                    getattr(module, "weight_hh_l0" + torch_suffix).copy_(gates(a["weight_hh" + suffix]))
                    bias = a.get("bias" + suffix)
                    getattr(module, "bias_ih_l0" + torch_suffix).copy_(gates(bias) if bias is not None else 0)
                    getattr(module, "bias_hh_l0" + torch_suffix).zero_()
            lstms[label] = module
        sequence, (h, c) = module(x)
        return sequence, h.permute(1, 0, 2).reshape(x.shape[1], -1), c.permute(1, 0, 2).reshape(x.shape[1], -1)

    def pad(a):
        pads = list(a["pad"])
        order = []
        for k in reversed(range(len(pads) // 2)):
            order += [pads[2 * k], pads[2 * k + 1]]
        return F.pad(a["x"], order, mode=a.get("mode", "constant"), value=a.get("constant_val", 0.0))

    def slice_by_index(a):
        x = a["x"]
        end_mask = a.get("end_mask")
        index = []
        for k, (b, e) in enumerate(zip(a["begin"], a["end"])):
            index.append(slice(b, None if (end_mask is not None and bool(end_mask[k])) else e))
        return x[tuple(index)]

    def cast(a):
        x = a["x"]
        # A cast to float16 rounds to its precision, as the runtime does, when float16
        # operations otherwise compute in float32.
        if a["dtype"] == "fp16" and not args.bf16 and x.is_floating_point():
            return x.to(torch.float16).to(torch.float32)
        return x.to(dtype_of(a["dtype"]))

    def cumsum(a):
        x, axis = a["x"], a.get("axis", 0)
        if a.get("reverse", False):
            x = x.flip(axis)
        y = torch.cumsum(x, dim=axis)
        if a.get("exclusive", False):
            y = y - x
        return y.flip(axis) if a.get("reverse", False) else y

    def dtype_of(name):
        return {"fp16": half, "fp32": torch.float32, "int32": torch.int32, "bool": torch.bool}[name]

    def normalized_axes(axes, rank):
        return [a + rank if a < 0 else a for a in axes]

    def reduce(f):
        return lambda a: f(a["x"], dim=normalized_axes(a["axes"], a["x"].dim()), keepdim=a.get("keep_dims", False))

    def scalar_or(value, like):
        return value

    ops = {
        "const": lambda a: a["val"],
        "linear": lambda a: F.linear(a["x"], a["weight"], a.get("bias")),
        "matmul": lambda a: torch.matmul(a["x"].transpose(-1, -2) if a.get("transpose_x") else a["x"],
                                         a["y"].transpose(-1, -2) if a.get("transpose_y") else a["y"]),
        "add": lambda a: a["x"] + a["y"],
        "sub": lambda a: a["x"] - a["y"],
        "mul": lambda a: a["x"] * a["y"],
        "real_div": lambda a: a["x"] / a["y"],
        "maximum": lambda a: torch.maximum(a["x"], torch.as_tensor(a["y"], dtype=a["x"].dtype)),
        "minimum": lambda a: torch.minimum(a["x"], torch.as_tensor(a["y"], dtype=a["x"].dtype)),
        "pow": lambda a: torch.pow(a["x"], a["y"]),
        "conv": conv,
        "conv_transpose": conv_transpose,
        "layer_norm": lambda a: F.layer_norm(a["x"], [a["x"].shape[k] for k in normalized_axes(a["axes"], a["x"].dim())],
                                             a.get("gamma"), a.get("beta"), a.get("epsilon", 1e-5)),
        "instance_norm": lambda a: F.instance_norm(a["x"], weight=a.get("gamma"), bias=a.get("beta"), eps=a.get("epsilon", 1e-5)),
        "batch_norm": lambda a: F.batch_norm(a["x"], a["mean"], a["variance"], a.get("gamma"), a.get("beta"), False, 0.0, a.get("epsilon", 1e-5)),
        "relu": lambda a: F.relu(a["x"]),
        "leaky_relu": lambda a: F.leaky_relu(a["x"], a.get("alpha", 0.01)),
        "sigmoid": lambda a: torch.sigmoid(a["x"]),
        "tanh": lambda a: torch.tanh(a["x"]),
        "silu": lambda a: F.silu(a["x"]),
        "elu": lambda a: F.elu(a["x"], a.get("alpha", 1.0)),
        "gelu": lambda a: F.gelu(a["x"], approximate="tanh" if a.get("mode") == "TANH_APPROXIMATION" else "none"),
        "exp": lambda a: torch.exp(a["x"]),
        "log": lambda a: torch.log(a["x"] + a.get("epsilon", 1e-45)),
        "sin": lambda a: torch.sin(a["x"]),
        "cos": lambda a: torch.cos(a["x"]),
        "sqrt": lambda a: torch.sqrt(a["x"]),
        "rsqrt": lambda a: torch.rsqrt(a["x"] + a.get("epsilon", 1e-12)),
        "abs": lambda a: torch.abs(a["x"]),
        "square": lambda a: a["x"] * a["x"],
        "softmax": lambda a: torch.softmax(a["x"], dim=a.get("axis", -1)),
        "transpose": lambda a: a["x"].permute(*a["perm"]),
        "reshape": lambda a: a["x"].reshape(*a["shape"]),
        "expand_dims": lambda a: a["x"].reshape(*expanded(a["x"].shape, a["axes"])),
        "squeeze": lambda a: a["x"].squeeze(*a["axes"]) if "axes" in a else a["x"].squeeze(),
        "slice_by_index": slice_by_index,
        "concat": lambda a: torch.cat(a["values"], dim=a["axis"]),
        "reduce_mean": reduce(torch.mean),
        "reduce_sum": reduce(torch.sum),
        "reduce_max": lambda a: torch.amax(a["x"], dim=normalized_axes(a["axes"], a["x"].dim()), keepdim=a.get("keep_dims", False)),
        "max_pool": lambda a: (F.max_pool1d if a["x"].dim() == 3 else F.max_pool2d)(a["x"], a["kernel_sizes"], a["strides"]),
        "cast": cast,
        "gather": lambda a: torch.index_select(a["x"], a.get("axis", 0), torch.as_tensor(a["indices"]).long().reshape(-1)).reshape(
            *a["x"].shape[:a.get("axis", 0)], *torch.as_tensor(a["indices"]).shape, *a["x"].shape[a.get("axis", 0) + 1:]),
        "upsample_nearest_neighbor": lambda a: F.interpolate(a["x"], scale_factor=(a.get("scale_factor_height", 1), a.get("scale_factor_width", 1)),
                                                             mode="nearest"),
        "clip": lambda a: torch.clamp(a["x"], a["alpha"], a["beta"]),
        "pad": pad,
        "cumsum": cumsum,
        "tile": lambda a: a["x"].repeat(*a["reps"]),
        "shape": lambda a: torch.tensor(a["x"].shape, dtype=torch.int32),
        "constexpr_affine_dequantize": lambda a: a["quantized_data"].float() * a["scale"].float().reshape(-1, *([1] * (a["quantized_data"].dim() - 1))),
    }

    def expanded(shape, axes):
        out = list(shape)
        for axis in sorted(a + len(shape) + 1 if a < 0 else a for a in axes):
            out.insert(axis, 1)
        return out

    # ---- resolution --------------------------------------------------------------------------
    slot_of = {}
    slots = []

    def new_slot(name):
        slot_of[name] = len(slots)
        slots.append(None)
        return slot_of[name]

    for p in params:
        new_slot(p)
    statements = []
    for line in split_statements(body):
        m = re.match(r"^(.*?)\s=\s(\w+)\((.*)\)\[(.*)\]$", line, re.S)
        outs_text, op, args_text, attrs_text = m.groups()
        outs = [o.strip().rsplit(" ", 1) for o in split_top(outs_text)]
        arguments = {}
        for item in split_top(args_text) + split_top(attrs_text):
            if not item:
                continue
            key, value = item.split("=", 1)
            arguments[key.strip()] = value.strip()
        label = literal(arguments.pop("name", 'string("")'))
        fixed, variable = {}, {}
        for key, value in arguments.items():
            v = literal(value)
            if v is None:
                variable[key] = slot_of[value]
            elif isinstance(v, tuple):
                variable[key] = [slot_of[item] if literal(item) is None else ("value", literal(item)) for item in v[1]]
            else:
                fixed[key] = v
        target_types = [dtype_of(element_type(t)) if element_type(t) in ("fp16", "fp32") else None for t, _ in outs]
        out_slots = [new_slot(name) for _, name in outs]
        if op not in ops and op != "lstm":
            sys.exit("unsupported operation " + op)
        statements.append((op, label, fixed, variable, out_slots, target_types))

    def run_program(values):
        for name, value in values.items():
            slots[slot_of[name]] = value
        for op, label, fixed, variable, out_slots, target_types in statements:
            a = dict(fixed)
            for key, s in variable.items():
                a[key] = [slots[i] if not isinstance(i, tuple) else i[1] for i in s] if isinstance(s, list) else slots[s]
            # Scalars arrive as Python numbers; a float tensor operand keeps its own type.
            result = lstm(a, label) if op == "lstm" else ops[op](a)
            if not isinstance(result, tuple):
                result = (result,)
            for s, r, t in zip(out_slots, result, target_types):
                if t is not None and isinstance(r, torch.Tensor) and r.is_floating_point() and r.dtype != t:
                    r = r.to(t)
                slots[s] = r
        return {name: slots[slot_of[name]] for name in results}

    # ---- inputs ------------------------------------------------------------------------------
    manifest = json.load(open(args.inputs))
    values = {}
    for item in manifest["inputs"]:
        dtype = np.float32 if item["dtype"] == "fp32" else np.int32
        data = np.fromfile(item["file"], dtype=dtype).reshape(item["shape"])
        tensor = torch.from_numpy(data)
        declared = re.search(r"tensor<(\w+), \[[^\]]*\]> " + re.escape(item["name"]) + r"\b", header.group(1))
        if declared and declared.group(1) == "fp16":
            tensor = tensor.to(half)
        values[item["name"]] = tensor

    with torch.inference_mode():
        outputs = run_program(values)
        if args.serve:
            print("ready", flush=True)
            for line in sys.stdin:
                if line.strip() != "run":
                    break
                start = time.perf_counter()
                outputs = run_program(values)
                print(f"seconds={time.perf_counter() - start:.6f}", flush=True)
    for item in manifest.get("references", []):
        ours = outputs[item["name"]].float().reshape(-1)
        ref = torch.from_numpy(np.fromfile(item["file"], dtype=np.float32))
        error = float((ours - ref).norm() / max(float(ref.norm()), 1e-30))
        print(f"relative_error {item['name']}={error:.3g}", flush=True)


def split_top(text):
    """Splits at commas outside brackets, parentheses and quotes."""
    items, depth, current, quoted = [], 0, "", False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if not quoted:
            if ch in "([<{":
                depth += 1
            elif ch in ")]>}":
                depth -= 1
            elif ch == "," and depth == 0:
                items.append(current.strip())
                current = ""
                continue
        current += ch
    if current.strip():
        items.append(current.strip())
    return items


def split_statements(body):
    return [s.strip() for s in body.split(";\n") if s.strip() and s.strip() != ";"]


if __name__ == "__main__":
    main()
