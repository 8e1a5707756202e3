#!/usr/bin/env python3
"""Reference tokenizer: reads a tokenizer definition file and prints, for every
text of a JSON list, the ids with the start and end specials around them (one
JSON list of lists on standard output).

  bpe_ref.py clip-tokenizer.json texts.json

Written from the published byte-level BPE description on the `regex` module,
independently of the application's tokenizer.
"""
import json
import sys
import unicodedata

import regex

PATTERN = regex.compile(r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]"
                        r"|[^\s\p{L}\p{N}]+")


def byte_chars():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) \
        + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


class Tokenizer:
    def __init__(self, path):
        d = json.load(open(path, encoding="utf-8"))
        model = d["model"]
        self.vocab = model["vocab"]
        self.suffix = model.get("end_of_word_suffix") or ""
        self.unk = self.vocab.get(model.get("unk_token"))
        merges = [tuple(m.split(" ")) if isinstance(m, str) else tuple(m) for m in model["merges"]]
        self.ranks = {m: i for i, m in enumerate(merges)}
        self.specials = {t["content"]: t["id"] for t in d["added_tokens"]}
        self.sot = self.specials["<|startoftext|>"]
        self.eot = self.specials["<|endoftext|>"]
        normalized = {t["content"] for t in d["added_tokens"] if t.get("normalized", not t.get("special", False))}
        self.raw_cut = self.cutter([s for s in self.specials if s not in normalized])
        self.normalized_cut = self.cutter([s for s in self.specials if s in normalized])
        self.bytes = byte_chars()

    def bpe(self, word):
        syms = [self.bytes[b] for b in word.encode("utf-8")]
        syms[-1] += self.suffix
        while len(syms) > 1:
            pairs = [(self.ranks.get((a, b), float("inf")), i) for i, (a, b) in enumerate(zip(syms, syms[1:]))]
            rank, _ = min(pairs)
            if rank == float("inf"):
                break
            first, second = [p for p in self.ranks if self.ranks[p] == rank][0]
            out, i = [], 0
            while i < len(syms):
                if i + 1 < len(syms) and syms[i] == first and syms[i + 1] == second:
                    out.append(first + second)
                    i += 2
                else:
                    out.append(syms[i])
                    i += 1
            syms = out
        return [self.vocab.get(s, self.unk) for s in syms]

    @staticmethod
    def cutter(specials):
        """A function cutting a text into (piece, is_special) at these specials."""
        if not specials:
            return lambda text: [(text, False)]
        # Longest first, so that the longer of two specials starting together wins.
        alternatives = sorted(specials, key=len, reverse=True)
        pattern = regex.compile("(" + "|".join(regex.escape(s) for s in alternatives) + ")")
        # With one group, split alternates text and special: odd places are specials.
        return lambda text: [(p, i % 2 == 1) for i, p in enumerate(pattern.split(text))]

    def encode(self, text):
        ids = [self.sot]
        # Specials are cut out before anything else (those marked "normalized"
        # once the piece is normalized), so a literal one reads as the special.
        for raw, special in self.raw_cut(text):
            if special:
                ids.append(self.specials[raw])
                continue
            if not raw:
                continue
            piece = unicodedata.normalize("NFC", raw)
            # Lower case letter by letter, as the published normalizer does: a
            # final capital sigma becomes σ, not the word-final ς of str.lower().
            piece = "".join(c.lower() for c in regex.sub(r"\s+", " ", piece))
            for part, special in self.normalized_cut(piece):
                if special:
                    ids.append(self.specials[part])
                    continue
                for word in PATTERN.findall(part):
                    ids.extend(self.bpe(word))
        ids.append(self.eot)
        return ids


def main():
    tok = Tokenizer(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        texts = json.load(f)
    json.dump([tok.encode(t) for t in texts], sys.stdout)


if __name__ == "__main__":
    main()
