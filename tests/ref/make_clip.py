#!/usr/bin/env python3
"""Writes a random visual model and a synthetic tokenizer in the layout the
application loads: OUT/models/clip-vit-b32-f16.safetensors (every float tensor
as 16-bit floats, position ids as 64-bit integers) and OUT/models/clip-tokenizer.json.

  make_clip.py tiny OUT   two-layer towers, about 600 tokens: quick to load in unit tests
  make_clip.py full OUT   the full ViT-B/32 shapes (151 M parameters), random values

Only NumPy: the safetensors file is written by hand so that nothing here shares
code with the reader under test.
"""
import json
import os
import struct
import sys

import numpy as np

CONFIGS = {
    "tiny": dict(text_width=128, text_layers=2, vocab=600, vision_width=192, vision_layers=2,
                 patch=32, side=224, proj=512, merges_as_pairs=False),
    "full": dict(text_width=512, text_layers=12, vocab=49408, vision_width=768, vision_layers=12,
                 patch=32, side=224, proj=512, merges_as_pairs=True),
}
CONTEXT = 77

# The split pattern of the published tokenizer definition.
PATTERN = (r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]"
           r"|[^\s\p{L}\p{N}]+")

CORPUS = """a photo of a cat sitting on the red sofa . the dog's ball is in the garden ,
there is a picture of the sea at night with the moon . it's the best photo they've taken ;
a sketch of a mountain , the river and the trees in the forest at dawn . what's on the table ?
the cat and the dog are playing together in the street near the station 1999 2024 !!
portrait of a woman with a hat , painting in oil , landscape with the sunset over the hills"""


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) \
        + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def make_tokenizer(vocab_size, merges_as_pairs):
    byte_chars = [bytes_to_unicode()[b] for b in range(256)]
    vocab = {}
    for c in byte_chars:
        vocab[c] = len(vocab)
    for c in byte_chars:
        vocab[c + "</w>"] = len(vocab)
    # A few merges learnt from a small corpus, most frequent pair first (ties by
    # the pair's text), so that words, suffixes and "</w>" endings all merge.
    words = {}
    for w in CORPUS.split():
        syms = [byte_chars[b] for b in w.encode()]
        syms[-1] += "</w>"
        words[tuple(syms)] = words.get(tuple(syms), 0) + 1
    merges = []
    limit = min(vocab_size, 600) - 2
    while len(vocab) < limit:
        counts = {}
        for syms, n in words.items():
            for a, b in zip(syms, syms[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + n
        if not counts:
            break
        best = min(counts, key=lambda p: (-counts[p], p))
        merges.append(best)
        vocab[best[0] + best[1]] = len(vocab)
        merged = {}
        for syms, n in words.items():
            out, i = [], 0
            while i < len(syms):
                if i + 1 < len(syms) and (syms[i], syms[i + 1]) == best:
                    out.append(syms[i] + syms[i + 1])
                    i += 2
                else:
                    out.append(syms[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + n
        words = merged
    sot, eot = vocab_size - 2, vocab_size - 1
    vocab["<|startoftext|>"] = sot
    vocab["<|endoftext|>"] = eot
    special = lambda i, s: {"id": i, "content": s, "single_word": False, "lstrip": False,
                            "rstrip": False, "normalized": True, "special": True}
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special(sot, "<|startoftext|>"), special(eot, "<|endoftext|>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": PATTERN}, "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", eot],
                           "cls": ["<|startoftext|>", sot], "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": [list(m) if merges_as_pairs else f"{m[0]} {m[1]}" for m in merges]},
    }


def make_weights(cfg, rng):
    t = {}

    def normal(shape, std):
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(std)).astype(np.float32)

    def linear(prefix, out_f, in_f, bias=True):
        t[prefix + ".weight"] = normal((out_f, in_f), 0.5 / np.sqrt(in_f))
        if bias:
            t[prefix + ".bias"] = normal((out_f,), 0.02)

    def norm(prefix, width):
        t[prefix + ".weight"] = (1.0 + normal((width,), 0.1)).astype(np.float32)
        t[prefix + ".bias"] = normal((width,), 0.05)

    def tower(prefix, width, layers):
        for i in range(layers):
            p = f"{prefix}.encoder.layers.{i}"
            for name in ("q_proj", "k_proj", "v_proj", "out_proj"):
                linear(f"{p}.self_attn.{name}", width, width)
            norm(f"{p}.layer_norm1", width)
            linear(f"{p}.mlp.fc1", 4 * width, width)
            linear(f"{p}.mlp.fc2", width, 4 * width)
            norm(f"{p}.layer_norm2", width)

    tw, vw = cfg["text_width"], cfg["vision_width"]
    t["text_model.embeddings.token_embedding.weight"] = normal((cfg["vocab"], tw), 0.5)
    t["text_model.embeddings.position_embedding.weight"] = normal((CONTEXT, tw), 0.1)
    t["text_model.embeddings.position_ids"] = np.arange(CONTEXT, dtype=np.int64).reshape(1, CONTEXT)
    tower("text_model", tw, cfg["text_layers"])
    norm("text_model.final_layer_norm", tw)
    patches = (cfg["side"] // cfg["patch"]) ** 2
    t["vision_model.embeddings.class_embedding"] = normal((vw,), 0.5)
    t["vision_model.embeddings.patch_embedding.weight"] = normal((vw, 3, cfg["patch"], cfg["patch"]),
                                                                  1.0 / np.sqrt(3 * cfg["patch"] ** 2))
    t["vision_model.embeddings.position_embedding.weight"] = normal((patches + 1, vw), 0.1)
    t["vision_model.embeddings.position_ids"] = np.arange(patches + 1, dtype=np.int64).reshape(1, patches + 1)
    norm("vision_model.pre_layrnorm", vw)
    tower("vision_model", vw, cfg["vision_layers"])
    norm("vision_model.post_layernorm", vw)
    t["text_projection.weight"] = normal((cfg["proj"], tw), 1.0 / np.sqrt(tw))
    t["visual_projection.weight"] = normal((cfg["proj"], vw), 1.0 / np.sqrt(vw))
    t["logit_scale"] = np.array(2.6592, dtype=np.float32)
    return t


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = tensors[name]
        if a.dtype == np.float32:
            a = a.astype("<f2")
            dtype = "F16"
        else:
            a = a.astype("<i8")
            dtype = "I64"
        raw = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CONFIGS:
        sys.exit("usage: make_clip.py tiny|full OUT")
    cfg = CONFIGS[sys.argv[1]]
    models = os.path.join(sys.argv[2], "models")
    os.makedirs(models, exist_ok=True)
    rng = np.random.default_rng(20261217)
    with open(os.path.join(models, "clip-tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(make_tokenizer(cfg["vocab"], cfg["merges_as_pairs"]), f, ensure_ascii=False)
    write_safetensors(os.path.join(models, "clip-vit-b32-f16.safetensors"), make_weights(cfg, rng))


if __name__ == "__main__":
    main()
