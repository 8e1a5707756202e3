#!/usr/bin/env python3
"""PyTorch checkpoints for the model-file tools, written by torch.save.

  make_checkpoint.py full OUT   OUT/pytorch_model.bin: the "full" random model of
                                make_clip.py (same seed, same names) as a state_dict
                                of 32-bit floats that are exact 16-bit values, so
                                the packed file equals make_clip.py's byte for byte
                                in its tensors; OUT/tokenizer.json beside it.
  make_checkpoint.py edge OUT   OUT/edge.bin: a small state_dict with every kind of
                                tensor the packer must carry (see below).
"""
import collections
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_clip  # noqa: E402


def full(out):
    rng = np.random.default_rng(20261217)
    cfg = make_clip.CONFIGS["full"]
    weights = make_clip.make_weights(cfg, rng)
    sd = collections.OrderedDict()
    for name in sorted(weights):
        a = weights[name]
        if a.dtype == np.float32:
            a = a.astype("<f2").astype(np.float32)
        sd[name] = torch.from_numpy(np.ascontiguousarray(a))
    tmp = os.path.join(out, "pytorch_model.bin.part")
    torch.save(sd, tmp)
    os.replace(tmp, os.path.join(out, "pytorch_model.bin"))
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(make_clip.make_tokenizer(cfg["vocab"], cfg["merges_as_pairs"]), f, ensure_ascii=False)


def edge(out):
    g = torch.Generator().manual_seed(7)
    base = torch.randn(6, 4, generator=g)
    special = torch.tensor([0.0, -0.0, 1.0, 65504.0, 65519.0, 65520.0, 1e6, -1e6, float("inf"), float("-inf"),
                            float("nan"), 6e-8, 2.9802322e-08, 1e-10, 0.1, 1.0009765625 + 2 ** -11,
                            1.0 + 2 ** -11, -3.14159])
    sd = collections.OrderedDict()
    sd["layer.weight"] = torch.randn(3, 5, generator=g)
    sd["special"] = special
    sd["text_model.embeddings.position_ids"] = torch.arange(77).reshape(1, 77)
    sd["already_half"] = torch.randn(4, generator=g).half()
    sd["logit_scale"] = torch.tensor(2.6592)
    sd["base"] = base
    sd["transposed"] = base.t()          # a view of base's storage, strides (1, 4)
    sd["tail_rows"] = base[2:]           # the same storage from an offset
    torch.save(sd, os.path.join(out, "edge.bin"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("full", "edge"):
        sys.exit("usage: make_checkpoint.py full|edge OUT")
    os.makedirs(sys.argv[2], exist_ok=True)
    {"full": full, "edge": edge}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
