#!/usr/bin/python3
"""Writes a folder of small real media files with real tags, for the library journeys.

usage: make-media.py FOLDER COUNT [--start N] [--formats mp3,flac,wav,m4a] [--untagged]
                     [--seconds S] [--bpm-key]

File i gets the title "Título {i}", the artist "Artista {i % 7}" and a genre from a fixed list,
in a sub-folder per format. One template per format is made with ffmpeg (a fifth of a second
of tone, or S seconds), then copied and tagged: ID3v2 for MP3, Vorbis comments for FLAC, a
LIST/INFO chunk for WAV (the RIFF form the tag reader understands), MP4 items for M4A.
`--bpm-key` adds a tempo and a Camelot key to MP3 and FLAC tags.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from mutagen.flac import FLAC
from mutagen.id3 import ID3, TBPM, TCON, TIT2, TKEY, TPE1
from mutagen.mp4 import MP4

GENRES = ["Merengue", "Salsa", "Bachata", "Dembow", "House", "Reggaetón", "Tech House"]
KEYS = ["8A", "9A", "5A", "11B", "2A", "7B", "10A", "4B"]
CODECS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "32k"],
    "flac": ["-c:a", "flac"],
    "wav": ["-c:a", "pcm_s16le"],
    "m4a": ["-c:a", "aac", "-b:a", "32k"],
}


def template(folder, ext, seconds):
    path = os.path.join(folder, f"template.{ext}")
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
         "-ac", "1", "-ar", "22050", *CODECS[ext], path],
        check=True)
    return path


def riff_info(path, tags):
    """Appends a LIST/INFO chunk and fixes the RIFF size."""
    body = b"INFO"
    for key, value in tags:
        data = value.encode("utf-8") + b"\0"
        if len(data) % 2:
            data += b"\0"
        body += key + struct.pack("<I", len(data)) + data
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(b"LIST" + struct.pack("<I", len(body)) + body)
        size = f.tell() - 8
        f.seek(4)
        f.write(struct.pack("<I", size))


def tag(path, ext, title, artist, genre, bpm_key=None):
    if ext == "mp3":
        tags = ID3()
        tags.add(TIT2(encoding=3, text=title))
        tags.add(TPE1(encoding=3, text=artist))
        tags.add(TCON(encoding=3, text=genre))
        if bpm_key:
            tags.add(TBPM(encoding=3, text=str(bpm_key[0])))
            tags.add(TKEY(encoding=3, text=bpm_key[1]))
        tags.save(path)
    elif ext == "flac":
        audio = FLAC(path)
        audio["title"], audio["artist"], audio["genre"] = title, artist, genre
        if bpm_key:
            audio["bpm"], audio["initialkey"] = str(bpm_key[0]), bpm_key[1]
        audio.save()
    elif ext == "wav":
        riff_info(path, [(b"INAM", title), (b"IART", artist), (b"IGNR", genre)])
    else:
        audio = MP4(path)
        audio["\xa9nam"], audio["\xa9ART"], audio["\xa9gen"] = [title], [artist], [genre]
        audio.save()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("count", type=int)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--formats", default="mp3,flac,wav,m4a")
    parser.add_argument("--untagged", action="store_true")
    parser.add_argument("--seconds", type=float, default=0.2)
    parser.add_argument("--bpm-key", action="store_true")
    args = parser.parse_args()
    formats = args.formats.split(",")
    os.makedirs(args.folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        templates = {ext: template(scratch, ext, args.seconds) for ext in formats}
        for i in range(args.start, args.start + args.count):
            ext = formats[i % len(formats)]
            sub = os.path.join(args.folder, ext.upper())
            os.makedirs(sub, exist_ok=True)
            path = os.path.join(sub, f"pista {i:05d}.{ext}")
            shutil.copyfile(templates[ext], path)
            if not args.untagged:
                bpm_key = (90 + (i * 7) % 40, KEYS[i % len(KEYS)]) if args.bpm_key else None
                tag(path, ext, f"Título {i}", f"Artista {i % 7}", GENRES[i % len(GENRES)], bpm_key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
