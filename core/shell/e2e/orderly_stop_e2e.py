#!/usr/bin/env python3
"""SIGTERM and SIGINT stop every mode of the program in order, and the servers too.

usage: orderly_stop_e2e.py BIN_DIR console|serve|desktop|servers [--size-mib N]
(desktop runs under a private session bus: dbus-run-session -- python3 ...; 77 = skipped)

For a member mode: two members (provider A, downloader B) in that mode and a relay.
  1. B is stopped during a download: it exits 0 with nothing said about a forced end.
  2. B restarts and retries: the transfer resumes from what B had verified.
  3. A is stopped during that retry: B hears of it at once (a QUIC close, not the idle
     time-out), A exits 0.
  4. A restarts; B's retry completes and the file is right.
In the desktop mode the members are driven through the window's page (automation bus).
"""
import base64, json, os, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "e2e"))
from journey import (LAST_RESORT, ConsoleMember, Member, check, free_udp_port, make_file, member_env,  # noqa: E402
                     sha256, start_xvfb)

BIN = sys.argv[1]
MODE = sys.argv[2]
# Large enough that the part left when the provider stops outlasts its stop on loopback: with
# 50 MiB an idle machine finished the last 28 MiB before the provider was gone.
SIZE = (int(sys.argv[sys.argv.index("--size-mib") + 1]) if "--size-mib" in sys.argv else 160) << 20
# Generous for a busy machine: without a QUIC close the peer would wait its 30 s idle time-out.
HEARD_LIMIT = 5.0


class ServeMember(Member):
    """`dj-tarsel serve` through its WebSocket bridge (a minimal RFC 6455 client)."""

    def __init__(self, home, relay):
        super().__init__(MODE)
        self.proc = subprocess.Popen([f"{BIN}/dj-tarsel", "serve", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=member_env(home, relay), text=True)
        url = self.proc.stdout.readline().strip()
        m = re.match(r"http://127\.0\.0\.1:(\d+)/\?token=(\S+)", url)
        assert m, f"serve printed {url!r}"
        port, token = m.group(1), m.group(2)
        # The printed token is good for one exchange: trade it for the session cookie.
        with socket.create_connection(("127.0.0.1", int(port))) as first:
            first.sendall(f"GET /?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := first.recv(4096):
                answer += chunk
        cookie = re.search(rb"Set-Cookie: djt_session=([0-9a-f]+)", answer)
        assert cookie, answer
        session = cookie.group(1).decode()
        self.sock = socket.create_connection(("127.0.0.1", int(port)))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\nCookie: djt_session={session}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._collect_stderr, daemon=True).start()

    def _exact(self, n):
        out = b""
        while len(out) < n:
            got = self.sock.recv(n - len(out))
            if not got:
                raise EOFError
            out += got
        return out

    def _read(self):
        try:
            message = b""
            while True:
                b0, b1 = self._exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._exact(8))[0]
                payload = self._exact(n)
                opcode = b0 & 0x0F
                if opcode == 8:
                    return
                if opcode in (0, 1):
                    message += payload
                    if b0 & 0x80:
                        self._deliver(json.loads(message))
                        message = b""
        except (EOFError, OSError):
            return

    def _write(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
                                if n < 65536 else bytes([0x80 | 127]) + struct.pack(">Q", n))
        with self.lock:
            self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


class DesktopMember(Member):
    """The desktop program; requests go through its page's in-process bridge (automation bus).
    Events do not leave the page: progress is read from the partial download on disk."""

    def __init__(self, home, relay, display):
        super().__init__(MODE)
        env = member_env(home, relay, dict(DISPLAY=display, DJT_AUTOMATION="1", GTK_A11Y="none", NO_AT_BRIDGE="1",
                                           XDG_RUNTIME_DIR=f"{home}/run"))
        env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.home = home
        self.proc = subprocess.Popen([f"{BIN}/dj-tarsel"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        threading.Thread(target=self._collect_stderr, daemon=True).start()
        deadline = time.time() + 90
        while True:
            try:
                if self._evaluate("return window.webkit && window.webkit.messageHandlers.djt ? 1 : 0;") == "1":
                    break
            except Exception:
                if time.time() > deadline:
                    raise
            time.sleep(0.5)

    def _evaluate(self, body):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "com.djtarsel.desktop", "--object-path",
                              "/com/djtarsel/desktop/Automation", "--method",
                              "com.djtarsel.desktop.Automation.Evaluate",
                              "'" + body.replace("\\", "\\\\").replace("'", "\\'") + "'"],
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.strip())
        return eval(out.stdout.strip())[0]

    def _write(self, text):
        # Fire and forget; the answer is kept in the page and fetched by wait().
        self._evaluate(f"window.__answers = window.__answers || {{}}; "
                       f"window.webkit.messageHandlers.djt.postMessage({json.dumps(text)})"
                       f".then(a => {{ window.__answers[{self.next_id}] = a; }}); return 1;")

    def wait(self, rid, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = json.loads(self._evaluate(f"return (window.__answers || {{}})[{rid}] || null;"))
            if got:
                return json.loads(got) if isinstance(got, str) else got
            time.sleep(0.2)
        raise AssertionError(f"no answer to request {rid}")

    def progress_until(self, transfer_id, at_least, timeout=120):
        data = f"{self.home}/data/com.djtarsel.desktop/p2p/blobs/data"
        deadline = time.time() + timeout
        first = None
        while time.time() < deadline:
            held = sum(os.stat(f"{data}/{n}").st_blocks * 512 for n in os.listdir(data)) if os.path.isdir(data) else 0
            if first is None and held > 0:
                first = held
            if held >= at_least:
                return first, held
            time.sleep(0.05)
        raise AssertionError(f"{transfer_id} never reached {at_least} bytes")


def member_modes(top):
    port = free_udp_port()
    relay_addr = f"127.0.0.1:{port}"
    relay = subprocess.Popen([f"{BIN}/tarsels-relay", "--listen", relay_addr], stderr=subprocess.DEVNULL)
    xvfb = None
    if MODE == "desktop":
        xvfb, display = start_xvfb()
    running = []

    def start(home, console=False):
        if MODE == "console" or console:
            m = ConsoleMember(BIN, home, relay_addr, tag=MODE)
        elif MODE == "serve":
            m = ServeMember(home, relay_addr)
        else:
            m = DesktopMember(home, relay_addr, display)
        running.append(m)
        return m

    try:
        music, downloads = f"{top}/a/Music", f"{top}/b/Descargas"
        os.makedirs(music)
        track = f"{music}/Largo.flac"
        make_file(track, SIZE, 7)

        # One desktop program per session bus: in that mode the provider runs as a console.
        def start_a():
            a = start(f"{top}/a", console=MODE == "desktop")
            a.ok("p2p_start")
            a.ok("p2p_configure_paths", authorizedRoots=[music])
            return a, a.ok("p2p_share_file", path=track)

        def start_b():
            b = start(f"{top}/b")
            b.ok("p2p_start")
            b.ok("p2p_configure_paths", authorizedRoots=[], downloadRoot=downloads)
            return b

        a, offer = start_a()
        b = start_b()

        # 1. B stops during the download.
        rid = b.send("p2p_download_file", transferId="t1", ticket=offer["ticket"], fileName="Largo.flac")
        _, before = b.progress_until("t1", 8 << 20)
        check(before < SIZE, f"the download was under way ({before >> 20} MiB of {SIZE >> 20}) when B was stopped")
        status, took, forced = b.stop_with(signal.SIGTERM)
        running.remove(b)
        print(f"B stopped {took:.2f} s after SIGTERM")
        check(status == 0 and not forced, f"B exits 0 on SIGTERM without a forced end ({status}, {took:.2f} s)")

        # 2. B restarts; the retry resumes from what it had verified.
        b = start_b()
        rid = b.send("p2p_download_file", transferId="t1", ticket=offer["ticket"], fileName="Largo.flac")
        resumed_at, reached = b.progress_until("t1", min(before + (4 << 20), SIZE // 2))
        print(f"retry resumed at {resumed_at >> 20} MiB (stopped at {before >> 20} MiB)")
        check(resumed_at >= before - (1 << 20), "the retry resumes from the verified offset")

        # 3. A stops during the retry: B hears of it at once.
        t0 = time.time()
        status, took, forced = a.stop_with(signal.SIGINT)
        running.remove(a)
        check(status == 0 and not forced, f"A exits 0 on SIGINT without a forced end ({status}, {took:.2f} s)")
        r = b.wait(rid, timeout=60)
        heard = time.time() - t0
        print(f"B's download ended {heard:.2f} s after A was signalled: {r.get('error')}")
        check(not r["ok"] and heard < HEARD_LIMIT, "the downloader learns of the provider's stop at once")

        # 4. A restarts; the retry completes whole and right.
        a, _ = start_a()
        got = b.ok("p2p_download_file", transferId="t1", ticket=offer["ticket"], fileName="Largo.flac")
        check(got["sha256"] == sha256(track) and got["bytes"] == SIZE, "the resumed download arrives whole")
        for m, sig in ((a, signal.SIGTERM), (b, signal.SIGINT)):
            status, took, forced = m.stop_with(sig)
            running.remove(m)
            check(status == 0 and not forced, f"an idle member exits 0 on {sig.name} ({took:.2f} s)")
    finally:
        for m in running:
            m.kill()
        relay.terminate()
        relay.wait(timeout=10)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


def servers(top):
    for sig in (signal.SIGTERM, signal.SIGINT):
        relay = subprocess.Popen([f"{BIN}/tarsels-relay", "--listen", f"127.0.0.1:{free_udp_port()}"],
                                 stderr=subprocess.PIPE, text=True)
        relay.stderr.readline()  # listening
        t0 = time.time()
        relay.send_signal(sig)
        status = relay.wait(timeout=30)
        rest = relay.stderr.read()
        check(status == 0 and LAST_RESORT not in rest, f"tarsels-relay exits 0 on {sig.name} ({time.time() - t0:.2f} s)")

        cloud = subprocess.Popen([f"{BIN}/tarsels-cloud", "serve", "--ephemeral", "--listen", "127.0.0.1:0",
                                  "--data-dir", f"{top}/cloud-{sig.name}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = cloud.stdout.readline()
        check('"url"' in ready, f"tarsels-cloud started ({ready.strip() or cloud.stderr.read()[-300:]})")
        t0 = time.time()
        cloud.send_signal(sig)
        status = cloud.wait(timeout=60)
        rest = cloud.stderr.read()
        check(status == 0 and LAST_RESORT not in rest, f"tarsels-cloud exits 0 on {sig.name} ({time.time() - t0:.2f} s)")


def main():
    top = tempfile.mkdtemp(prefix=f"djt-stop-{MODE}-")
    os.chmod(top, 0o755)  # the cloud's own PostgreSQL runs as another user when we are root
    try:
        servers(top) if MODE == "servers" else member_modes(top)
        print(f"orderly stop ({MODE}): ok")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
