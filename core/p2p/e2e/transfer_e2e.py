#!/usr/bin/env python3
"""Two members' programs and a relay on loopback: share, download, verify, resume.

usage: transfer_e2e.py BIN_DIR [--size-mib N]
"""
import hashlib, json, os, queue, shutil, signal, socket, subprocess, sys, tempfile, threading, time

BIN = sys.argv[1]
SIZE = int(sys.argv[sys.argv.index("--size-mib") + 1]) * 1024 * 1024 if "--size-mib" in sys.argv else 50 << 20


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Console:
    """One `dj-tarsel console` with its own HOME and XDG folders."""

    def __init__(self, home, relay):
        self.home = home
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_CACHE_HOME=f"{home}/cache", DJT_P2P_RELAY=relay)
        self.proc = subprocess.Popen([f"{BIN}/dj-tarsel", "console"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.answers, self.events, self.next_id = {}, queue.Queue(), 0
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "event" in msg:
                self.events.put(msg)
            else:
                with self.cv:
                    self.answers[msg["id"]] = msg
                    self.cv.notify_all()

    def send(self, cmd, **args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, rid, timeout=120):
        with self.cv:
            if not self.cv.wait_for(lambda: rid in self.answers, timeout):
                raise AssertionError(f"no answer to request {rid}")
            return self.answers.pop(rid)

    def call(self, cmd, **args):
        return self.wait(self.send(cmd, **args))

    def ok(self, cmd, **args):
        r = self.call(cmd, **args)
        assert r["ok"], f"{cmd}: {r}"
        return r["result"]

    def progress(self, transfer_id):
        out = []
        while True:
            try:
                e = self.events.get_nowait()
            except queue.Empty:
                return out
            if e["event"] == "djt-transfer-progress" and e["payload"]["transferId"] == transfer_id:
                out.append(e["payload"])

    def stop(self, kill=False):
        if kill:
            self.proc.send_signal(signal.SIGKILL)
        else:
            self.proc.stdin.close()
        self.proc.wait(timeout=30)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def make_file(path, size, seed):
    import random
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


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
            a = Console(f"{top}/a", relay_addr)
            members.append(a)
            a.ok("p2p_start")
            a.ok("p2p_configure_paths", authorizedRoots=[music])
            return a

        a = start_a()
        b = Console(f"{top}/b", relay_addr)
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
        big = f"{music}/Largo.flac"
        make_file(big, SIZE, 3)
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
        resumed_at = ev[0]["receivedBytes"] if ev else SIZE
        print(f"retry: first verified offset {resumed_at} of {SIZE}; fetched again about {SIZE - resumed_at + (1 << 20)} bytes")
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
        for m in members:
            try:
                m.stop(kill=True)
            except Exception:
                pass
        relay.terminate()
        relay.wait(timeout=10)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
