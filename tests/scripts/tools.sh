#!/usr/bin/env bash
# The developer tools as processes: the demo vault builder on assets made here
# (every kind of entry, a second run, missing outside programs, a table of bad
# manifests), the font specimen probe and the export codec probe.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 - "$BUILD" <<'PY'
import json, os, shutil, sqlite3, subprocess, sys, tempfile

build = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="corvane-tools-")
failures = []
DEJAVU = "/usr/share/fonts/truetype/dejavu"

def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)

def run(tool, *args, env=None, cwd=None):
    return subprocess.run([f"{build}/{tool}", *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=600)

def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)

# --- assets --------------------------------------------------------------------
assets = f"{tmp}/assets"
os.makedirs(assets)
sh("vips", "black", f"{assets}/pic.png", "40", "30", "--bands", "3")
sh("vips", "black", f"{assets}/photo.jpg", "60", "30", "--bands", "3")
sh("/usr/bin/convert", "-size", "20x10", "xc:red", "xc:blue", "-loop", "0", f"{assets}/anim.gif")
sh("/usr/bin/convert", "-size", "20x10", "xc:green", f"{assets}/still.gif")
sh("/usr/bin/convert", "-size", "20x10", "xc:red", f"{tmp}/f1.png")
sh("/usr/bin/convert", "-size", "20x10", "xc:blue", f"{tmp}/f2.png")
sh("img2webp", "-loop", "0", f"{tmp}/f1.png", f"{tmp}/f2.png", "-o", f"{assets}/anim.webp")
with open(f"{assets}/drawing.svg", "w") as f:
    f.write('<svg xmlns="http://www.w3.org/2000/svg" width="80" height="40"><rect width="80" height="40" fill="#c33"/></svg>')
def minimal_pdf():
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"]
    stream = b"0 0 1 rg 10 10 180 80 re f"
    objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    out, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
with open(f"{assets}/doc.pdf", "wb") as f:
    f.write(minimal_pdf())
shutil.copy(f"{DEJAVU}/DejaVuSans.ttf", assets)
sh("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x90:rate=10", f"{assets}/clip.mp4")
sh("vips", "black", f"{tmp}/cover.png", "50", "40", "--bands", "3")
os.rename(f"{tmp}/cover.png", f"{assets}/cover")  # a PNG without an extension
with open(f"{assets}/font.woff2", "w") as f:
    f.write("not a font")

manifest = {
    "name": "  N \u00a0", "description": "D", "extra": 1,
    "collections": [{"name": "Refs", "icon": "star"}, ["Clips"]],
    "items": [
        {"file": "pic.png", "title": "A picture", "tags": ["red", "flat"], "collections": ["Refs", "Unknown"],
         "pinned": True, "rating": 4, "days_ago": 1.5},
        {"file": "photo.jpg", "chapters": [[12.5, "Intro"]]},
        {"file": "anim.gif"}, {"file": "still.gif"}, {"file": "anim.webp"}, {"file": "drawing.svg"}, {"file": "doc.pdf"},
        {"file": "DejaVuSans.ttf", "tags": ["type"], "collections": ["Refs"]},
        {"file": "clip.mp4", "collections": ["Clips"], "chapters": [{"t": 1, "label": "Start"}]},
        {"file": "font.woff2"}, {"file": "missing.png"},
        {"file": "pic.png", "tags": ["again"]},
    ],
    "articles": [{"url": "https://example.test/a", "title": "T", "description": "d", "site_name": "Site",
                  "content": "Body", "cover": "cover", "tags": ["read"], "collections": ["Clips"]}],
}
with open(f"{tmp}/manifest.json", "w") as f:
    json.dump(manifest, f)

# --- the builder -----------------------------------------------------------------
out = f"{tmp}/vault"
r = run("showcase_builder", assets, f"{tmp}/manifest.json", out, "ignored")
check(r.returncode == 0, f"builder status {r.returncode}: {r.stderr}")
check(r.stdout == f"vault de démo prêt : 11 items dans {out}\n", f"builder stdout {r.stdout!r}")
check(r.stderr == "  ignoré (illisible) : font.woff2\n  ignoré (introuvable) : missing.png\n", f"skip lines {r.stderr!r}")
with open(f"{out}/vault.json") as f:
    check(f.read() == '{\n  "demo": true,\n  "description": "D",\n  "name": "N"\n}', "vault.json")
check(sorted(os.listdir(out)) == ["catalog.db", "favicons", "originals", "thumbs", "vault.json"], f"{os.listdir(out)}")

db = sqlite3.connect(f"{out}/catalog.db")
rows = {r[0]: r[1:] for r in db.execute(
    "SELECT name, kind, format, width, height, round(ratio, 4), animated, rating, title, duration IS NOT NULL, path "
    "FROM assets")}
want_kinds = {"pic.png": None, "photo.jpg": None, "anim.gif": None, "still.gif": None, "anim.webp": None,
              "drawing.svg": None, "doc.pdf": None, "DejaVu Sans Book.ttf": "font", "clip.mp4": "video",
              "https://example.test/a": "article"}
check({k: v[0] for k, v in rows.items()} == want_kinds, f"kinds {rows}")
check(rows["pic.png"][2:5] == (40, 30, 1.3333), f"picture size {rows['pic.png']}")
check(rows["DejaVu Sans Book.ttf"][2:5] == (1200, 900, 1.3333), "font card size")
check(rows["clip.mp4"][2:4] == (160, 90) and rows["clip.mp4"][8] == 1, f"video {rows['clip.mp4']}")
check(rows["https://example.test/a"][9].endswith(".webp"), f"article original {rows['https://example.test/a']}")
check(rows["https://example.test/a"][2:4] == (1200, 900), "an extensionless cover's size is not read")
check(rows["pic.png"][6:8] == (4, "A picture"), f"rating and title {rows['pic.png']}")
animated = sorted(n for n, v in rows.items() if v[5] == 1)
check(animated == ["anim.gif", "anim.webp"], f"animated {animated}")
created = db.execute("SELECT strftime('%s','now') - created_at FROM assets WHERE name = 'pic.png'").fetchone()[0]
check(129600 <= created <= 129600 + 60, f"days_ago 1.5 dates the item {created} s back")
font = db.execute("SELECT family, style, postscript, glyphs FROM fonts").fetchall()
check(font == [("DejaVu Sans", "Book", "DejaVuSans", 6253)], f"fonts row {font}")
tags = sorted(db.execute("SELECT a.name, t.name FROM asset_tags x JOIN assets a ON a.id = x.asset_id "
                          "JOIN tags t ON t.id = x.tag_id"))
check(tags == [("DejaVu Sans Book.ttf", "type"), ("https://example.test/a", "read"), ("pic.png", "again"),
               ("pic.png", "flat"), ("pic.png", "red")], f"tags {tags}")
links = sorted(db.execute("SELECT a.name, f.name, x.pinned FROM asset_folders x JOIN assets a ON a.id = x.asset_id "
                           "JOIN folders f ON f.id = x.folder_id"))
check(links == [("DejaVu Sans Book.ttf", "Refs", 0), ("clip.mp4", "Clips", 0), ("https://example.test/a", "Clips", 0),
                ("pic.png", "Refs", 1)], f"links {links}")
markers = sorted(db.execute("SELECT a.name, m.t, m.label FROM markers m JOIN assets a ON a.id = m.asset_id"))
check(markers == [("clip.mp4", 1.0, "Start"), ("photo.jpg", 12.5, "Intro")], f"markers {markers}")
check(db.execute("SELECT icon FROM folders WHERE name = 'Refs'").fetchone() == ("star",), "collection icon")
db.close()
check(not os.path.exists(f"{out}/catalog.db-wal") or os.path.getsize(f"{out}/catalog.db-wal") == 0, "log folded back")

# A second run keeps the items once and makes the collections again.
r = run("showcase_builder", assets, f"{tmp}/manifest.json", out)
db = sqlite3.connect(f"{out}/catalog.db")
check(db.execute("SELECT count(*) FROM assets").fetchone()[0] == 10, "items kept once")
check(db.execute("SELECT count(*) FROM folders").fetchone()[0] == 4, "collections doubled")
db.close()

# Outside programs missing from the search path.
small = {"name": "n", "description": "d", "items": [{"file": "clip.mp4"}]}
with open(f"{tmp}/small.json", "w") as f:
    json.dump(small, f)
bare = f"{tmp}/bin-none"
os.makedirs(bare)
r = run("showcase_builder", assets, f"{tmp}/small.json", f"{tmp}/v-noff", env=dict(os.environ, PATH=bare))
check(r.returncode == 0 and r.stderr == "  ignoré (ffmpeg) : clip.mp4\n", f"no ffmpeg: {r.stderr!r}")
only = f"{tmp}/bin-ffmpeg"
os.makedirs(only)
os.symlink(shutil.which("ffmpeg"), f"{only}/ffmpeg")
r = run("showcase_builder", assets, f"{tmp}/small.json", f"{tmp}/v-noprobe", env=dict(os.environ, PATH=only))
db = sqlite3.connect(f"{tmp}/v-noprobe/catalog.db")
check(db.execute("SELECT kind, duration FROM assets").fetchall() == [(None, None)], "ffmpeg without ffprobe")
db.close()

r = run("showcase_builder", assets, f"{tmp}/small.json")
check(r.returncode == 2 and r.stderr == "usage: showcase-builder <assets-dir> <manifest.json> <out-vault>\n",
      f"usage {r.returncode} {r.stderr!r}")

# Manifests refused whole, and accepted forms.
refused = [
    ('{"description": "d"}', "missing field `name`"),
    ('{"name": "n", "description": "d", "items": [{"file": "pic.png", "rating": 4.5}]}',
     "invalid type: floating point `4.5`, expected i64"),
    ('{"name": "n", "name": "m", "description": "d"}', "duplicate field `name`"),
    ('{"name": "n", "description": "d", "articles": [{"url": "u", "title": "t", "description": "d", '
     '"site_name": "s", "cover": "cover"}]}', "missing field `content`"),
    ('{"name": "n", "description": "d"} x', "trailing characters"),
    ('{"name": "n", "description": "d", "items": [{"file": "pic.png", "chapters": [[1]]}]}',
     "invalid length 1, expected struct Chapter with 2 elements"),
    ('{"name": "n", "description": "d", "items": [{"file": "pic.png", "tags": null}]}',
     "invalid type: null, expected a sequence"),
]
for i, (text, reason) in enumerate(refused):
    path = f"{tmp}/bad{i}.json"
    with open(path, "w") as f:
        f.write(text)
    r = run("showcase_builder", assets, path, f"{tmp}/v-bad{i}")
    check(r.returncode == 101 and r.stderr.startswith("manifeste invalide: ") and reason in r.stderr
          and " at line 1 column " in r.stderr, f"{text}: {r.returncode} {r.stderr!r}")
    check(not os.path.exists(f"{tmp}/v-bad{i}"), f"nothing written for {text}")
accepted = '{"name": "n", "description": "d", "unknown": {"deep": [1]}, "items": [{"file": "pic.png", ' \
           '"chapters": [[12.5, "Intro"]], "days_ago": 1.5, "rating": null, "other": true}]}'
with open(f"{tmp}/good.json", "w") as f:
    f.write(accepted)
r = run("showcase_builder", assets, f"{tmp}/good.json", f"{tmp}/v-good")
check(r.returncode == 0 and r.stdout.startswith("vault de démo prêt : 1 items"), f"accepted: {r.stderr!r}")

# --- the specimen probe ----------------------------------------------------------------
home = f"{tmp}/home"
os.makedirs(home)
env = dict(os.environ, HOME=home)
env.pop("XDG_DATA_HOME", None)
sh("/usr/bin/python3", "-c", "import sys\nfrom fontTools.ttLib import TTFont\nf = TTFont(sys.argv[1])\n"
   "for r in f['name'].names:\n    if r.nameID == 6: r.string = '../x'\nf.save(sys.argv[2])",
   f"{DEJAVU}/DejaVuSans-Bold.ttf", f"{tmp}/evil.ttf")
with open(f"{tmp}/text.ttf", "w") as f:
    f.write("plain text")
spec = f"{tmp}/spec/deeper"
r = run("specimen_check", spec, f"{DEJAVU}/DejaVuSans.ttf", f"{tmp}/text.ttf", f"{tmp}/none.ttf",
        f"{DEJAVU}/DejaVuSans.ttf", f"{tmp}/evil.ttf", env=env)
blocks = r.stdout.split("\n\n")
check(r.returncode == 0, f"specimen status {r.returncode} {r.stderr}")
check(blocks[0].startswith(
    "DejaVuSans.ttf\n  famille      DejaVu Sans\n  style        Book  (graisse 400, largeur 5)\n"
    "  postscript   DejaVuSans\n  glyphes      6253\n"
    "  écritures    Latin, Latin extended, Cyrillic, Greek, Hebrew, Arabic\n  fondeur      DejaVu fonts team\n"
    "  version      Version 2.37\n  spécimen     " + spec + "/DejaVuSans.png en "), f"facts block {blocks[0]!r}")
check(blocks[1].startswith("text.ttf\n  ILLISIBLE : unreadable font: "), f"text file {blocks[1]!r}")
check(blocks[2] == "none.ttf\n  ILLISIBLE : No such file or directory", f"missing file {blocks[2]!r}")
check(sorted(os.listdir(spec)) == ["..-x.png", "DejaVuSans.png"], f"specimens {os.listdir(spec)}")
check(not os.path.exists(f"{tmp}/spec/x.png"), "a crafted PostScript name stays in the folder")
check(r.stdout.endswith("\n0 polices actives dans ~/.local/share/fonts\n"), f"count line {r.stdout[-80:]!r}")
fonts = f"{home}/.local/share/fonts"
os.makedirs(fonts)
for name in ("DejaVuSans.ttf", "DejaVuSansMono.ttf"):
    shutil.copy(f"{DEJAVU}/{name}", fonts)
r = run("specimen_check", spec, f"{DEJAVU}/DejaVuSans.ttf", env=env)
check(r.stdout.endswith("\n2 polices actives dans ~/.local/share/fonts\n"), f"count line {r.stdout[-80:]!r}")
r = run("specimen_check", f"{tmp}/never")
check(r.returncode == 2 and r.stderr == "usage: specimen-check <out-dir> <font>...\n" and not os.path.exists(f"{tmp}/never"),
      f"specimen usage {r.returncode} {r.stderr!r}")

# --- the codec probe ----------------------------------------------------------------------
probe = f"{tmp}/probe"
os.makedirs(probe)
sh("/usr/bin/convert", "-size", "64x48", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate", "set",
   "60%", "-depth", "8", f"{tmp}/rgba.png")
for attempt in range(2):  # a second run replaces both files
    r = run("codec_check", f"{tmp}/rgba.png", probe)
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and len(lines) == 2 and lines[0].startswith("webp  ") and lines[1].startswith("avif  "),
          f"codec run {attempt}: {r.returncode} {r.stdout!r} {r.stderr!r}")
    size = os.path.getsize(f"{probe}/probe.webp")
    check(lines[0].startswith(f"webp  {size:>8} o  "), f"webp line {lines[0]!r}")
sh("dwebp", "-pam", f"{probe}/probe.webp", "-o", f"{tmp}/back.pam")
sh("/usr/bin/convert", f"{tmp}/rgba.png", "-depth", "8", f"RGBA:{tmp}/src.rgba")
sh("/usr/bin/convert", f"{tmp}/back.pam", "-depth", "8", f"RGBA:{tmp}/back.rgba")
with open(f"{tmp}/src.rgba", "rb") as a, open(f"{tmp}/back.rgba", "rb") as b:
    check(a.read() == b.read(), "lossless WebP holds the source's pixels")
bands = subprocess.run(["vipsheader", "-f", "bands", f"{probe}/probe.avif"], capture_output=True, text=True).stdout
check(bands.strip() == "4", f"AVIF from RGBA keeps its alpha: {bands!r}")
r = run("codec_check", f"{tmp}/rgba.png", f"{tmp}/absent")
check(r.returncode == 101 and r.stderr.startswith("webp: ") and not os.path.exists(f"{tmp}/absent"),
      f"missing folder {r.returncode} {r.stderr!r}")
r = run("codec_check", f"{tmp}/text.ttf", probe)
check(r.returncode == 101 and r.stderr.startswith("source: "), f"not a picture {r.returncode} {r.stderr!r}")
r = run("codec_check", f"{tmp}/rgba.png")
check(r.returncode == 2 and r.stderr == "usage: codec-check <image> <out-dir>\n", f"codec usage {r.stderr!r}")
r = run("codec_check", f"{tmp}/text.ttf")
check(r.returncode == 101 and r.stderr.startswith("source: "), "the source is decoded before the usage check")

shutil.rmtree(tmp, ignore_errors=True)
if failures:
    sys.exit(f"{len(failures)} failure(s)")
print("tools: ok")
PY
