#!/usr/bin/env python3
"""A NumPy reference of the constellation: hubness, word z-scores, the index key
and the selection, written from the rules alone, to check the C++ code against.

Usage:
  constellation_ref.py select CASES.json   -> one answer per case, JSON lines
  constellation_ref.py key LIBRARY.json    -> the index key as a decimal number
  constellation_ref.py cases OUT.json N    -> N generated cases (seeded)

A case: {"vectors": [[id, [floats]]...], "palettes": {id: [[r,g,b]...]},
"folders": {id: [folder ids]}, "words": [[text, [floats]]...],
"params": {"seeds", "exclude", "only", "drop_words", "limit", "keep"}}.
The answer: {"hubs", "seeds", "style", "palette", "items", "surprise"} or
{"error": text}."""
import json, math, struct, sys
import numpy as np

EPS = np.float32(1.1920929e-7)
f32 = np.float32


# --- SipHash-1-3 with both keys 0 ---------------------------------------------
M64 = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M64


def siphash13(data: bytes) -> int:
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround(v0, v1, v2, v3):
        v0 = (v0 + v1) & M64; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & M64; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M64; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M64; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    n = len(data)
    whole = n - n % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
        v0 ^= m
    last = int.from_bytes(data[whole:] + bytes(8 - n % 8), "little") if n % 8 else 0
    m = last | ((n & 0xFF) << 56)
    v3 ^= m
    v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def index_key(vectors):
    b = struct.pack("<Q", len(vectors))
    for id_, v in vectors:
        b += struct.pack("<q", id_)
        if len(v):
            b += struct.pack("<Q", 1) + struct.pack("<f", v[0])
        else:
            b += struct.pack("<Q", 0)
    return siphash13(b)


# --- statistics ------------------------------------------------------------------
def zscores(x):
    x = np.asarray(x, dtype=np.float32).astype(np.float64)
    if len(x) == 0:
        return np.zeros(0, dtype=np.float32)
    mean = x.sum() / len(x)
    sd = math.sqrt(((x - mean) ** 2).sum() / len(x))
    if not sd > float(EPS):
        return np.zeros(len(x), dtype=np.float32)
    return ((x - mean) / sd).astype(np.float32)


def dotf(a, b):
    n = min(len(a), len(b))
    return f32(np.dot(a[:n], b[:n]))


def matrix(vectors):
    width = max([len(v) for _, v in vectors] + [1])
    m = np.zeros((len(vectors), width), np.float64)
    for i, (_, v) in enumerate(vectors):
        m[i, :len(v)] = v
    return m


def hub_scores(vectors, folders):
    n = len(vectors)
    if n <= 7:
        return {}
    m = matrix(vectors)
    stride = max(1, n // 2000)
    k = min(max(n // 4, 1), n - 1, 30)
    counts = np.zeros(n, np.float32)
    qs = np.arange(0, n, stride)
    scores = (m[qs] @ m.T).astype(np.float32)
    scores[np.arange(len(qs)), qs] = -np.inf
    bests = np.argsort(-scores, axis=1, kind="stable")[:, :k]
    for q, best in zip(qs, bests):
        fq = set(folders.get(vectors[q][0], []))
        for j in best:
            if not (fq & set(folders.get(vectors[j][0], []))):
                counts[j] += 1
    z = zscores(counts)
    return {vectors[i][0]: float(z[i]) for i in range(n)}


def word_zscores(words, vectors):
    m = matrix(vectors)
    out = []
    for _, wv in words:
        w = np.zeros(m.shape[1], np.float64)
        w[:min(len(wv), m.shape[1])] = wv[:m.shape[1]]
        out.append(zscores((m @ w).astype(np.float32)))
    return out


# --- colours ---------------------------------------------------------------------
def hsv(c):
    r, g, b = f32(c[0]) / f32(255), f32(c[1]) / f32(255), f32(c[2]) / f32(255)
    mx, mn = max(r, g, b), min(r, g, b)
    d = f32(mx - mn)
    s = f32(0) if mx <= EPS else f32(d / mx)
    if d <= EPS:
        h6 = f32(0)
    elif mx == r:
        h6 = f32(np.fmod(f32((g - b) / d), f32(6)))
        if h6 < 0:
            h6 = f32(h6 + f32(6))
    elif mx == g:
        h6 = f32(f32((b - r) / d) + f32(2))
    else:
        h6 = f32(f32((r - g) / d) + f32(4))
    return f32(h6 / f32(6)), s, mx


def redmean(a, b):
    rbar = (a[0] + b[0]) / 2.0
    dr, dg, db = a[0] - b[0], a[1] - b[1], a[2] - b[2]
    return math.sqrt((2 + rbar / 256) * dr * dr + 4 * dg * dg + (2 + (255 - rbar) / 256) * db * db) / 765.0


def lum(pal, id_):
    p = pal.get(id_)
    if not p:
        return f32(0.5)
    s = f32(0)
    for c in p:
        s = f32(s + f32(f32(f32(0.2126) * f32(c[0]) + f32(0.7152) * f32(c[1]) + f32(0.0722) * f32(c[2])) / f32(255)))
    return f32(s / f32(len(p)))


def sat(pal, id_):
    p = pal.get(id_)
    if not p:
        return f32(0)
    s = f32(0)
    for c in p:
        mx, mn = f32(max(c)) / f32(255), f32(min(c)) / f32(255)
        s = f32(s + (f32(mx * f32((mx - mn) / mx)) if mx > EPS else f32(0)))
    return f32(s / f32(len(p)))


def round_half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


# --- the selection ---------------------------------------------------------------
def select(lib, params):
    vecs = lib["vectors"]
    ids = [v[0] for v in vecs]
    pal, folders, words, hubs, wz = lib["palettes"], lib["folders"], lib["words"], lib["hubs"], lib["word_z"]
    index_of = {}
    for i, id_ in enumerate(ids):
        index_of.setdefault(id_, i)
    seeds = [index_of[s] for s in params["seeds"] if s in index_of]
    if not seeds:
        return {"error": "none of the seeds is indexed by visual search yet"}
    m = len(seeds)
    L = len(vecs[seeds[0]][1])
    c = np.zeros(L, np.float32)
    for s in seeds:
        v = np.asarray(vecs[s][1][:L], np.float32)
        c[:len(v)] += v
    ln = math.sqrt(float(np.dot(c.astype(np.float64), c.astype(np.float64))))
    if ln > float(EPS):
        c = (c / ln).astype(np.float32)
    c = c.astype(np.float64)
    seed_ids = set(params["seeds"]) & set(ids)
    only = params.get("only")
    cand = [i for i in range(len(vecs)) if ids[i] not in seed_ids and ids[i] not in params["exclude"]
            and (only is None or ids[i] in only)]
    if not cand:
        return {"error": "nothing left to choose from"}
    C = len(cand)
    fit = []
    for i in cand:
        v = vecs[i][1]
        sim = dotf(v, c)
        acc = sum(math.exp(-12.0 * float(dotf(v, vecs[s][1]))) for s in seeds)
        softmin = f32(-(1 / 12) * math.log(acc / m))
        fit.append(f32(f32(f32(0.6) * sim) + f32(f32(0.4) * softmin)))
    base = zscores(fit)
    base = np.array([f32(base[p] - f32(0.22) * max(f32(hubs.get(ids[cand[p]], 0.0)), f32(0)))
                     for p in range(C)], np.float32)
    # style words
    scored = []
    for w in range(len(words)):
        vals = [wz[w][s] for s in seeds]
        sc = f32((sum(1 for x in vals if x > 1.0) / m) * (sum(max(float(x), 0.0) for x in vals) / m))
        if sc > 0 and words[w][0] not in params["drop_words"]:
            scored.append((w, sc))
    scored = sorted(scored, key=lambda t: -t[1])[:8]  # sorted() is stable

    def style_raw(i):
        s = f32(0)
        for w, sc in scored:
            s = f32(s + f32(sc * wz[w][i]))
        return s

    sats = [sat(pal, ids[s]) for s in seeds]
    lums = [lum(pal, ids[s]) for s in seeds]
    mean_sat = f32(sum(sats, f32(0)) / f32(m))
    mean_lum = f32(sum(lums, f32(0)) / f32(m))
    sat_w = min(f32(mean_sat / f32(0.2)), f32(1))
    lum_w = max(f32(1) - f32(f32(max(lums) - min(lums)) / f32(0.4)), f32(0))
    seed_all = [tuple(col) for s in seeds for col in pal.get(ids[s], [])]
    vivid = [col for col in seed_all if hsv(col)[2] > f32(0.25) and hsv(col)[1] > f32(0.35)]
    order = sorted(range(C), key=lambda p: -base[p])

    def closeness(i):
        p = pal.get(ids[i])
        if not p or not seed_all:
            return f32(0)
        return f32(1 - sum(min(redmean(col, s) for s in seed_all) for col in p) / len(p))

    def pal_match(i):
        p = pal.get(ids[i])
        if not p:
            return f32(0)
        best = 0.0
        for col in p:
            h, s_, v = hsv(col)
            if v >= f32(0.2) and s_ >= f32(0.3):
                for sv in vivid:
                    best = max(best, 1 - 1.6 * redmean(col, sv))
        return f32(best)

    keep = params["keep"]
    if keep == "close":
        pool = [p for p in order[:48] if base[p] > 0]
        zstyle = zscores([style_raw(cand[p]) for p in pool])
        zsat = zscores([-abs(f32(sat(pal, ids[cand[p]]) - mean_sat)) for p in pool])
        zlum = zscores([-abs(f32(lum(pal, ids[cand[p]]) - mean_lum)) for p in pool])
        zpal = zscores([pal_match(cand[p]) for p in pool]) if vivid else np.zeros(len(pool), np.float32)
        sw = f32(0.35) if scored else f32(0)
        score = []
        for k, p in enumerate(pool):
            s = base[p]
            s = f32(s + f32(sw * zstyle[k]))
            s = f32(s + f32(f32(0.35) * zsat[k]))
            s = f32(s + f32(f32(f32(0.45) * sat_w) * zpal[k]))
            s = f32(s + f32(f32(f32(0.45) * lum_w) * zlum[k]))
            score.append(s)
    else:
        skip = min(C // 4, 48)
        end = min(max(3 * params["limit"] + skip, C // 5), C)
        pool = order[skip:end]
        if keep == "colors":
            aspect = zscores([closeness(cand[p]) for p in pool])
        elif keep == "light":
            a = zscores([-abs(f32(lum(pal, ids[cand[p]]) - mean_lum)) for p in pool])
            b = zscores([-abs(f32(sat(pal, ids[cand[p]]) - mean_sat)) for p in pool])
            aspect = [f32(a[k] + f32(f32(0.5) * b[k])) for k in range(len(pool))]
        else:
            aspect = zscores([style_raw(cand[p]) for p in pool])
        zfar = zscores([-base[p] for p in pool])
        score = [f32(aspect[k] + f32(f32(0.2) * zfar[k])) for k in range(len(pool))]
    remaining = list(range(len(pool)))
    picked = []
    while len(picked) < params["limit"] and remaining:
        best, best_v = None, None
        for k in remaining:
            ms = f32(0)
            for q in picked:
                ms = max(ms, dotf(vecs[cand[pool[k]]][1], vecs[cand[pool[q]]][1]))
            pen = f32((f32(6) if ms > f32(0.94) else f32(0)) + f32(f32(2) * max(f32(ms - f32(0.8)), f32(0))))
            val = f32(score[k] - pen)
            if best is None or val >= best_v:
                best, best_v = k, val
        remaining.remove(best)
        picked.append(best)
    pvals = [float(closeness(cand[p])) for p in range(C) if ids[cand[p]] in pal]
    cnt = max(1, len(pvals))
    pmean = sum(pvals) / cnt
    pstd = math.sqrt(sum((x - pmean) ** 2 for x in pvals) / cnt)

    def pick(i):
        near, best = None, None
        for s in seeds:
            d = dotf(vecs[s][1], vecs[i][1])
            if best is None or d >= best:
                near, best = ids[s], d
        fits = [(w, wz[w][i]) for w, _ in scored if wz[w][i] > 1.0]
        fits = sorted(fits, key=lambda t: -t[1])[:3]
        return {"id": ids[i], "near": near, "look": float(dotf(vecs[i][1], c)),
                "words": [words[w][0] for w, _ in fits],
                "palette_match": bool(ids[i] in pal and float(closeness(i)) > pmean + 0.75 * pstd)}

    items = [pick(cand[pool[k]]) for k in picked]
    surprise = []
    if keep == "close":
        taken = {cand[pool[k]] for k in picked}
        seed_f = set()
        for s in seeds:
            seed_f |= set(folders.get(ids[s], []))
        q = []
        for p in range(C):
            i = cand[p]
            fs = set(folders.get(ids[i], []))
            if i in taken or not base[p] > f32(1.2) or not fs or fs & seed_f:
                continue
            q.append((p, f32(base[p] + f32(f32(0.15) * style_raw(i)))))
        q = sorted(q, key=lambda t: -t[1])[:2]
        surprise = [pick(cand[p]) for p, _ in q]
    colours = [(col, True) for col in seed_all]
    for k in picked[:8]:
        colours += [(tuple(col), False) for col in pal.get(ids[cand[pool[k]]], [])]
    palette = []
    if colours:
        sums = [sum(col) for col, _ in colours]
        dark = min(range(len(colours)), key=lambda t: (sums[t], t))
        light = max(range(len(colours)), key=lambda t: (sums[t], t))
        buckets = {b: ([], []) for b in range(8)}
        for t, (col, is_seed) in enumerate(colours):
            h, s_, v = hsv(col)
            if v > f32(0.3) and s_ > f32(0.35):
                b = round_half_away(float(f32(h * f32(8)))) % 8
                buckets[b][0].append(t)
                if is_seed:
                    buckets[b][1].append(t)
        border = sorted(range(8), key=lambda b: (0 if buckets[b][1] else 1, -len(buckets[b][0]), b))
        accents = []
        for b in border:
            if len(accents) >= 3:
                break
            al, se = buckets[b]
            if not al:
                continue
            frm = se or al
            rep = frm[0]
            for t in frm:
                if hsv(colours[t][0])[1] >= hsv(colours[rep][0])[1]:
                    rep = t
            col = colours[rep][0]
            if all(redmean(col, a) >= 0.12 for a in accents):
                accents.append(col)
        hx = lambda col: "#" + "".join(f"{x:02x}" for x in col)
        palette = [{"hex": hx(colours[dark][0]), "role": "background"}]
        palette += [{"hex": hx(a), "role": "accent"} for a in accents]
        palette.append({"hex": hx(colours[light][0]), "role": "light"})
    style = [{"word": words[w][0], "weight": round_half_away(float(f32(sc * f32(100)))) / 100} for w, sc in scored]
    return {"seeds": [ids[s] for s in seeds], "style": style, "palette": palette, "items": items,
            "surprise": surprise}


def run_case(case):
    vectors = [(int(i), [float(x) for x in v]) for i, v in case["vectors"]]
    pal = {int(k): [tuple(c) for c in v] for k, v in case["palettes"].items()}
    folders = {int(k): list(v) for k, v in case["folders"].items()}
    words = [(w, v) for w, v in case["words"]]
    vecs32 = [(i, np.asarray(v, np.float32).astype(np.float64)) for i, v in vectors]
    hubs = hub_scores(vecs32, folders)
    wz = word_zscores(words, vecs32)
    lib = {"vectors": vecs32, "palettes": pal, "folders": folders, "words": words, "hubs": hubs, "word_z": wz}
    p = dict(case["params"])
    p["exclude"] = set(p["exclude"])
    p["drop_words"] = set(p["drop_words"])
    p["only"] = None if p.get("only") is None else set(p["only"])
    out = select(lib, p)
    out["hubs"] = {str(k): v for k, v in hubs.items()}
    return out


# --- generated cases -------------------------------------------------------------
def make_cases(count, seed=20261218):
    rng = np.random.default_rng(seed)
    dim = 32
    words = [f"w{i}" for i in range(80)]
    cases = []
    sizes = [8, 9, 12, 20, 40, 75, 150, 400, 1200, 3000]
    for c in range(count):
        n = sizes[c % len(sizes)] if c < 40 else int(rng.integers(8, 3001))
        centres = rng.normal(size=(int(rng.integers(2, 9)), dim))
        which = rng.integers(0, len(centres), size=n)
        v = centres[which] + rng.normal(scale=rng.uniform(0.15, 0.6), size=(n, dim))
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        v = v.astype(np.float32)
        ids = rng.permutation(np.arange(1, 4 * n + 1))[:n].tolist()
        wv = rng.normal(size=(80, dim))
        wv /= np.linalg.norm(wv, axis=1, keepdims=True)
        palettes = {}
        folders = {}
        for i in range(n):
            if rng.random() < 0.85:
                k = int(rng.integers(1, 6))
                base = rng.integers(0, 256, size=3)
                cols = [np.clip(base + rng.integers(-60, 61, size=3), 0, 255).tolist() for _ in range(k)]
                palettes[str(ids[i])] = cols
            if rng.random() < 0.6:
                folders[str(ids[i])] = sorted(set(rng.integers(1, 7, size=int(rng.integers(1, 3))).tolist()))
        nseeds = int(rng.integers(1, 6))
        seeds = [ids[int(j)] for j in rng.integers(0, n, size=nseeds)]
        if rng.random() < 0.3:
            seeds.append(seeds[0])  # a repeat
        if rng.random() < 0.2:
            seeds.insert(1, 999999999)  # not indexed
        exclude = [ids[int(j)] for j in rng.integers(0, n, size=int(rng.integers(0, 4)))]
        drop = [words[int(j)] for j in rng.integers(0, 80, size=int(rng.integers(0, 4)))]
        cases.append({
            "vectors": [[ids[i], v[i].tolist()] for i in range(n)],
            "palettes": palettes,
            "folders": folders,
            "words": [[words[i], wv[i].astype(np.float32).tolist()] for i in range(80)],
            "params": {"seeds": seeds, "exclude": exclude, "only": None, "drop_words": drop,
                       "limit": [6, 16, 30][c % 3], "keep": ["close", "colors", "light", "style"][(c // 3) % 4]},
        })
    return cases


def main():
    mode = sys.argv[1]
    if mode == "cases":
        with open(sys.argv[2], "w") as f:
            json.dump(make_cases(int(sys.argv[3])), f)
    elif mode == "select":
        with open(sys.argv[2]) as f:
            for case in json.load(f):
                print(json.dumps(run_case(case)))
    elif mode == "key":
        with open(sys.argv[2]) as f:
            lib = json.load(f)
        print(index_key([(int(i), np.asarray(v, np.float32).tolist()) for i, v in lib]))


if __name__ == "__main__":
    main()
