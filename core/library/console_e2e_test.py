#!/usr/bin/env python3
"""Library journey through the real `dj-tarsel console`: configure the paths, scan a
generated folder incrementally, save the manifest, re-scan, touch and delete files, re-scan."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

BIG = 2**128 - 1


class Console:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary, "console"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, encoding="utf-8")
        self.next_id = 0

    def call(self, cmd, args):
        """Sends one request; returns (events before the answer, answer)."""
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        events = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"console ended before answering {cmd}")
            message = json.loads(line)
            if "event" in message:
                events.append(message)
            elif message.get("id") == self.next_id:
                return events, message

    def ok(self, cmd, args):
        events, answer = self.call(cmd, args)
        if not answer["ok"]:
            raise AssertionError(f"{cmd} failed: {answer['error']}")
        return events, answer["result"]

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


def shape(events):
    out = []
    for e in events:
        if e["event"] == "djt-scan-batch":
            out.append(f"B{len(e['payload']['files'])}")
        elif e["event"] == "djt-scan-progress":
            out.append(f"P{e['payload']['scanned']}")
        else:
            out.append(e["event"])
    return " ".join(out)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="djt-library-e2e-")
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache")):
            env[name] = os.path.join(work, sub)
            os.makedirs(env[name])
        music = os.path.join(work, "Música DJ")
        for i in range(250):
            folder = os.path.join(music, f"Set {i % 5}")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"Track {i:03}.mp3")
            with open(path, "wb") as f:
                f.write(b"x" * (i + 1))
            os.utime(path, ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000 + i * 1_000_000))
        with open(os.path.join(music, "cover.jpg"), "wb") as f:
            f.write(b"jpg")
        root = os.path.realpath(music)

        console = Console(binary, env)
        console.ok("p2p_configure_paths", {"authorizedRoots": [music + "/"]})
        scan = {"root": music, "scanId": "e2e-1", "userId": "member-1", "folderId": "folder-1"}

        events, result = console.ok("p2p_scan_folder_delta", scan)
        check(shape(events) == "B100 P100 B100 P200 B50", f"first scan events: {shape(events)}")
        check(result == {"total": 250, "skippedFiles": 0, "removedRelativePaths": []}, f"first scan: {result}")
        check(all(e["payload"]["scanId"] == "e2e-1" for e in events), "scan id echoed")

        files = [f for e in events if e["event"] == "djt-scan-batch" for f in e["payload"]["files"]]
        check(files[0]["modifiedAtMs"] == 1_700_000_000_000 + int(files[0]["fileName"][6:9]), "times in ms")
        entries = [{"trackId": f"track-{n}", "folderId": "folder-1",
                    "sourceRelativePath": os.path.relpath(f["path"], root),
                    "bytes": f["bytes"], "modifiedAtMs": f["modifiedAtMs"], "genre": None,
                    "available": True, "offered": True, "scannerVersion": 6} for n, f in enumerate(files)]
        # A huge time in another folder must survive the bridge and the file exactly.
        entries.append({"trackId": "huge", "folderId": "folder-2", "sourceRelativePath": "x.mp3", "bytes": 1,
                        "modifiedAtMs": BIG, "available": False, "offered": False})
        _, saved = console.ok("p2p_save_library_manifest", {"userId": "member-1", "entries": entries})
        check(saved is None, "save answers null")
        manifest = os.path.join(env["XDG_DATA_HOME"], "com.djtarsel.desktop", "library-manifests", "member-1.json")
        check(os.stat(manifest).st_mode & 0o777 == 0o600, "manifest is private")
        _, loaded = console.ok("p2p_load_library_manifest", {"userId": "member-1"})
        check(len(loaded) == 251 and loaded[-1]["modifiedAtMs"] == BIG and loaded[-1]["genre"] is None
              and loaded[-1]["scannerVersion"] == 0, "load returns the saved list")

        events, result = console.ok("p2p_scan_folder_delta", scan)
        check(shape(events) == "P100 P200", f"unchanged re-scan events: {shape(events)}")
        check(result == {"total": 250, "skippedFiles": 0, "removedRelativePaths": []}, f"unchanged re-scan: {result}")

        touched = os.path.join(music, "Set 1", "Track 001.mp3")
        os.utime(touched, ns=(1_800_000_000_000_000_000, 1_800_000_000_000_000_000))
        os.remove(os.path.join(music, "Set 2", "Track 002.mp3"))
        events, result = console.ok("p2p_scan_folder_delta", scan)
        check(shape(events) == "P100 P200 B1", f"after changes: {shape(events)}")
        batch = events[-1]["payload"]["files"]
        check(batch[0]["fileName"] == "Track 001.mp3" and batch[0]["modifiedAtMs"] == 1_800_000_000_000,
              f"touched file reported: {batch}")
        check(result == {"total": 249, "skippedFiles": 0, "removedRelativePaths": ["Set 2/Track 002.mp3"]},
              f"after changes: {result}")

        # Catalogue store and the refusals members can meet.
        entry = {"folderId": "folder-1", "sourceRelativePath": "Set 1/Track 001.mp3", "file": batch[0],
                 "catalogState": "ready"}
        console.ok("p2p_store_local_catalog", {"userId": "member-1", "entries": [entry]})
        console.ok("p2p_store_local_folder_stats", {"userId": "member-1", "stats": {
            "folderId": "folder-1", "discovered": 250, "indexed": 249, "ready": 249, "revision": 1, "state": "ready"}})
        check(os.path.isfile(os.path.join(env["XDG_DATA_HOME"], "com.djtarsel.desktop", "local-index",
                                          "member-1.mdb")), "catalogue file")
        for cmd, args, error in (
                ("p2p_scan_folder_delta", dict(scan, folderId="a_b"), "invalid incremental scan"),
                ("p2p_scan_folder", {"root": os.path.join(music, "Set 1")}, "folder has not been authorized by this DJ"),
                ("p2p_store_local_catalog", {"userId": "a_b", "entries": []}, "invalid catalog identity"),
                ("p2p_load_library_manifest", {"userId": "a b"}, "invalid manifest identity")):
            _, answer = console.call(cmd, args)
            check(answer == {"id": console.next_id, "ok": False, "error": error}, f"{cmd}: {answer}")
        console.close()
        print("library console journey: ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
