#!/usr/bin/env python3
"""Reference forward pass of the visual model in PyTorch, on a model folder in
the vision check's layout: the checkpoint pytorch_model.bin as torch.load reads
it, and tokenizer.json (tokenized with bpe_ref.py). Computed in float64.

  clip_torch_ref.py MODEL_DIR cases.json -> {"texts": [[512 floats]...], "pixels": [[512 floats]...]}
      cases.json: {"texts": [...], "pixels": [paths of raw little-endian float32 3x224x224]}
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bpe_ref import Tokenizer  # noqa: E402

CONTEXT = 77


class Model:
    def __init__(self, model_dir):
        state = torch.load(os.path.join(model_dir, "pytorch_model.bin"))
        self.w = {k: v.double() for k, v in state.items() if v.is_floating_point()}
        self.tok = Tokenizer(os.path.join(model_dir, "tokenizer.json"))

    def layers(self, prefix):
        i = 0
        while f"{prefix}.encoder.layers.{i}.layer_norm1.weight" in self.w:
            i += 1
        return i

    def norm(self, x, p):
        return F.layer_norm(x, x.shape[-1:], self.w[p + ".weight"], self.w[p + ".bias"], 1e-5)

    def linear(self, x, p):
        return F.linear(x, self.w[p + ".weight"], self.w.get(p + ".bias"))

    def encoder(self, x, prefix, causal):
        n, width = x.shape
        heads = width // 64
        for i in range(self.layers(prefix)):
            p = f"{prefix}.encoder.layers.{i}"
            h = self.norm(x, p + ".layer_norm1")
            q, k, v = (self.linear(h, f"{p}.self_attn.{m}_proj").reshape(n, heads, 64).transpose(0, 1)
                       for m in ("q", "k", "v"))
            s = (q * 64 ** -0.5) @ k.transpose(1, 2)
            if causal:
                s = s + torch.full((n, n), float("-inf"), dtype=s.dtype).triu(1)
            a = (s.softmax(-1) @ v).transpose(0, 1).reshape(n, width)
            x = x + self.linear(a, p + ".self_attn.out_proj")
            h = self.linear(self.norm(x, p + ".layer_norm2"), p + ".mlp.fc1")
            x = x + self.linear(h * torch.sigmoid(1.702 * h), p + ".mlp.fc2")
        return x

    def text(self, text):
        ids = self.tok.encode(text)
        if len(ids) > CONTEXT:
            ids = ids[:CONTEXT - 1] + [self.tok.eot]
        ids = torch.tensor(ids + [0] * (CONTEXT - len(ids)))
        w = self.w
        x = w["text_model.embeddings.token_embedding.weight"][ids] + w["text_model.embeddings.position_embedding.weight"]
        x = self.norm(self.encoder(x, "text_model", causal=True), "text_model.final_layer_norm")
        return x[int(ids.argmax())] @ w["text_projection.weight"].T

    def image(self, pixels):
        w = self.w
        x = F.conv2d(pixels[None], w["vision_model.embeddings.patch_embedding.weight"],
                     stride=w["vision_model.embeddings.patch_embedding.weight"].shape[-1])
        x = x.flatten(2)[0].T
        x = torch.cat([w["vision_model.embeddings.class_embedding"][None, :], x])
        x = x + w["vision_model.embeddings.position_embedding.weight"]
        x = self.encoder(self.norm(x, "vision_model.pre_layrnorm"), "vision_model", causal=False)
        return self.norm(x[0], "vision_model.post_layernorm") @ w["visual_projection.weight"].T


def unit(v):
    return (v / v.norm()).tolist()


def main():
    torch.set_num_threads(1)
    m = Model(sys.argv[1])
    cases = json.load(open(sys.argv[2]))
    with torch.no_grad():
        out = {"texts": [unit(m.text(t)) for t in cases["texts"]],
               "pixels": [unit(m.image(torch.from_numpy(np.fromfile(p, dtype="<f4").astype(np.float64))
                                       .reshape(3, 224, 224))) for p in cases["pixels"]]}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
