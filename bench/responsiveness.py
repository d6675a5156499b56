#!/usr/bin/env python3
"""How long a quick async command waits while disk work runs: the longest and the 99th-percentile
answer time of `p2p_cancel_download` (an unknown id: no disk, no network), asked every 10 ms
while the same program shares a 2 GiB file and scans a tree of 100,000 media files, against the
same command on an idle program. Several builds are measured alternately in one run, so a busy
machine weighs on all of them alike.

usage: bench/run responsiveness BIN_DIR [BIN_DIR...] [--rounds N] [--share-gib N] [--files N]
"""
import os, shutil, statistics, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from journey import ConsoleMember, make_file  # noqa: E402

args = sys.argv[1:]


def option(name, default):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return float(value)
    return default


ROUNDS = int(option("--rounds", 2))
SHARE = int(option("--share-gib", 2) * (1 << 30))
FILES = int(option("--files", 100_000))
BINS = args


def ping_while(console, busy):
    """Answer times (ms) of the quick command, every 10 ms for as long as `busy` runs."""
    times, done = [], threading.Event()

    def work():
        busy()
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    while not done.is_set():
        t = time.perf_counter()
        console.ok("p2p_cancel_download", transferId="ping")
        times.append((time.perf_counter() - t) * 1000)
        time.sleep(0.01)
    worker.join()
    return times


def one_round(bin_dir, top, music, tree):
    home = tempfile.mkdtemp(dir=top)
    c = ConsoleMember(bin_dir, home, "127.0.0.1:9")
    try:
        c.ok("p2p_start")
        c.ok("p2p_configure_paths", authorizedRoots=[music, tree])
        idle = ping_while(c, lambda: time.sleep(2))

        def busy():
            done = threading.Event()
            threading.Thread(target=lambda: (c.ok("p2p_scan_folder", root=tree), done.set())).start()
            c.ok("p2p_share_file", path=f"{music}/big.wav")
            done.wait()

        loaded = ping_while(c, busy)
        return idle, loaded
    finally:
        c.stop(kill=True)
        shutil.rmtree(home, ignore_errors=True)


def summary(times):
    times = sorted(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    return f"max {max(times):8.1f} ms  p99 {p99:7.1f} ms  median {statistics.median(times):5.1f} ms  ({len(times)} asks)"


def main():
    top = tempfile.mkdtemp(prefix="djt-resp-", dir="/tmp")
    try:
        music, tree = f"{top}/Music", f"{top}/Tree"
        os.makedirs(music)
        make_file(f"{music}/big.wav", SHARE, 3)
        for i in range(FILES):
            d = f"{tree}/{i // 1000:03d}"
            if i % 1000 == 0:
                os.makedirs(d)
            open(f"{d}/{i:06d} Track.mp3", "wb").close()
        results = {b: ([], []) for b in BINS}
        for r in range(ROUNDS):
            for b in BINS:
                idle, loaded = one_round(b, top, music, tree)
                results[b][0].extend(idle)
                results[b][1].extend(loaded)
                print(f"round {r + 1} {b}: busy {summary(loaded)}", flush=True)
        print(f"== quick async command while sharing {SHARE >> 30} GiB and scanning {FILES} files "
              f"({ROUNDS} rounds, builds alternated)")
        for b in BINS:
            print(f"{b}\n  idle: {summary(results[b][0])}\n  busy: {summary(results[b][1])}")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
