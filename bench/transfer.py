#!/usr/bin/env python3
"""Side-by-side figures, files under /tmp deleted afterwards:
  share (import + hash) of a 2 GiB file against `b3sum --num-threads 1` on the same file;
  download of a 1 GiB blob on loopback against a plain TCP copy (socat) of the same file,
  transfer phase and whole command apart; peak memory of both programs.
With several build folders (e.g. before and after a change) each round runs them in turn,
beside a fresh reference, so that a busy machine weighs on all of them alike.

usage: bench/run transfer BIN_DIR [BIN_DIR...] [--share-gib N] [--download-gib N] [--rounds N]
"""
import os, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from journey import ConsoleMember, end_all, free_udp_port, make_file  # noqa: E402

BINS = [a for i, a in enumerate(sys.argv[1:], 1) if not a.startswith("--") and not sys.argv[i - 1].startswith("--")]


def arg(name, default):
    return float(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - t


def main():
    share_bytes = int(arg("--share-gib", 2) * (1 << 30))
    dl_bytes = int(arg("--download-gib", 1) * (1 << 30))
    rounds = int(arg("--rounds", 1))
    for r in range(rounds):
        for bin_dir in BINS:
            print(f"-- round {r + 1}, {bin_dir}", flush=True)
            one_run(bin_dir, share_bytes, dl_bytes)


def one_run(bin_dir, share_bytes, dl_bytes):
    top = tempfile.mkdtemp(prefix="djt-bench-", dir="/tmp")
    relay_addr = f"127.0.0.1:{free_udp_port()}"
    relay = subprocess.Popen([f"{bin_dir}/tarsels-relay", "--listen", relay_addr, "--rate-mib", "0"])
    members = []
    try:
        music = f"{top}/a/Music"
        os.makedirs(music)
        a = ConsoleMember(bin_dir, f"{top}/a", relay_addr)
        b = ConsoleMember(bin_dir, f"{top}/b", relay_addr)
        members += [a, b]
        a.ok("p2p_start")
        b.ok("p2p_start")
        a.ok("p2p_configure_paths", authorizedRoots=[music])
        b.ok("p2p_configure_paths", authorizedRoots=[], downloadRoot=f"{top}/b/Descargas")

        # Share against b3sum, the file in the page cache for both (--share-gib 0 skips it).
        if share_bytes:
            big = f"{music}/share.wav"
            make_file(big, share_bytes, 7)
            subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
            ref = timed(["b3sum", "--num-threads", "1", big], stdout=subprocess.DEVNULL)
            t = time.perf_counter()
            a.ok("p2p_share_file", path=big)
            ours = time.perf_counter() - t
            print(f"share {share_bytes / (1 << 30):.2f} GiB: dj-tarsel {ours:.2f} s   b3sum --num-threads 1 {ref:.2f} s"
                  f"   ratio {ours / ref:.2f}x")
            os.remove(big)

        # Download against a plain TCP copy.
        track = f"{music}/download.flac"
        make_file(track, dl_bytes, 8)
        offer = a.ok("p2p_share_file", path=track)
        port = free_udp_port()
        sink = f"{top}/tcp-copy"
        server = subprocess.Popen(["socat", "-b", "262144", "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"OPEN:{sink},creat,trunc"])
        time.sleep(0.3)
        tcp = timed(["socat", "-b", "262144", "-u", f"OPEN:{track}", f"TCP:127.0.0.1:{port}"])
        server.wait(timeout=60)
        os.remove(sink)

        t0 = time.perf_counter()
        rid = b.send("p2p_download_file", transferId="bench", ticket=offer["ticket"], fileName="download.flac")
        first = verifying = None
        while True:
            e = b.events.get(timeout=600)
            now = time.perf_counter()
            p = e["payload"]
            if p.get("transferId") != "bench":
                continue
            if p["phase"] == "downloading" and p["receivedBytes"] > 0 and first is None:
                first = now
            if p["phase"] == "verifying":
                verifying = now
            if p["phase"] == "completed":
                break
        r = b.wait(rid, timeout=600)
        whole = time.perf_counter() - t0
        assert r["ok"], r
        mib = dl_bytes / (1 << 20)
        transfer = verifying - (first or t0)
        print(f"download {mib:.0f} MiB: transfer phase {transfer:.2f} s ({mib / transfer:.0f} MiB/s), "
              f"whole command {whole:.2f} s   plain TCP copy {tcp:.2f} s ({mib / tcp:.0f} MiB/s)   "
              f"transfer rate {100 * tcp / transfer:.0f}% of TCP")
        print(f"peak memory: provider {peak_kib(a.proc.pid) / 1024:.1f} MiB, downloader {peak_kib(b.proc.pid) / 1024:.1f} MiB")
    finally:
        end_all(members, relay, top)


if __name__ == "__main__":
    main()
