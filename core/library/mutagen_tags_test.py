#!/usr/bin/python3
"""The tag reader against python3-mutagen, through the real `dj-tarsel console`: files whose tags
mutagen writes (ID3v2.3 and v2.4 in MP3, the ID3 chunk that it appends to AIFF and WAV after
300 KiB of audio, MP4 items with freeform key and tempo, FLAC) must read as mutagen reads them
back. Run by Debian's python3, which has python3-mutagen (scripts/apt-packages.txt)."""
import os
import shutil
import struct
import sys
import tempfile

import mutagen
from mutagen import aiff, flac, id3, mp4, wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_e2e_test import Console, check  # noqa: E402

AUDIO = bytes((i * 73 + 41) & 0xFF for i in range(300 * 1024))


def atom(name, payload):
    return struct.pack(">I", 8 + len(payload)) + name + payload


def blank(path):
    """An untagged file that mutagen accepts for the container of `path`."""
    ext = os.path.splitext(path)[1]
    if ext == ".mp3":
        data = (b"\xff\xfb\x90\x64" + AUDIO[:413]) * 8
    elif ext == ".aiff":
        rate = b"\x40\x0e\xac\x44" + b"\0" * 6  # 44100 as an 80-bit float
        comm = struct.pack(">hIh", 2, len(AUDIO) // 4, 16) + rate
        ssnd = struct.pack(">II", 0, 0) + AUDIO
        chunks = b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
        data = b"FORM" + struct.pack(">I", 4 + len(chunks)) + b"AIFF" + chunks
    elif ext == ".wav":
        fmt = struct.pack("<HHIIHH", 1, 2, 44100, 176400, 4, 16)
        chunks = b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(AUDIO)) + AUDIO
        data = b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks
    elif ext == ".m4a":
        mvhd = atom(b"mvhd", b"\0" * 4 + struct.pack(">IIII", 0, 0, 44100, 44100 * 3) + b"\0" * 80)
        mdhd = atom(b"mdhd", b"\0" * 4 + struct.pack(">IIII", 0, 0, 44100, 44100 * 3) + b"\0" * 4)
        hdlr = atom(b"hdlr", b"\0" * 8 + b"soun" + b"\0" * 13)
        trak = atom(b"trak", atom(b"mdia", mdhd + hdlr + atom(b"minf", atom(b"stbl", atom(b"stsd", b"\0" * 8)))))
        data = atom(b"ftyp", b"M4A \0\0\0\0M4A mp42isom") + atom(b"moov", mvhd + trak) + atom(b"mdat", AUDIO[:4096])
    elif ext == ".flac":
        info = struct.pack(">HH", 4096, 4096) + b"\0" * 6 + struct.pack(">Q", (44100 << 44) | (1 << 41) | (15 << 36) | 44100)
        data = b"fLaC" + bytes([0x80, 0, 0, 34]) + info + b"\0" * 16 + b"\xff\xf8\x69\x08" + AUDIO[:2048]
    with open(path, "wb") as f:
        f.write(data)


def id3_frames(tags, genre):
    tags.add(id3.TIT2(encoding=1, text="Canción de prueba"))
    tags.add(id3.TPE1(encoding=3, text="Dúo Ñ"))
    tags.add(id3.TALB(encoding=0, text="Álbum"))
    tags.add(id3.TCON(encoding=3, text=genre))
    tags.add(id3.TDRC(encoding=3, text="2004-06-01"))
    tags.add(id3.TBPM(encoding=3, text="126"))
    tags.add(id3.TKEY(encoding=3, text="8A"))
    tags.add(id3.COMM(encoding=3, lang="eng", desc="iTunNORM", text=" 00000A1B 00000B2C"))
    tags.add(id3.COMM(encoding=1, lang="spa", desc="", text="Grabado en vivo"))
    tags.add(id3.APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=AUDIO[:20000]))


def write_tags(path, version, genre):
    blank(path)
    ext = os.path.splitext(path)[1]
    if ext == ".mp3":
        tags = id3.ID3()
        id3_frames(tags, genre)
        tags.save(path, v2_version=version)
    elif ext in (".aiff", ".wav"):
        f = (aiff.AIFF if ext == ".aiff" else wave.WAVE)(path)
        f.add_tags()
        id3_frames(f.tags, genre)
        f.save(v2_version=version)
    elif ext == ".m4a":
        f = mp4.MP4(path)
        f.add_tags()
        f.tags["\xa9nam"] = ["Canción"]
        f.tags["\xa9ART"] = ["Dúo"]
        f.tags["\xa9alb"] = ["Álbum"]
        f.tags["\xa9gen"] = [genre]
        f.tags["\xa9day"] = ["2011-05-02T07:00:00Z"]
        f.tags["\xa9cmt"] = ["Nota"]
        f.tags["tmpo"] = [124]
        f.tags["----:com.apple.iTunes:initialkey"] = [mp4.MP4FreeForm(b"11B")]
        f.tags["----:com.apple.iTunes:BPM"] = [mp4.MP4FreeForm(b"124.5")]
        f.tags["covr"] = [mp4.MP4Cover(AUDIO[:5000], mp4.MP4Cover.FORMAT_JPEG)]
        f.save()
    elif ext == ".flac":
        f = flac.FLAC(path)
        f["TITLE"], f["ARTIST"], f["GENRE"], f["DATE"], f["BPM"] = "Canción", "Dúo", genre, "1999", "98"
        f["INITIALKEY"], f["DESCRIPTION"] = "4A", "Nota"
        f.save()


def as_mutagen_reads(path):
    """The record mutagen's reading gives, in the reader's fields."""
    f = mutagen.File(path)
    tags = f.tags
    if isinstance(tags, id3.ID3):
        comments = [c for c in tags.getall("COMM") if c.desc == ""]
        return {"title": str(tags["TIT2"]), "artist": str(tags["TPE1"]), "album": str(tags["TALB"]),
                "genre": tags["TCON"].genres[-1], "year": int(str(tags["TDRC"])[:4]),
                "bpm": float(str(tags["TBPM"])), "musicalKey": str(tags["TKEY"]),
                "comment": str(comments[0]), "metadataSource": "embedded:id3"}
    if isinstance(tags, mp4.MP4Tags):
        return {"title": tags["\xa9nam"][0], "artist": tags["\xa9ART"][0], "album": tags["\xa9alb"][0],
                "genre": tags["\xa9gen"][0], "year": int(tags["\xa9day"][0][:4]),
                "bpm": float(bytes(tags["----:com.apple.iTunes:BPM"][0]).decode()),
                "musicalKey": bytes(tags["----:com.apple.iTunes:initialkey"][0]).decode(),
                "comment": tags["\xa9cmt"][0], "metadataSource": "embedded:mp4"}
    return {"title": tags["TITLE"][0], "artist": tags["ARTIST"][0], "genre": tags["GENRE"][0],
            "year": int(tags["DATE"][0]), "bpm": float(tags["BPM"][0]), "musicalKey": tags["INITIALKEY"][0],
            "comment": tags["DESCRIPTION"][0], "metadataSource": "embedded:vorbis"}


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="djt-mutagen-tags-")
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache")):
            env[name] = os.path.join(work, sub)
            os.makedirs(env[name])
        music = os.path.join(work, "Music")
        os.makedirs(music)
        cases = [("v23.mp3", 3, "(13)"), ("v24.mp3", 4, "35"), ("v23.aiff", 3, "Salsa"), ("v24.aiff", 4, "(31)"),
                 ("v23.wav", 3, "(RX)"), ("v24.wav", 4, "Bachata"), ("itunes.m4a", 0, "Dembow"),
                 ("vorbis.flac", 0, "House")]
        paths = []
        for name, version, genre in cases:
            paths.append(os.path.join(music, name))
            write_tags(paths[-1], version, genre)

        console = Console(binary, env)
        console.ok("p2p_configure_paths", {"authorizedRoots": [music]})
        _, results = console.ok("p2p_read_media_metadata_batch", {"paths": paths})
        console.close()
        check([r["path"] for r in results] == paths, f"every file read: {[r['path'] for r in results]}")
        for result in results:
            got = {k: v for k, v in result["metadata"].items() if v is not None}
            expected = as_mutagen_reads(result["path"])
            check(got == expected, f"{os.path.basename(result['path'])}: read {got}, mutagen reads {expected}")
        print(f"tag reader against mutagen: {len(results)} files: ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
