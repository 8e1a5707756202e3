#!/usr/bin/env bash
# The model-file tools as processes: the weights packer on torch.save
# checkpoints (a small one with every kind of tensor, and the full-size random
# model), the vision check on the packed file and on the checkpoint, the embed
# check, the query ranker on a vault made by the demo builder, and the builder's
# visual index. Scores are compared with a PyTorch reference forward pass.
# The checkpoints are made once per build under <build>/clip-models/checkpoint.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
PYTHONDONTWRITEBYTECODE=1 OPENBLAS_NUM_THREADS=1 exec /usr/bin/python3 - "$BUILD" "$SRC" <<'PY'
import fcntl, hashlib, json, math, os, re, shutil, sqlite3, struct, subprocess, sys, tempfile
import numpy as np
import torch

build, src = sys.argv[1], sys.argv[2]
ref = f"{src}/tests/ref"
tmp = tempfile.mkdtemp(prefix="corvane-models-")
failures = []

def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)

def run(tool, *args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([f"{build}/{tool}", *args], capture_output=True, text=True, env=e, timeout=900)

# --- fixtures, once per build ----------------------------------------------------------
cache = f"{build}/clip-models/checkpoint"
os.makedirs(os.path.dirname(cache), exist_ok=True)
stamp_text = hashlib.sha256(open(f"{ref}/make_clip.py", "rb").read()
                            + open(f"{ref}/make_checkpoint.py", "rb").read()).hexdigest()
with open(f"{cache}.lock", "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    stamp = f"{cache}.stamp"
    if not os.path.exists(stamp) or open(stamp).read() != stamp_text:
        shutil.rmtree(cache, ignore_errors=True)
        for kind in ("edge", "full"):
            subprocess.run(["/usr/bin/python3", f"{ref}/make_checkpoint.py", kind, cache], check=True)
        with open(stamp, "w") as f:
            f.write(stamp_text)

def read_safetensors(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    return n, header, {k: data[8 + n + v["data_offsets"][0]:8 + n + v["data_offsets"][1]] for k, v in header.items()}

# --- weights_packer: the small checkpoint ------------------------------------------------
edge = f"{cache}/edge.bin"
out = f"{tmp}/edge.safetensors"
r = run("weights_packer", edge, out)
state = torch.load(edge)
f32 = [k for k, t in state.items() if t.dtype == torch.float32]
check(r.returncode == 0, f"packer status {r.returncode}: {r.stderr}")
lines = r.stdout.split("\n")
check(lines[:2] == [f"{len(state)} tenseurs lus", f"{len(f32)} tenseurs convertis en f16 → {out}"], f"packer {r.stdout!r}")
check(re.fullmatch(r"0 Mo → 0 Mo", lines[2]) is not None and lines[3:] == [""], f"sizes line {r.stdout!r}")
n, header, blobs = read_safetensors(out)
check(n % 8 == 0 and "__metadata__" not in header, "header length and metadata")
check(sorted(header) == sorted(state), f"names {sorted(header)}")
names = {torch.float32: "F32", torch.float16: "F16", torch.int64: "I64"}
for name, t in state.items():
    want = t.half() if t.dtype == torch.float32 else t
    h = header.get(name, {})
    check(h.get("dtype") == names[want.dtype] and h.get("shape") == list(t.shape), f"{name}: {h}")
    check(blobs.get(name) == want.contiguous().numpy().tobytes(), f"{name}: bytes differ from torch's")

# Failures: not a checkpoint, a missing output folder, too few arguments.
with open(f"{tmp}/plain.bin", "w") as f:
    f.write("not a checkpoint")
r = run("weights_packer", f"{tmp}/plain.bin", f"{tmp}/x.safetensors")
check(r.returncode == 101 and r.stdout == "" and r.stderr.startswith("lecture des poids PyTorch: "),
      f"not a checkpoint: {r.returncode} {r.stdout!r} {r.stderr!r}")
check(not os.path.exists(f"{tmp}/x.safetensors"), "nothing written after a failed read")
r = run("weights_packer", edge, f"{tmp}/nowhere/x.safetensors")
check(r.returncode == 101 and r.stdout == f"{len(state)} tenseurs lus\n" and r.stderr.startswith("écriture safetensors: "),
      f"missing folder: {r.returncode} {r.stdout!r} {r.stderr!r}")
r = run("weights_packer", edge)
check(r.returncode == 2 and r.stderr == "usage: weights-packer <pytorch_model.bin> <out.safetensors>\n", "packer usage")

# --- the full model: packed into the application's layout ------------------------------
app = f"{tmp}/app"
os.makedirs(f"{app}/models")
r = run("weights_packer", f"{cache}/pytorch_model.bin", f"{app}/models/clip-vit-b32-f16.safetensors")
check(r.returncode == 0, f"full pack: {r.stderr}")
full_names = len(read_safetensors(f"{app}/models/clip-vit-b32-f16.safetensors")[1])
check(r.stdout.startswith(f"{full_names} tenseurs lus\n{full_names - 2} tenseurs convertis"), f"full pack {r.stdout!r}")
check(re.search(r"\n(\d+) Mo → (\d+) Mo\n$", r.stdout) is not None, "full sizes line")
sizes = re.search(r"(\d+) Mo → (\d+) Mo", r.stdout)
check(sizes and abs(int(sizes.group(1)) / int(sizes.group(2)) - 2) < 0.05, f"half the size {r.stdout!r}")
shutil.copy(f"{cache}/tokenizer.json", f"{app}/models/clip-tokenizer.json")
vit = f"{tmp}/vit"  # the vision check's own layout, packed file
vitbin = f"{tmp}/vitbin"  # the same with only the checkpoint
for d in (vit, vitbin):
    os.makedirs(d)
    os.symlink(f"{cache}/tokenizer.json", f"{d}/tokenizer.json")
os.symlink(f"{app}/models/clip-vit-b32-f16.safetensors", f"{vit}/clip-vit-b32-f16.safetensors")
os.symlink(f"{cache}/pytorch_model.bin", f"{vitbin}/pytorch_model.bin")

# Three thumbnails of 224 × 224 (no scaling), and the pixels libvips decodes from them.
thumbs = f"{tmp}/thumbs"
os.makedirs(thumbs)
rng = np.random.default_rng(5)
yy, xx = np.mgrid[0:224, 0:224]
pictures = {
    "aaaa": np.stack([xx, yy, 255 - xx], -1),
    "bbbb": np.stack([np.full_like(xx, 30), (xx // 28 % 2) * 200, yy], -1),
    "cccc": rng.integers(0, 256, (224, 224, 3)),
}
cases = {"texts": ["a dark user interface mockup", "a logo on a plain background", "a photo of a street at sunset",
                   "a colourful gradient background", "a poster with a rocket", "a dashboard with charts and numbers"],
         "pixels": []}
for h, a in pictures.items():
    a.astype(np.uint8).tofile(f"{tmp}/{h}.raw")
    subprocess.run(["vips", "rawload", f"{tmp}/{h}.raw", f"{thumbs}/{h}_grid.jpg", "224", "224", "3"], check=True)
    subprocess.run(["vips", "rawsave", f"{thumbs}/{h}_grid.jpg", f"{tmp}/{h}.dec"], check=True)
    px = np.fromfile(f"{tmp}/{h}.dec", dtype=np.uint8).reshape(224, 224, 3).transpose(2, 0, 1).astype(np.float32)
    (px * np.float32(2 / 255) - np.float32(1)).astype("<f4").tofile(f"{tmp}/{h}.px")
    cases["pixels"].append(f"{tmp}/{h}.px")
with open(f"{tmp}/cases.json", "w") as f:
    json.dump(cases, f)
# The expected vectors: PyTorch's own reading of the checkpoint, its own forward pass.
refv = json.loads(subprocess.run(["/usr/bin/python3", f"{ref}/clip_torch_ref.py", vitbin, f"{tmp}/cases.json"], check=True,
                                 capture_output=True, text=True, timeout=900).stdout)
text_ref = dict(zip(cases["texts"], (np.array(v) for v in refv["texts"])))
image_ref = dict(zip(pictures, (np.array(v) for v in refv["pixels"])))

def prompt_lists(stdout):
    """{prompt: [(score, hash)...]} from the prompt sections of a report."""
    out, cur = {}, None
    for line in stdout.split("\n"):
        m = re.fullmatch(r"« (.*) »  \(encodée en \S+\)", line)
        if m:
            cur = out.setdefault(m.group(1), [])
        elif cur is not None and (m := re.fullmatch(r"   (-?\d+\.\d{3})  (\S+)", line)):
            cur.append((float(m.group(1)), m.group(2)))
    return out

def check_scores(stdout, prompts, hashes, what):
    lists = prompt_lists(stdout)
    check(list(lists) == prompts, f"{what}: prompts {list(lists)}")
    for p in prompts:
        want = sorted(((float(text_ref[p] @ image_ref[h]), h) for h in hashes), key=lambda x: -x[0])[:3]
        got = lists.get(p, [])
        check([h for _, h in got] == [h for _, h in want] or
              all(abs(a[0] - b[0]) < 2e-4 for a, b in zip(got, want)), f"{what} {p}: order {got} vs {want}")
        for (gs, gh), (ws, wh) in zip(got, want):
            check(abs(gs - float(text_ref[p] @ image_ref[gh])) <= 5e-4 + 1e-4, f"{what} {p} {gh}: {gs} vs {ws}")

VISION_PROMPTS = cases["texts"][:3]
no_times = lambda s: re.sub(r"en [0-9.]+(ns|µs|ms|s)", "en T", re.sub(r" : [0-9.]+(ns|µs|ms|s)\n", " : T\n", s))

# --- vision_check ----------------------------------------------------------------
r = run("vision_check", vit, thumbs, "aaaa", "dddd", "bbbb", "cccc")
check(r.returncode == 0, f"vision status {r.returncode}: {r.stderr}")
check(r.stderr.startswith("[vit] device = Cpu\n[vit] poids f16 safetensors\n"), f"vision stderr {r.stderr!r}")
check(f"  ignoré : {thumbs}/dddd_grid.jpg : " in r.stderr, f"missing thumbnail {r.stderr!r}")
check(re.match(r"modèle chargé en \S+\n  image aaaa : \S+\n  image bbbb : \S+\n  image cccc : \S+\n", r.stdout),
      f"vision stdout {r.stdout!r}")
check_scores(r.stdout, VISION_PROMPTS, list(pictures), "vision_check")
packed_report = no_times(r.stdout)
env_cpu = {"CORVANE_CLIP_CPU": ""}
r = run("vision_check", vitbin, thumbs, "aaaa", "dddd", "bbbb", "cccc", env=env_cpu)
check(r.returncode == 0 and "safetensors" not in r.stderr and r.stderr.startswith("[vit] device = Cpu\n"),
      f"checkpoint source: {r.returncode} {r.stderr!r}")
check(no_times(r.stdout) == packed_report, f"checkpoint scores differ:\n{r.stdout}\n{packed_report}")
r = run("vision_check", app, thumbs, "aaaa")
check(r.returncode == 1 and re.search(r'\nError: "poids : .*pytorch_model\.bin.*"\n$', r.stderr) is not None and
      "modèle chargé" not in r.stdout, f"application layout: {r.returncode} {r.stderr!r}")
# Damaged weights of either kind end in the weights error, never a crash.
for name, content in (("pytorch_model.bin", b"PK\x03\x04 not really a zip"),
                      ("clip-vit-b32-f16.safetensors", struct.pack("<Q", 1 << 40) + b"{}"),
                      ("clip-vit-b32-f16.safetensors", open(f"{vit}/clip-vit-b32-f16.safetensors", "rb").read(4096))):
    bad = f"{tmp}/bad"
    shutil.rmtree(bad, ignore_errors=True)
    os.makedirs(bad)
    with open(f"{bad}/{name}", "wb") as f:
        f.write(content)
    r = run("vision_check", bad, thumbs, "aaaa")
    check(r.returncode == 1 and re.search(r'\nError: "poids : [^\n]+"\n$', r.stderr) is not None,
          f"damaged {name}: {r.returncode} {r.stderr!r}")
r = run("vision_check", vit, thumbs)
check(r.returncode == 0 and re.fullmatch(r"modèle chargé en \S+\n" + "".join(
    f"\n« {re.escape(p)} »  \\(encodée en \\S+\\)\n" for p in VISION_PROMPTS), r.stdout) is not None,
      f"no hash: {r.stdout!r}")
r = run("vision_check", vit)
check(r.returncode == 2 and r.stderr == "usage: vision-check <model-dir> <thumbs-dir> [hash...]\n", "vision usage")

# --- embed_check ------------------------------------------------------------------
r = run("embed_check", app, thumbs, "aaaa", "bbbb", "cccc")
check(r.returncode == 0 and r.stderr == "", f"embed status {r.returncode}: {r.stderr}")
check(re.search(r"\n3 images encodées en \S+ \(\S+ par image\)\n", r.stdout) is not None, f"embed summary {r.stdout!r}")
EMBED_PROMPTS = [cases["texts"][i] for i in (0, 3, 1, 2, 4, 5)]
check_scores(r.stdout, EMBED_PROMPTS, list(pictures), "embed_check")
notok = f"{tmp}/notok"
os.makedirs(f"{notok}/models")
os.symlink(f"{app}/models/clip-vit-b32-f16.safetensors", f"{notok}/models/clip-vit-b32-f16.safetensors")
r = run("embed_check", notok, thumbs, "aaaa")
check(r.returncode == 1 and r.stderr == "chargement impossible : Visual search model is not installed\n" and r.stdout == "",
      f"no tokenizer: {r.returncode} {r.stderr!r}")
r = run("embed_check", app, thumbs, "nope1", "nope2")
m = re.search(r"\n0 images encodées en (\S+) \((\S+) par image\)\n", r.stdout)
check(r.returncode == 0 and m is not None and m.group(1) == m.group(2), f"nothing encoded: {r.stdout!r}")
check(r.stderr.startswith("  nope1 : image: ") and "\n  nope2 : image: " in r.stderr, f"embed skips {r.stderr!r}")
check(all(v == [] for v in prompt_lists(r.stdout).values()) and len(prompt_lists(r.stdout)) == 6, "bare headings")
shutil.copy(f"{thumbs}/aaaa_grid.jpg", f"{thumbs}/eeee_grid.jpg")
for order in (["eeee", "aaaa"], ["aaaa", "eeee"]):
    lists = prompt_lists(run("embed_check", app, thumbs, *order).stdout)
    check(len(lists) == 6 and all([h for _, h in v] == order for v in lists.values()), f"equal scores {order}: {lists}")
r = run("embed_check", app, thumbs)
check(r.returncode == 2 and r.stderr == "usage: embed-check <model-parent-dir> <thumbs-dir> <hash>...\n", "embed usage")

# --- the builder's visual index and the query ranker --------------------------------
assets = f"{tmp}/assets"
os.makedirs(assets)
titles = ["Rue au coucher du soleil", "Logo sur fond uni", "Interface sombre", "Affiche de fusée", "é" * 43]
for i, title in enumerate(titles):
    a = rng.integers(0, 256, (60 + 10 * i, 90, 3)).astype(np.uint8)
    a.tofile(f"{tmp}/p{i}.raw")
    subprocess.run(["vips", "rawload", f"{tmp}/p{i}.raw", f"{assets}/p{i}.png", "90", str(60 + 10 * i), "3"], check=True)
shutil.copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", assets)
shutil.copy(f"{assets}/p0.png", f"{tmp}/cover.png")
manifest = {"name": "M", "description": "D", "items": [{"file": f"p{i}.png", "title": t} for i, t in enumerate(titles)]}
mixed = {"name": "X", "description": "D", "items": [{"file": "p0.png"}, {"file": "DejaVuSans.ttf"}],
         "articles": [{"url": "https://example.test/a", "title": "T", "description": "d", "site_name": "S",
                       "content": "Body", "cover": "../cover.png"}]}
for name, doc in (("manifest", manifest), ("mixed", mixed)):
    with open(f"{tmp}/{name}.json", "w") as f:
        json.dump(doc, f)

def vectors_of(vault):
    db = sqlite3.connect(f"{vault}/catalog.db")
    rows = db.execute("SELECT a.kind, coalesce(a.title, a.name), v.vector, v.model FROM assets a "
                      "LEFT JOIN clip_vectors v ON v.asset_id = a.id ORDER BY a.id").fetchall()
    db.close()
    return rows

vault = f"{tmp}/vault"
r = run("showcase_builder", assets, f"{tmp}/manifest.json", vault, env={"CORVANE_DEMO_MODEL": app})
check(r.returncode == 0 and r.stdout.startswith("index visuel embarqué : 5 vecteurs\nvault de démo prêt : "),
      f"builder index: {r.returncode} {r.stdout!r} {r.stderr!r}")
rows = vectors_of(vault)
vectors = {t: np.frombuffer(v, dtype="<f4") for _, t, v, _ in rows if v is not None}
check(len(vectors) == 5 and all(len(v) == 512 and abs(float(np.linalg.norm(v)) - 1) < 1e-5 for v in vectors.values()),
      "five unit vectors")
check({m for *_, m in rows} == {"clip-vit-b32"}, "model name")
r = run("showcase_builder", assets, f"{tmp}/mixed.json", f"{tmp}/mixed", env={"CORVANE_DEMO_MODEL": app})
rows = vectors_of(f"{tmp}/mixed")
check(r.stdout.startswith("index visuel embarqué : 1 vecteurs\n") and
      [(k, v is not None) for k, _, v, _ in rows] == [(None, True), ("font", False), ("article", False)],
      f"fonts and articles get no vector: {r.stdout!r} {[(k, v is not None) for k, _, v, _ in rows]}")
r = run("showcase_builder", assets, f"{tmp}/manifest.json", f"{tmp}/vault2", env={"CORVANE_DEMO_MODEL": f"{tmp}/none"})
check(r.returncode == 0 and r.stderr.endswith(
    "CLIP non chargé (Visual search model is not installed) : pack sans index visuel\n") and "index visuel" not in r.stdout,
      f"builder without a model: {r.returncode} {r.stderr!r}")

queries = ["a photo of a street at sunset", "a poster with a rocket"]
r = run("query_ranker", app, vault, *queries, env={"CORVANE_FIND": "RUE AU"})
check(r.returncode == 0, f"ranker status {r.returncode}: {r.stderr}")
check(r.stdout.startswith("5 images encodées en "), f"ranker encoding line {r.stdout[:80]!r}")
sections = r.stdout.split("═══ « ")[1:]
check(len(sections) == 2, f"sections {len(sections)}")
for q, sec in zip(queries, sections):
    # The builder's vectors are clip::Clip's: the ranker's scores follow from them.
    s = np.array([np.float32(np.dot(np.array(text_ref[q], dtype=np.float32), v)) for v in vectors.values()],
                 dtype=np.float32)
    labels = [t[:42] for t in vectors]
    order = sorted(range(5), key=lambda i: -s[i])
    mean = np.float32(s.sum() / np.float32(5))
    sigma = np.float32(math.sqrt(np.float32(((s - mean) ** 2).sum() / np.float32(5))))
    pct = lambda f: s[order[int(np.float32(4) * np.float32(f))]]
    want = (f"{q} »\n  max {s[order[0]]:.3f}  moy {mean:.3f}  σ {sigma:.3f}  |  p99 {pct(0.01):.3f}  "
            f"p95 {pct(0.05):.3f}  p50 {pct(0.5):.3f}\n")
    check(sec.startswith(want), f"statistics of {q!r}:\n{sec}\nwant:\n{want}")
    groups = "".join(f"  moy+{k:.1f}σ={mean + sigma * np.float32(k):.3f} → {int((s >= mean + sigma * np.float32(k)).sum()):3}   "
                     for k in (1.5, 2.0, 2.5, 3.0, 3.5))
    check(groups + "\n" in sec, f"count groups of {q!r}:\n{sec}\nwant:\n{groups}")
    cut = mean + sigma * np.float32(2.3)
    check(f"  RÈGLE moy+2.3σ = {cut:.3f} → {int((s >= cut).sum())} résultats\n" in sec, f"rule of {q!r}")
    rank = order.index(0) + 1
    check(f"  RANG {rank:3}/5  {s[0]:.3f}  z=" in sec and sec.count("  RANG ") == 1, f"find line of {q!r}:\n{sec}")
    best = sec.split("  --- 12 premiers ---\n")[1].rstrip("\n").split("\n")
    check([l.split("  ")[-1] for l in best] == [labels[i] for i in order], f"best list of {q!r}: {best}")
check(("  " + "é" * 42 + "\n") in r.stdout and "é" * 43 not in r.stdout, "label cut to 42 characters")
r = run("query_ranker", app, vault, queries[0], env={"CORVANE_FIND": ""})
check(r.stdout.count("  RANG ") == 5, f"empty find matches all: {r.stdout!r}")
r = run("query_ranker", app, vault, queries[0], env={"CORVANE_FIND": "ÉÉÉ"})
check(r.stdout.count("  RANG ") == 1 and re.search(r"  RANG +\d/5  .*  " + "é" * 42 + "\n", r.stdout) is not None,
      f"find in other case beyond ASCII: {r.stdout!r}")

one = f"{tmp}/one"
with open(f"{tmp}/one.json", "w") as f:
    json.dump({"name": "O", "description": "", "items": [{"file": "p1.png"}]}, f)
run("showcase_builder", assets, f"{tmp}/one.json", one)
r = run("query_ranker", app, one, queries[0])
check(r.returncode == 0 and " σ 0.000 " in r.stdout and "z= NaN  p1.png\n" in r.stdout and r.stdout.count(" →   1   ") == 5,
      f"one item: {r.stdout!r}")
shutil.rmtree(f"{one}/thumbs")
os.makedirs(f"{one}/thumbs")
r = run("query_ranker", app, one, *queries)
check(r.returncode == 0 and re.fullmatch(r"0 images encodées en \S+\n\n" + "".join(
    f"═══ « {re.escape(q)} »\n  aucune image encodée\n\n" for q in queries), r.stdout) is not None,
      f"nothing encoded: {r.stdout!r}")
r = run("query_ranker", app, app, queries[0])
check(r.returncode == 101 and r.stderr.startswith("catalogue: ") and r.stdout == "", f"application layout: {r.stderr!r}")
r = run("query_ranker", f"{tmp}/none", vault)
check(r.returncode == 2 and r.stderr == 'usage: query-ranker <model-parent-dir> <vault> "query"...\n', "ranker usage")
r = run("query_ranker", f"{tmp}/none", vault, "q")
check(r.returncode == 101 and r.stderr == "modèle: Visual search model is not installed\n", f"ranker model {r.stderr!r}")

shutil.rmtree(tmp)
if failures:
    sys.exit(f"{len(failures)} failure(s)")
print("model tools: ok")
PY
