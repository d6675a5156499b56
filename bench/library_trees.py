#!/usr/bin/env python3
"""Generates the benchmark trees: count/ (200,000 files, 50,000 media) and tags/ (10,000
tagged files of four containers, each about 40 KiB with audio-like filler)."""
import os, random, struct, sys

root = sys.argv[1]
rng = random.Random(7)

# count/: 400 folders in two levels, 500 files each; one in four is media.
media_ext = ["mp3", "flac", "wav", "m4a", "AIFF", "ogg", "mp4", "MOV"]
other_ext = ["jpg", "txt", "nfo", "cue", "log", "png", "pdf"]
n = 0
for a in range(20):
    for b in range(20):
        d = os.path.join(root, "count", f"Artist {a:02d}", f"Album {b:02d}")
        os.makedirs(d)
        for i in range(500):
            ext = media_ext[n % 8] if n % 4 == 0 else other_ext[n % 7]
            open(os.path.join(d, f"{i:03d} Track name {n}.{ext}"), "wb").close()
            n += 1

def ss(v): return bytes([(v >> 21) & 127, (v >> 14) & 127, (v >> 7) & 127, v & 127])

def mp3(i, filler):
    def frame(fid, text):
        payload = b"\x03" + text.encode()
        return fid + struct.pack(">I", len(payload)) + b"\0\0" + payload
    frames = (frame(b"TIT2", f"Title {i}") + frame(b"TPE1", f"Artist {i % 97}") + frame(b"TALB", "Album")
              + frame(b"TCON", "House") + frame(b"TDRC", "2019") + frame(b"TBPM", "124") + frame(b"TKEY", "8A"))
    frames += b"\0" * 512
    mpeg = b"\xff\xfb\x90\x64" + filler[:413]
    return b"ID3\x03\0\0" + ss(len(frames)) + frames + mpeg * 96

def flac(i, filler):
    comments = [f"TITLE=Title {i}", f"ARTIST=Artist {i % 97}", "ALBUM=Album", "GENRE=Salsa", "DATE=2018", "BPM=98"]
    body = struct.pack("<I", 9) + b"reference" + struct.pack("<I", len(comments))
    for c in comments:
        body += struct.pack("<I", len(c.encode())) + c.encode()
    streaminfo = struct.pack(">HH", 4096, 4096) + b"\0\0\0\0\0\0" + struct.pack(">Q", (44100 << 44) | (1 << 41) | (15 << 36) | 44100) + b"\0" * 16
    blocks = bytes([0, 0, 0, 34]) + streaminfo + bytes([0x84]) + struct.pack(">I", len(body))[1:] + body
    frame = b"\xff\xf8\x69\x08\x00\x00" + filler[:2000]
    return b"fLaC" + blocks + frame * 20

def wav(i, filler):
    def sub(fid, text):
        data = text.encode() + b"\0"
        return fid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    info = b"INFO" + sub(b"INAM", f"Title {i}") + sub(b"IART", f"Artist {i % 97}") + sub(b"IGNR", "Bachata") + sub(b"ICRD", "2017")
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 176400, 4, 16)
    audio = filler * 20
    chunks = b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(audio)) + audio
    chunks += b"LIST" + struct.pack("<I", len(info)) + info
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks

def atom(name, payload): return struct.pack(">I", 8 + len(payload)) + name + payload

def m4a(i, filler):
    def item(name, text, kind=1):
        value = text if isinstance(text, bytes) else text.encode()
        return atom(name, atom(b"data", struct.pack(">II", kind, 0) + value))
    ilst = atom(b"ilst", item(b"\xa9nam", f"Title {i}") + item(b"\xa9ART", f"Artist {i % 97}") + item(b"\xa9alb", "Album")
                + item(b"\xa9gen", "Dembow") + item(b"\xa9day", "2016") + item(b"tmpo", struct.pack(">H", 120), 21))
    meta = atom(b"meta", b"\0\0\0\0" + atom(b"hdlr", b"\0" * 8 + b"mdirappl" + b"\0" * 9) + ilst)
    udta = atom(b"udta", meta)
    mvhd = atom(b"mvhd", b"\0" * 4 + struct.pack(">IIII", 0, 0, 44100, 44100 * 30) + struct.pack(">I", 0x10000) + struct.pack(">H", 0x100) + b"\0" * 10 + struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000) + b"\0" * 24 + struct.pack(">I", 2))
    moov = atom(b"moov", mvhd + udta)
    ftyp = atom(b"ftyp", b"M4A \0\0\0\0M4A mp42isom\0\0\0\0")
    return ftyp + moov + atom(b"mdat", filler * 20)

makers = [("mp3", mp3), ("flac", flac), ("wav", wav), ("m4a", m4a)]
filler = bytes(rng.getrandbits(8) for _ in range(2048))
for i in range(10000):
    ext, make = makers[i % 4]
    d = os.path.join(root, "tags", f"{i // 250:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"track {i}.{ext}"), "wb") as f:
        f.write(make(i, filler))
