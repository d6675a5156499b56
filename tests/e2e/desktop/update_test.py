#!/usr/bin/env python3
"""A release applied end to end: the installed 0.2.33 window offers 0.2.34 in its update
prompt, the member presses install, the program quits and 0.2.34 comes up by itself; then a
release whose program exits at once leaves 0.2.33 running again.

Run as: dbus-run-session -- python3 update_test.py BINARY SOURCE_DIR BUILD_DIR CLOUD_BINARY [SCREENSHOT_DIR]
The 0.2.34 program is built from the same tree in SOURCE_DIR/build-v0234 (-DDJT_VERSION=0.2.34),
brought up to date here when it exists (or made here with DJT_E2E_BUILD_RELEASE=1).
Exit status 77 means skipped: no Xvfb, a core without the run-time cloud address, a build that
trusts a real release key rather than the local test key, or no build-v0234.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from desktop_test import X11, gdbus, window_env  # noqa: E402
from journey import check, start_xvfb, wait_for  # noqa: E402

BIN, SRC, BUILD, CLOUD_BIN = (os.path.abspath(a) for a in sys.argv[1:5])
SHOT_DIR = sys.argv[5] if len(sys.argv) > 5 else None
TEST_KEY_DIR = os.path.join(os.environ["HOME"], ".config", "dj-tarsels", "release-test-key")
PROMPT = "Actualización de DJ Tarsels disponible"


def trusted_key():
    text = open(os.path.join(BUILD, "generated", "djt", "release_key.hpp")).read()
    found = re.search(r'"(RW[A-Za-z0-9+/=]+)"', text)
    return found.group(1) if found else None


def evaluate(body):
    out = gdbus("--dest", "com.djtarsel.desktop", "--object-path", "/com/djtarsel/desktop/Automation",
                "--method", "com.djtarsel.desktop.Automation.Evaluate",
                "'" + body.replace("\\", "\\\\").replace("'", "\\'") + "'")
    return json.loads(eval(out)[0])


def invoke(cmd, args):
    message = json.dumps(json.dumps({"id": 1, "cmd": cmd, "args": args}))
    return json.loads(evaluate(f"return await window.webkit.messageHandlers.djt.postMessage({message});"))


def running_version():
    answer = invoke("plugin:app|version", {})
    return answer.get("result")


def our_processes(home):
    """Pids of programs started from the private home (the versions the updater starts)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(home + "/"):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def stop_ours(home):
    for pid in our_processes(home):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_for("our programs to end", lambda: not our_processes(home), timeout=20)


def run(args, env, **kw):
    done = subprocess.run(args, env=env, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {done.stderr}")
    return done.stdout


def build_release_version():
    """The same tree with another version setting, in its own build folder (the cache serves most).
    A second build is long on a busy machine, so the suite runs the journey once the folder has
    been built (README) or when DJT_E2E_BUILD_RELEASE=1 asks for the build here."""
    folder = os.path.join(SRC, "build-v0234")
    if not os.path.exists(os.path.join(folder, "bin", "dj-tarsel")) and os.environ.get("DJT_E2E_BUILD_RELEASE") != "1":
        print("SKIP: build-v0234 is not built (cmake -S . -B build-v0234 -G Ninja -DDJT_VERSION=0.2.34, then "
              "DJT_BUILD_DIR=build-v0234 scripts/build dj-tarsel), and DJT_E2E_BUILD_RELEASE=1 does not ask for it")
        sys.exit(77)
    env = dict(os.environ, DJT_BUILD_DIR=folder)
    if not os.path.exists(os.path.join(folder, "build.ninja")):
        run(["cmake", "-S", SRC, "-B", folder, "-G", "Ninja", "-DDJT_VERSION=0.2.34"], env)
    run(["nice", "-n", "10", os.path.join(SRC, "scripts", "build"), "dj-tarsel"], env)
    return folder


def publish(cloud, archive, version, env):
    out = run([CLOUD_BIN, "admin", "publish-release", "--data-dir", cloud["dir"], "--file", archive,
               "--signature", archive + ".minisig", "--version", version, "--platform", "linux-x86_64",
               "--public-url", cloud["url"]], env)
    return json.loads(out)


def press_install(expected_version, display):
    """The member's click on "Actualizar ahora" in the update prompt (kept as a screenshot)."""
    def prompt_heading():
        return evaluate(
            "const d = document.querySelector('[role=dialog][aria-label=\"" + PROMPT + "\"]');"
            "return d ? d.querySelector('h2').textContent : null;")
    heading = wait_for("the update prompt", prompt_heading, timeout=90)
    check(heading == f"DJ Tarsels {expected_version}", f"the window offers {expected_version} in its prompt")
    if SHOT_DIR:
        subprocess.run(["import", "-display", display, "-window", "root",
                        os.path.join(SHOT_DIR, f"update-prompt-{expected_version}.png")], check=False)
    evaluate("const d = document.querySelector('[role=dialog][aria-label=\"" + PROMPT + "\"]');"
             "[...d.querySelectorAll('button')].find(b => b.textContent.trim() === 'Actualizar ahora').click();"
             "return true;")


def names_run_time_cloud():
    """Whether the core follows DJT_CLOUD_URL, so the page and the updater use a cloud on a free port."""
    ask = json.dumps({"id": 1, "cmd": "get_cloud_settings", "args": {}}) + "\n"
    with tempfile.TemporaryDirectory(prefix="djt-update-ask-") as home:
        done = subprocess.run([BIN, "console"], input=ask, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                                       XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache"))
    return any(json.loads(line).get("ok") for line in done.stdout.splitlines() if line.startswith("{"))


def main():
    if not names_run_time_cloud():
        print("SKIP: the core names no run-time cloud (DJT_CLOUD_URL), so no cloud on a free port can serve it")
        sys.exit(77)
    key = trusted_key()
    test_pub = os.path.join(TEST_KEY_DIR, "minisign.pub")
    if not key or not os.path.exists(test_pub) or key not in open(test_pub).read():
        print("SKIP: this build trusts a release key other than the local test key")
        sys.exit(77)
    v0234 = build_release_version()

    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="djt-update-")
    cloud_dir = tempfile.mkdtemp(prefix="djt-update-cloud-")
    env = window_env(display, home)
    x11 = X11(display)
    cloud_proc = subprocess.Popen([CLOUD_BIN, "serve", "--ephemeral", "--data-dir", cloud_dir, "--listen",
                                   "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        ready = json.loads(cloud_proc.stdout.readline())
        cloud = {"url": ready["url"], "dir": cloud_dir}
        env["DJT_CLOUD_URL"] = ready["url"]
        env["DJT_CLOUD_PUBLISHABLE_KEY"] = ready["publishableKey"]
        versions = os.path.join(home, ".local/share/com.djtarsel.desktop/app")
        launcher = os.path.join(home, ".local/bin/dj-tarsel")
        signing = ["--key", os.path.join(TEST_KEY_DIR, "minisign.key"), "--out", os.path.join(home, "release")]

        run([os.path.join(SRC, "scripts", "install"), "--build", BUILD], env)
        check(os.readlink(os.path.join(versions, "current")) == "0.2.33" and os.access(launcher, os.X_OK),
              "scripts/install puts 0.2.33 in app/0.2.33 with the current link and the launcher")
        archive = run([os.path.join(SRC, "scripts", "package"), "--build", v0234, *signing], env).split("\n")[0]
        published = publish(cloud, archive, "0.2.34", env)
        check(published["version"] == "0.2.34", "0.2.34, built from the same tree, is packaged, signed and published")

        # First run: the prompt offers 0.2.34; the member installs it.
        first = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("0.2.33 to answer", lambda: running_version() == "0.2.33", timeout=90)
        wait_for("the window to map", x11.mapped)
        press_install("0.2.34", display)
        check(first.wait(60) == 0, "the program quits by itself after the install was accepted")
        wait_for("0.2.34 to answer", lambda: running_version() == "0.2.34", timeout=120)
        wait_for("the new version's window to map", x11.mapped)
        check(True, "the new version's window comes up by itself and get_version answers 0.2.34")
        check(os.readlink(os.path.join(versions, "current")) == "0.2.34", "current names 0.2.34")
        # The old version goes once the new one has stayed up through the install's grace.
        wait_for("0.2.33 to be removed", lambda: not os.path.exists(os.path.join(versions, "0.2.33")), timeout=60)
        check(True, "0.2.33 is removed once 0.2.34 has stayed up")
        shot = os.path.join(home, "updated.png")

        def painted():
            subprocess.run(["import", "-display", display, "-window", "root", shot], check=True)
            n = int(subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True).stdout)
            return n if n > 50 else None

        check(wait_for("the new window to paint", painted, timeout=60, every=1) > 50,
              "the new version's window paints the interface")
        if SHOT_DIR:
            shutil.copy(shot, os.path.join(SHOT_DIR, "updated-window.png"))
        stop_ours(home)

        # Second run: back on 0.2.33, a release whose program exits at once.
        run([os.path.join(SRC, "scripts", "install"), "--build", BUILD], env)
        broken = os.path.join(home, "exits-at-once")
        with open(broken, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(broken, 0o755)
        archive = run([os.path.join(SRC, "scripts", "package"), "--program", broken, "--version", "0.2.35",
                       *signing], env).split("\n")[0]
        publish(cloud, archive, "0.2.35", env)
        second = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("0.2.33 to answer", lambda: running_version() == "0.2.33", timeout=90)
        press_install("0.2.35", display)
        check(second.wait(60) == 0, "the program quits for the broken release")
        wait_for("a program to run again", lambda: our_processes(home), timeout=60)
        wait_for("0.2.33 to answer again", lambda: running_version() == "0.2.33", timeout=120)
        wait_for("the window to map again", x11.mapped)
        check(os.readlink(os.path.join(versions, "current")) == "0.2.33"
              and not os.path.exists(os.path.join(versions, "0.2.35")),
              "0.2.35 did not start: current is back on 0.2.33, which runs again, and 0.2.35 is gone")
    finally:
        stop_ours(home)
        cloud_proc.terminate()
        cloud_proc.wait(30)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(cloud_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("all update checks passed")
