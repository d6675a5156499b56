#!/usr/bin/env python3
"""Writes a C++ source holding every file of a folder as an embedded asset."""
import mimetypes
import os
import sys

TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png",
    ".ico": "image/x-icon", ".woff2": "font/woff2", ".woff": "font/woff", ".json": "application/json",
    ".txt": "text/plain; charset=utf-8", ".webmanifest": "application/manifest+json",
}

def main(src, out):
    files = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = "/" + os.path.relpath(full, src).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    lines = ['#include "shell/embedded_assets.hpp"', "", "#include <algorithm>", "", "namespace djt::shell {", "namespace {", ""]
    for i, (rel, full) in enumerate(files):
        data = open(full, "rb").read()
        body = ",".join(str(b) for b in data)
        lines.append(f"alignas(16) const unsigned char asset_{i}[] = {{{body}{',' if data else ''}0}};")
    lines.append("")
    lines.append("const EmbeddedAsset assets[] = {")
    for i, (rel, full) in enumerate(files):
        ext = os.path.splitext(rel)[1].lower()
        mime = TYPES.get(ext) or mimetypes.guess_type(rel)[0] or "application/octet-stream"
        size = os.path.getsize(full)
        lines.append(f'    {{"{rel}", "{mime}", std::string_view(reinterpret_cast<const char*>(asset_{i}), {size})}},')
    if not files:
        lines.append('    {"", "", ""},')
    lines += ["};", "", "}  // namespace", "",
              "std::span<const EmbeddedAsset> embedded_assets() {",
              f"  return std::span<const EmbeddedAsset>(assets, {len(files)});",
              "}", "",
              "const EmbeddedAsset* find_embedded_asset(std::string_view path) {",
              "  for (const auto& asset : embedded_assets())",
              "    if (asset.path == path) return &asset;",
              "  return nullptr;",
              "}", "", "}  // namespace djt::shell", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out)

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
