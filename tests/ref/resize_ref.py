#!/usr/bin/env python3
"""Reference picture preparation in NumPy: the triangle filter with its support
widened by the reduction factor, scaling to fill a square, centred crop.

  resize_ref.py IN.rgb WIDTH HEIGHT SIDE SCALED.rgb CROP.rgb

IN.rgb holds WIDTH x HEIGHT x 3 bytes; SCALED.rgb gets the scaled picture (its
sides on standard output as "w h"), CROP.rgb the centred SIDE x SIDE square.
"""
import sys

import numpy as np


def weights(n_in, n_out):
    ratio = n_in / n_out
    scale = max(ratio, 1.0)
    m = np.zeros((n_out, n_in))
    for o in range(n_out):
        centre = (o + 0.5) * ratio
        lo = min(max(int(np.floor(centre - scale)), 0), n_in - 1)
        hi = min(max(int(np.ceil(centre + scale)), lo + 1), n_in)
        idx = np.arange(lo, hi)
        w = np.maximum(0.0, 1.0 - np.abs((idx - (centre - 0.5)) / scale))
        m[o, lo:hi] = w / w.sum() if w.sum() > 0 else 0
    return m


def main():
    src, w, h, side, scaled_path, crop_path = sys.argv[1:7]
    w, h, side = int(w), int(h), int(side)
    img = np.fromfile(src, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    wr, hr = side / w, side / h
    if wr > hr:
        nw, nh = side, max(side, int(np.floor(h * wr + 0.5)))
    else:
        nw, nh = max(side, int(np.floor(w * hr + 0.5))), side
    out = (img.transpose(0, 2, 1) @ weights(w, nw).T).transpose(0, 2, 1)  # columns: h x nw x 3
    out = (weights(h, nh) @ out.reshape(h, -1)).reshape(nh, nw, 3)
    out = np.clip(np.floor(out + 0.5), 0, 255).astype(np.uint8)
    out.tofile(scaled_path)
    x0, y0 = (nw - side) // 2, (nh - side) // 2
    np.ascontiguousarray(out[y0:y0 + side, x0:x0 + side]).tofile(crop_path)
    print(nw, nh)


if __name__ == "__main__":
    main()
