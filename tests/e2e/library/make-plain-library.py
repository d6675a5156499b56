#!/usr/bin/python3
"""Writes COUNT small files with media names under ROOT, 100 to a folder, 1000 to an artist:
a large library for the sync benchmarks (the scan and the publishing look at names and sizes,
not at the contents).

usage: make-plain-library.py ROOT COUNT
"""
import os
import sys

root, count = sys.argv[1], int(sys.argv[2])
exts = ["mp3", "flac", "wav", "m4a"]
for i in range(count):
    folder = os.path.join(root, f"Artista {i // 1000:03d}", f"Álbum {(i // 100) % 10}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{i:06d} pista.{exts[i % 4]}"), "wb") as f:
        f.write(b"x" * (1000 + i % 5000))
