#!/usr/bin/env python3
"""codec_check against the codecs' own command-line encoders on the same files
in the same run: a 12-megapixel photo and a 2880 x 1800 screenshot, lossless
WebP against `cwebp -lossless`, AVIF against `avifenc -s 6 --min 9 --max 9`
(one thread, 4:4:4 as codec_check encodes). Prints each time as a ratio to the
reference (goal within 1.2x). Argument: the build folder."""
import os, re, shutil, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
tmp = tempfile.mkdtemp(prefix="corvane-codec-bench-")

def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)

def seconds(text):
    value, unit = re.fullmatch(r"([0-9.]+)(s|ms|µs|ns)", text).groups()
    return float(value) * {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[unit]

def timed(*cmd):
    start = time.perf_counter()
    sh(*cmd)
    return time.perf_counter() - start

# A photo-like picture: smooth gradients under fine noise; a screenshot: flat
# panels, hard edges and text.
photo, shot = f"{tmp}/photo.png", f"{tmp}/screenshot.png"
sh("/usr/bin/convert", "-size", "4000x3000", "gradient:#304050-#d0b090", "-attenuate", "0.4", "+noise", "Gaussian",
   "-depth", "8", photo)
sh("/usr/bin/convert", "-size", "2880x1800", "xc:#f4f4f4", "-fill", "#2d6cdf", "-draw", "rectangle 0,0 2880,90",
   "-fill", "#ffffff", "-draw", "rectangle 200,200 1400,1600", "-fill", "#333333", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", "28",
   "-draw", "text 240,260 'Quarterly review: colour, type and layout references'",
   "-draw", "text 240,320 'The quick brown fox jumps over the lazy dog 0123456789'", "-depth", "8", shot)

worst = 0.0
for label, src in (("12-MP photo", photo), ("2880x1800 screenshot", shot)):
    out = f"{tmp}/out"
    os.makedirs(out, exist_ok=True)
    # Best of two rounds each, taken in turns, so that a busy moment of the
    # machine does not decide the figure.
    ours = {"webp": float("inf"), "avif": float("inf")}
    webp_ref = avif_ref = float("inf")
    for _ in range(2):
        r = subprocess.run([f"{build}/codec_check", src, out], capture_output=True, text=True, check=True)
        for line in r.stdout.splitlines():
            kind, rest = line.split(None, 1)
            ours[kind] = min(ours[kind], seconds(rest.split("o  ")[1].strip()))
        webp_ref = min(webp_ref, timed("cwebp", "-quiet", "-lossless", src, "-o", f"{tmp}/ref.webp"))
        avif_ref = min(avif_ref, timed("avifenc", "-s", "6", "--min", "9", "--max", "9", "-j", "1", "-y", "444",
                                       src, f"{tmp}/ref.avif"))
    for kind, ref in (("webp", webp_ref), ("avif", avif_ref)):
        ratio = ours[kind] / ref
        worst = max(worst, ratio)
        print(f"{label}, {kind}: codec_check {ours[kind]:.2f} s, reference {ref:.2f} s, ratio {ratio:.2f} (goal <= 1.2)")
shutil.rmtree(tmp, ignore_errors=True)
print(f"codec_check worst ratio: {worst:.2f} (goal <= 1.2)")
