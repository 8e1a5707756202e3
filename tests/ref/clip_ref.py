#!/usr/bin/env python3
"""Reference forward pass of the visual model in NumPy, on the same files the
application loads. Reads the safetensors file by hand, tokenizes with bpe_ref.py.

  clip_ref.py DATA cases.json      -> {"texts": [[512 floats]...], "pixels": [[512 floats]...]}
      cases.json: {"texts": [...], "pixels": [paths of raw little-endian float32 3x224x224]}
      computed in float64, so that it is a check of the application's float32 pass.
  clip_ref.py DATA --bench ROUNDS  -> {"image_ms": median, "text_ms": median} in float32
  clip_ref.py DATA --bench-torch ROUNDS THREADS
      the same figures from the same pass written in torch.nn.functional, float32,
      on THREADS of torch's threads.
"""
import json
import os
import struct
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bpe_ref import Tokenizer  # noqa: E402

CONTEXT = 77


def read_safetensors(path, dtype):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        kind = {"F16": "<f2", "F32": "<f4", "I64": "<i8"}[info["dtype"]]
        arr = np.frombuffer(data, dtype=kind, count=(b - a) // np.dtype(kind).itemsize, offset=8 + n + a)
        out[name] = arr.reshape(info["shape"]).astype(dtype)
    return out


class Model:
    def __init__(self, data_dir, dtype):
        models = os.path.join(data_dir, "models")
        self.w = read_safetensors(os.path.join(models, "clip-vit-b32-f16.safetensors"), dtype)
        self.tok = Tokenizer(os.path.join(models, "clip-tokenizer.json"))
        self.dtype = dtype

    def layers(self, prefix):
        i = 0
        while f"{prefix}.encoder.layers.{i}.layer_norm1.weight" in self.w:
            i += 1
        return i

    def norm(self, x, prefix):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-5) * self.w[prefix + ".weight"] + self.w[prefix + ".bias"]

    def linear(self, x, prefix):
        y = x @ self.w[prefix + ".weight"].T
        b = self.w.get(prefix + ".bias")
        return y if b is None else y + b

    def encoder(self, x, prefix, causal):
        n, width = x.shape
        heads = width // 64
        for i in range(self.layers(prefix)):
            p = f"{prefix}.encoder.layers.{i}"
            h = self.norm(x, p + ".layer_norm1")
            q = self.linear(h, p + ".self_attn.q_proj") * (64 ** -0.5)
            k = self.linear(h, p + ".self_attn.k_proj")
            v = self.linear(h, p + ".self_attn.v_proj")
            q, k, v = (t.reshape(n, heads, 64).transpose(1, 0, 2) for t in (q, k, v))
            s = q @ k.transpose(0, 2, 1)
            if causal:
                s = s + np.triu(np.full((n, n), -np.inf, dtype=s.dtype), 1)
            s = np.exp(s - s.max(-1, keepdims=True))
            s = s / s.sum(-1, keepdims=True)
            a = (s @ v).transpose(1, 0, 2).reshape(n, width)
            x = x + self.linear(a, p + ".self_attn.out_proj")
            h = self.norm(x, p + ".layer_norm2")
            h = self.linear(h, p + ".mlp.fc1")
            h = h / (1 + np.exp(-1.702 * h))
            x = x + self.linear(h, p + ".mlp.fc2")
        return x

    def context_ids(self, text):
        ids = self.tok.encode(text)
        if len(ids) > CONTEXT:
            ids = ids[:CONTEXT - 1] + [self.tok.eot]
        return ids + [0] * (CONTEXT - len(ids))

    def text(self, text):
        ids = np.array(self.context_ids(text))
        w = self.w
        x = w["text_model.embeddings.token_embedding.weight"][ids] + w["text_model.embeddings.position_embedding.weight"]
        x = self.encoder(x, "text_model", causal=True)
        x = self.norm(x, "text_model.final_layer_norm")
        return x[int(ids.argmax())] @ w["text_projection.weight"].T

    def image(self, pixels):
        w = self.w
        weight = w["vision_model.embeddings.patch_embedding.weight"]
        width, _, p, _ = weight.shape
        g = pixels.shape[1] // p
        patches = pixels.reshape(3, g, p, g, p).transpose(1, 3, 0, 2, 4).reshape(g * g, 3 * p * p)
        x = patches @ weight.reshape(width, -1).T
        x = np.concatenate([w["vision_model.embeddings.class_embedding"][None, :], x])
        x = x + w["vision_model.embeddings.position_embedding.weight"]
        x = self.norm(x, "vision_model.pre_layrnorm")
        x = self.encoder(x, "vision_model", causal=False)
        x = self.norm(x[0], "vision_model.post_layernorm")
        return x @ w["visual_projection.weight"].T


def torch_bench(data, rounds, threads):
    """Times the towers written in torch.nn.functional on the same weights."""
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    m = Model(data, np.float32)
    w = {k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in m.w.items()}

    def encoder(x, prefix, causal):
        n, width = x.shape
        heads = width // 64
        mask = torch.triu(torch.full((n, n), float("-inf")), 1) if causal else None
        for i in range(m.layers(prefix)):
            p = f"{prefix}.encoder.layers.{i}."
            h = F.layer_norm(x, (width,), w[p + "layer_norm1.weight"], w[p + "layer_norm1.bias"], 1e-5)
            q = F.linear(h, w[p + "self_attn.q_proj.weight"], w[p + "self_attn.q_proj.bias"]) * (64 ** -0.5)
            k = F.linear(h, w[p + "self_attn.k_proj.weight"], w[p + "self_attn.k_proj.bias"])
            v = F.linear(h, w[p + "self_attn.v_proj.weight"], w[p + "self_attn.v_proj.bias"])
            q, k, v = (t.reshape(n, heads, 64).transpose(0, 1) for t in (q, k, v))
            s = q @ k.transpose(1, 2)
            if mask is not None:
                s = s + mask
            a = (F.softmax(s, -1) @ v).transpose(0, 1).reshape(n, width)
            x = x + F.linear(a, w[p + "self_attn.out_proj.weight"], w[p + "self_attn.out_proj.bias"])
            h = F.layer_norm(x, (width,), w[p + "layer_norm2.weight"], w[p + "layer_norm2.bias"], 1e-5)
            h = F.linear(h, w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"])
            h = h * torch.sigmoid(1.702 * h)
            x = x + F.linear(h, w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"])
        return x

    def text(t):
        ids = torch.tensor(m.context_ids(t))
        x = w["text_model.embeddings.token_embedding.weight"][ids] + w["text_model.embeddings.position_embedding.weight"]
        x = encoder(x, "text_model", True)
        width = x.shape[1]
        x = F.layer_norm(x, (width,), w["text_model.final_layer_norm.weight"], w["text_model.final_layer_norm.bias"],
                         1e-5)
        return F.linear(x[int(ids.argmax())], w["text_projection.weight"])

    def image(pixels):
        weight = w["vision_model.embeddings.patch_embedding.weight"]
        width = weight.shape[0]
        x = F.conv2d(pixels[None], weight, stride=weight.shape[2])[0].flatten(1).T
        x = torch.cat([w["vision_model.embeddings.class_embedding"][None, :], x])
        x = x + w["vision_model.embeddings.position_embedding.weight"]
        x = F.layer_norm(x, (width,), w["vision_model.pre_layrnorm.weight"], w["vision_model.pre_layrnorm.bias"], 1e-5)
        x = encoder(x, "vision_model", False)
        x = F.layer_norm(x[0], (width,), w["vision_model.post_layernorm.weight"],
                         w["vision_model.post_layernorm.bias"], 1e-5)
        return F.linear(x, w["visual_projection.weight"])

    pixels = torch.from_numpy(np.random.default_rng(1).uniform(-1, 1, (3, 224, 224)).astype(np.float32))
    best = {}
    with torch.inference_mode():
        for key, run in (("image_ms", lambda: image(pixels)), ("text_ms", lambda: text("photo of a cat"))):
            run()
            times = []
            for _ in range(rounds):
                t0 = time.perf_counter()
                run()
                times.append((time.perf_counter() - t0) * 1000)
            best[key] = sorted(times)[len(times) // 2]
    json.dump(best, sys.stdout)


def unit(v):
    return (v / np.linalg.norm(v)).astype(float).tolist()


def main():
    data = sys.argv[1]
    if sys.argv[2] == "--bench-torch":
        torch_bench(data, int(sys.argv[3]), int(sys.argv[4]))
        return
    if sys.argv[2] == "--bench":
        rounds = int(sys.argv[3])
        m = Model(data, np.float32)
        pixels = np.random.default_rng(1).uniform(-1, 1, (3, 224, 224)).astype(np.float32)
        text = "photo of a cat"  # six ids with the two specials
        best = {}
        for key, run in (("image_ms", lambda: m.image(pixels)), ("text_ms", lambda: m.text(text))):
            run()
            times = []
            for _ in range(rounds):
                t0 = time.perf_counter()
                run()
                times.append((time.perf_counter() - t0) * 1000)
            best[key] = sorted(times)[len(times) // 2]
        json.dump(best, sys.stdout)
        return
    m = Model(data, np.float64)
    cases = json.load(open(sys.argv[2]))
    out = {"texts": [unit(m.text(t)) for t in cases["texts"]],
           "pixels": [unit(m.image(np.fromfile(p, dtype="<f4").astype(np.float64).reshape(3, 224, 224)))
                      for p in cases["pixels"]]}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
