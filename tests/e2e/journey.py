"""What the Python journeys and benchmarks share: a display, a member's program and its bridge,
files to share, checks and waits."""
import hashlib, json, os, queue, random, shutil, signal, socket, subprocess, sys, threading, time

# What a program prints when its orderly stop overran and it ended itself.
LAST_RESORT = "orderly stop took longer"


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def member_env(home, relay, extra=None):
    """A member's environment: its own HOME and XDG folders, and the relay to use."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", DJT_P2P_RELAY=relay)
    env.update(extra or {})
    return env


def make_file(path, size, seed):
    """`size` pseudo-random bytes from `seed`, written a MiB at a time."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message, flush=True)


def wait_for(what, check, timeout=60.0, every=0.25):
    """Polls `check` until it returns something true; errors count as not yet."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as error:  # the program may still be starting
            last = error
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def start_xvfb():
    """A private X display; skips the test (77) where none can start."""
    if shutil.which("Xvfb") is None:
        print("SKIP: Xvfb is not installed")
        sys.exit(77)
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        print("SKIP: Xvfb could not start a display")
        sys.exit(77)
    return proc, ":" + number


def end_all(members, relay, top):
    """After a journey, whatever its state: kills the members, stops the relay and removes the
    temporary folder."""
    for m in members:
        try:
            m.stop(kill=True)
        except Exception:
            pass
    relay.terminate()
    relay.wait(timeout=10)
    shutil.rmtree(top, ignore_errors=True)


class Member:
    """One running program (`self.proc`) and its bridge: send (returns an id), wait, call, ok,
    events. Subclasses start the program and provide `_write`; what they read goes to `_deliver`.
    With a `tag`, the program's standard error is kept and echoed with the tag."""

    def __init__(self, tag=None):
        self.answers, self.events, self.next_id = {}, queue.Queue(), 0
        self.cv = threading.Condition()
        self.tag = tag
        self.stderr = []

    def _collect_stderr(self):
        for line in self.proc.stderr:
            self.stderr.append(line)
            sys.stderr.write(f"[{self.tag} {self.proc.pid}] {line}")

    def _deliver(self, msg):
        if "event" in msg:
            self.events.put(msg)
        else:
            with self.cv:
                self.answers[msg["id"]] = msg
                self.cv.notify_all()

    def send(self, cmd, **args):
        self.next_id += 1
        self._write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}))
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
        """The progress events of the transfer received so far."""
        out = []
        while True:
            try:
                e = self.events.get_nowait()
            except queue.Empty:
                return out
            if e["event"] == "djt-transfer-progress" and e["payload"]["transferId"] == transfer_id:
                out.append(e["payload"])

    def progress_until(self, transfer_id, at_least, timeout=120):
        """The first "downloading" event of the transfer, and the one that reaches `at_least`."""
        first = None
        deadline = time.time() + timeout
        while time.time() < deadline:
            e = self.events.get(timeout=deadline - time.time())["payload"]
            if e.get("transferId") != transfer_id or e["phase"] != "downloading":
                continue
            if first is None and e["receivedBytes"] > 0:
                first = e["receivedBytes"]
            if e["receivedBytes"] >= at_least:
                return first, e["receivedBytes"]
        raise AssertionError(f"{transfer_id} never reached {at_least} bytes")

    def stop_with(self, sig):
        """Sends `sig`; returns (exit status, seconds to exit, whether a forced end was reported).
        Needs a `tag` (the standard error kept)."""
        t0 = time.time()
        self.proc.send_signal(sig)
        status = self.proc.wait(timeout=30)
        took = time.time() - t0
        time.sleep(0.2)  # the stderr reader drains
        return status, took, any(LAST_RESORT in line for line in self.stderr)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class ConsoleMember(Member):
    """One `dj-tarsel console` from `bin_dir`, with its own HOME and XDG folders."""

    def __init__(self, bin_dir, home, relay, tag=None):
        super().__init__(tag)
        self.home = home
        self.proc = subprocess.Popen([f"{bin_dir}/dj-tarsel", "console"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE if tag else None,
                                     env=member_env(home, relay), text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        if tag:
            threading.Thread(target=self._collect_stderr, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._deliver(json.loads(line))

    def _write(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, kill=False):
        """Ends the console by closing its input, or by SIGKILL."""
        if kill:
            self.proc.send_signal(signal.SIGKILL)
        else:
            self.proc.stdin.close()
        self.proc.wait(timeout=30)
