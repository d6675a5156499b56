#!/usr/bin/env python3
"""Writes the tag reader's fixture files into this folder (run it again after a change here).

unchanged/: files shaped as common taggers write them, which the reader has always read
right; expected.json beside them holds what the reader gave for each before ID3v2.2,
unsynchronisation, extended headers, AIFF/WAV ID3 chunks and the MP4 tree were read, and the
reader must keep giving exactly that.
"""
import os, struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "unchanged")
os.makedirs(out, exist_ok=True)
audio = bytes((i * 73 + 41) & 0xFF for i in range(96))  # audio-like filler


def ss(v):
    return bytes([(v >> 21) & 127, (v >> 14) & 127, (v >> 7) & 127, v & 127])


def frame(major, fid, payload):
    size = ss(len(payload)) if major == 4 else struct.pack(">I", len(payload))
    return fid + size + b"\0\0" + payload


def text(major, fid, value, encoding=3):
    data = {0: value.encode("latin-1"), 1: b"\xff\xfe" + value.encode("utf-16-le"),
            3: value.encode()}[encoding]
    return frame(major, fid, bytes([encoding]) + data)


def tag(major, frames, padding=0):
    return b"ID3" + bytes([major, 0, 0]) + ss(len(frames) + padding) + frames + b"\0" * padding


def mpeg():
    return (b"\xff\xfb\x90\x64" + audio) * 4


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


# ID3v2.3 in UTF-8 text frames (the benchmark's shape), padding after the frames.
write("v23_utf8.mp3", tag(3, text(3, b"TIT2", "Title 7") + text(3, b"TPE1", "Artist 7") + text(3, b"TALB", "Album")
                      + text(3, b"TCON", "House") + text(3, b"TDRC", "2019") + text(3, b"TBPM", "124")
                      + text(3, b"TKEY", "8A"), 512) + mpeg())
# ID3v2.3 as older Windows taggers write it: UTF-16 with byte-order marks, TYER, a Latin-1
# comment with an empty description, frames the reader ignores (TXXX, TPE2, APIC, PRIV).
write("v23_utf16.mp3", tag(3, text(3, b"TIT2", "Canción", 1) + text(3, b"TPE1", "Ñandú", 1)
                       + text(3, b"TPE2", "Various", 1) + text(3, b"TYER", "1998", 0)
                       + frame(3, b"TXXX", b"\0DESC\0value") + text(3, b"TCON", "Salsa", 0)
                       + frame(3, b"COMM", b"\0eng\0Great mix")
                       + frame(3, b"APIC", b"\0image/jpeg\0\3\0" + bytes(range(256)) * 2)
                       + frame(3, b"PRIV", b"owner\0" + bytes(40)) + text(3, b"TIT3", "Extended Mix", 1)
                       + text(3, b"TBPM", "128,5", 0), 256) + mpeg())
# ID3v2.4 with synchsafe frame sizes past 127 bytes, UTF-8, TDRC with a full date.
write("v24_utf8.mp3", tag(4, text(4, b"TIT2", "Larga " * 40) + text(4, b"TPE1", "Dúo")
                      + frame(4, b"APIC", b"\0image/png\0\3\0" + bytes(300)) + text(4, b"TALB", "Álbum")
                      + text(4, b"TDRC", "2005-03-01") + text(4, b"TCON", "Techno") + text(4, b"TKEY", "Am")
                      + frame(4, b"COMM", b"\3eng\0Desde el vinilo"), 100) + mpeg())
# ID3v2.4 with a frame size past the end of the tag: the last frame is cut at the tag end.
write("v24_clipped.mp3", tag(4, text(4, b"TIT2", "Cut") + b"TPE1" + ss(1000) + b"\0\0\0Tail") + mpeg())


def flac(comments):
    body = struct.pack("<I", 9) + b"reference" + struct.pack("<I", len(comments))
    for c in comments:
        body += struct.pack("<I", len(c.encode())) + c.encode()
    streaminfo = bytes(34)
    blocks = bytes([0, 0, 0, 34]) + streaminfo + bytes([0x84]) + struct.pack(">I", len(body))[1:] + body
    return b"fLaC" + blocks + b"\xff\xf8\x69\x08\x00\x00" + audio


write("vorbis.flac", flac(["TITLE=Title 3", "ARTIST=Artist 3", "ALBUM=Album", "GENRE=Salsa", "DATE=2018",
                           "BPM=98", "INITIALKEY=11B", "VERSION=Radio Edit", "DESCRIPTION=Nota", "artist=Otro"]))


def wav(info, after_data=False):
    def sub(fid, value):
        data = value.encode() + b"\0"
        return fid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    body = b"INFO" + b"".join(sub(k, v) for k, v in info)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 176400, 4, 16)
    data = b"data" + struct.pack("<I", len(audio)) + audio
    lst = b"LIST" + struct.pack("<I", len(body)) + body
    chunks = b"fmt " + struct.pack("<I", 16) + fmt + (data + lst if after_data else lst + data)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


write("info_first.wav", wav([(b"INAM", "Title 1"), (b"IART", "Artist 1"), (b"IGNR", "Bachata"), (b"ICRD", "2017"),
                             (b"ICMT", "Grabado en vivo"), (b"ISFT", "Lavf58")]))
write("info_after_data.wav", wav([(b"INAM", "Odd"), (b"IPRD", "Album"), (b"ICRD", "1987-05")], after_data=True))


def atom(name, payload):
    return struct.pack(">I", 8 + len(payload)) + name + payload


def item(name, value, kind=1):
    value = value if isinstance(value, bytes) else value.encode()
    return atom(name, atom(b"data", struct.pack(">II", kind, 0) + value))


def m4a(items, full_meta=True):
    ilst = atom(b"ilst", b"".join(items))
    hdlr = atom(b"hdlr", b"\0" * 8 + b"mdirappl" + b"\0" * 9)
    meta = atom(b"meta", (b"\0\0\0\0" if full_meta else b"") + hdlr + ilst)
    mvhd = atom(b"mvhd", bytes(100))
    moov = atom(b"moov", mvhd + atom(b"udta", meta))
    ftyp = atom(b"ftyp", b"M4A \0\0\0\0M4A mp42isom\0\0\0\0")
    return ftyp + moov + atom(b"mdat", audio)


write("itunes.m4a", m4a([item(b"\xa9nam", "Title 2"), item(b"\xa9ART", "Artist 2"), item(b"\xa9alb", "Album"),
                         item(b"\xa9gen", "Dembow"), item(b"\xa9day", "2016-01-01T08:00:00Z"),
                         item(b"tmpo", struct.pack(">H", 120), 21), item(b"\xa9cmt", "Nota"),
                         item(b"trkn", bytes(8), 0), item(b"covr", bytes(64), 13)]))
write("album_artist.m4a", m4a([item(b"\xa9ART", "Solo"), item(b"aART", "Album Artist"),
                               item(b"\xa9nam", "Song"), item(b"tmpo", b"  126.00  ")]))

write("no_tag.mp3", mpeg())
write("no_tag.wav", wav([])[:12] + b"fmt " + struct.pack("<I", 16) + bytes(16))
