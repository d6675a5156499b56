#!/usr/bin/env python3
"""Two members' programs and a relay on loopback: share, download, verify, resume.

usage: transfer_e2e.py BIN_DIR [--size-mib N]
"""
import os, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "e2e"))
from journey import ConsoleMember, end_all, free_udp_port, make_file, sha256  # noqa: E402

BIN = sys.argv[1]
SIZE = int(sys.argv[sys.argv.index("--size-mib") + 1]) * 1024 * 1024 if "--size-mib" in sys.argv else 50 << 20


def phases(events):
    return [e["phase"] for e in events]


def main():
    top = tempfile.mkdtemp(prefix="djt-e2e-")
    port = free_udp_port()
    relay_addr = f"127.0.0.1:{port}"
    relay = subprocess.Popen([f"{BIN}/tarsels-relay", "--listen", relay_addr])
    members = []
    try:
        music = f"{top}/a/Music"
        downloads = f"{top}/b/Descargas"
        os.makedirs(music)
        track = f"{music}/Tema Principal.mp3"
        make_file(track, SIZE, 1)

        def start_a():
            a = ConsoleMember(BIN, f"{top}/a", relay_addr)
            members.append(a)
            a.ok("p2p_start")
            a.ok("p2p_configure_paths", authorizedRoots=[music])
            return a

        a = start_a()
        b = ConsoleMember(BIN, f"{top}/b", relay_addr)
        members.append(b)
        b_info = b.ok("p2p_start")
        assert b_info["maxWaiting"] == 20 and b_info["maxActive"] == 3
        b.ok("p2p_configure_paths", authorizedRoots=[], downloadRoot=downloads)

        shared = a.ok("p2p_share_file", path=track)
        assert shared["bytes"] == SIZE and len(shared["blake3"]) == 52
        assert a.ok("p2p_share_file", path=track)["ticket"] == shared["ticket"]

        # 1. The download arrives whole and verified; the events follow the phases.
        t0 = time.time()
        got = b.ok("p2p_download_file", transferId="t1", ticket=shared["ticket"], fileName="Tema Principal.mp3")
        took = time.time() - t0
        assert got["sha256"] == sha256(track), "SHA-256 differs"
        assert got["blake3"] == shared["blake3"] and got["bytes"] == SIZE
        assert os.path.basename(got["path"]) == shared["blake3"][:12] + "-Tema Principal.mp3"
        ev = b.progress("t1")
        p = phases(ev)
        assert p[0] == "queued" and p[-2:] == ["verifying", "completed"], p
        assert set(p[1:-2]) == {"downloading"}, p
        received = [e["receivedBytes"] for e in ev if e["phase"] == "downloading"]
        assert received == sorted(received) and ev[-1]["receivedBytes"] == ev[-1]["totalBytes"] == SIZE
        print(f"download of {SIZE >> 20} MiB: {took:.2f} s, {len(received)} progress events")

        # 2. A second download of the same ticket needs nobody: A is stopped first.
        a.stop()
        members.remove(a)
        again = b.ok("p2p_download_file", transferId="t2", ticket=shared["ticket"], fileName="Tema Principal.mp3")
        assert again["sha256"] == got["sha256"]
        assert phases(b.progress("t2")) == ["queued", "completed"]

        # 3. A provider whose file changed in place (same size and time) is caught.
        a = start_a()
        other = f"{music}/Otro.wav"
        make_file(other, 3 << 20, 2)
        offer = a.ok("p2p_share_file", path=other)
        st = os.stat(other)
        with open(other, "r+b") as f:
            f.seek(1 << 20)
            f.write(b"corrupted!")
        os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
        bad = b.call("p2p_download_file", transferId="t3", ticket=offer["ticket"], fileName="Otro.wav")
        assert not bad["ok"], bad
        assert not os.path.exists(f"{downloads}/{offer['blake3'][:12]}-Otro.wav")
        print(f"corrupted provider: {bad['error']}")

        # 4. Killing A mid-transfer: B's retry resumes from what it already holds.
        # Large enough that what is left after the kill outlasts the events' lag: with 50 MiB a
        # quiet machine could finish the download before the test read the 4 MiB event.
        big_size = max(SIZE, 160 << 20)
        big = f"{music}/Largo.flac"
        make_file(big, big_size, 3)
        offer = a.ok("p2p_share_file", path=big)
        rid = b.send("p2p_download_file", transferId="t4", ticket=offer["ticket"], fileName="Largo.flac")
        before = 0
        deadline = time.time() + 60
        while time.time() < deadline:
            e = b.events.get(timeout=60)["payload"]
            if e["transferId"] == "t4" and e["phase"] == "downloading" and e["receivedBytes"] >= 4 << 20:
                a.stop(kill=True)
                members.remove(a)
                before = e["receivedBytes"]
                break
        first = b.wait(rid, timeout=120)
        b.progress("t4")
        assert not first["ok"], "the download should have failed with its provider killed"
        print(f"killed provider: {first['error']} after {before} bytes")
        a = start_a()
        a.ok("p2p_share_file", path=big)
        retry = b.ok("p2p_download_file", transferId="t4", ticket=offer["ticket"], fileName="Largo.flac")
        assert retry["sha256"] == sha256(big)
        ev = [e for e in b.progress("t4") if e["phase"] == "downloading" and e["receivedBytes"] > 0]
        resumed_at = ev[0]["receivedBytes"] if ev else big_size
        print(f"retry: first verified offset {resumed_at} of {big_size}; fetched again about {big_size - resumed_at + (1 << 20)} bytes")
        assert resumed_at > before - (1 << 20), "the retry started over"

        # 5. Cancelling a running download ends it at once; the same id can be retried.
        third = f"{music}/Tercero.mp3"
        make_file(third, SIZE, 4)
        offer3 = a.ok("p2p_share_file", path=third)
        rid = b.send("p2p_download_file", transferId="t7", ticket=offer3["ticket"], fileName="Tercero.mp3")
        while True:
            e = b.events.get(timeout=60)["payload"]
            if e["transferId"] == "t7" and e["phase"] == "downloading":
                break
        assert b.ok("p2p_cancel_download", transferId="t7") is True
        r = b.wait(rid)
        assert r["error"] == "transfer cancelled", r
        assert "cancelled" in phases(b.progress("t7"))
        again3 = b.ok("p2p_download_file", transferId="t7", ticket=offer3["ticket"], fileName="Tercero.mp3")
        assert again3["sha256"] == sha256(third)
        assert b.ok("p2p_cancel_download", transferId="t7") is False

        # 6. Bad input: a damaged ticket and a target of the right name with other content.
        r = b.call("p2p_download_file", transferId="t5", ticket=offer["ticket"][:-3], fileName="Largo.flac")
        assert r == {"id": r["id"], "ok": False, "error": "invalid P2P ticket"}, r
        victim = f"{downloads}/{shared['blake3'][:12]}-Tema Principal.mp3"
        with open(victim, "r+b") as f:
            f.write(b"X")
        r = b.call("p2p_download_file", transferId="t6", ticket=shared["ticket"], fileName="Tema Principal.mp3")
        assert r["error"] == "the existing download is damaged; move it aside and retry", r
        print("transfer end-to-end: ok")
    finally:
        end_all(members, relay, top)


if __name__ == "__main__":
    main()
