#!/usr/bin/env python3
"""Reference for the tag-reading benchmark: python3-mutagen reading every file below a root."""
import os, sys, time
import mutagen

start = time.perf_counter()
files = titled = 0
for d, _, names in os.walk(sys.argv[1]):
    for name in names:
        files += 1
        try:
            tags = mutagen.File(os.path.join(d, name), easy=True)
        except Exception:
            tags = None
        if tags is not None and tags.get("title"):
            titled += 1
seconds = time.perf_counter() - start
print(f"{files} files, {titled} with a title, {seconds:.3f} s, {files / seconds:.0f} files/s")
