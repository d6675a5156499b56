#!/usr/bin/env python3
"""The real desktop program under Xvfb on a private session bus.

Run as: dbus-run-session -- python3 desktop_test.py BINARY [SCREENSHOT_DIR]
Exit status 77 means skipped (Xvfb cannot start here).
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from journey import check, start_xvfb, wait_for  # noqa: E402,F401 (the other window journeys take them from here)

BIN = sys.argv[1]
SHOT_DIR = sys.argv[2] if len(sys.argv) > 2 else None
CLOUD_BIN = os.environ.get("TARSELS_CLOUD_BIN")
RESTING = "DJ Tarsels activo en segundo plano"


def gdbus(*args, timeout=20):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout.strip()


class X11:
    def __init__(self, display):
        self.display = display
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        assert self.dpy, "cannot open the X display"

    def toplevels(self):
        """Ids of the program's main windows (title "DJ Tarsels", not GTK's 10x10 leader)."""
        tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"], capture_output=True,
                              text=True).stdout
        return [m.group(1) for m in re.finditer(r"(0x[0-9a-f]+) \"DJ Tarsels\".*?(\d+)x(\d+)\+", tree)
                if int(m.group(2)) > 100]

    def mapped(self):
        for wid in self.toplevels():
            info = subprocess.run(["xwininfo", "-display", self.display, "-id", wid], capture_output=True,
                                  text=True).stdout
            if "Map State: IsViewable" in info:
                return wid
        return None

    def close(self, wid):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid, 16)
        event.xclient.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.dpy, int(wid, 16), 0, 0, ctypes.byref(event))
        self.x.XFlush(self.dpy)


class Program:
    def __init__(self, env, *args):
        self.env = env
        self.proc = subprocess.Popen([BIN, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def evaluate(self, body):
        """Runs `body` as a function in the page and returns its JSON result as text."""
        out = gdbus("--dest", "com.djtarsel.desktop", "--object-path", "/com/djtarsel/desktop/Automation",
                    "--method", "com.djtarsel.desktop.Automation.Evaluate",
                    "'" + body.replace("\\", "\\\\").replace("'", "\\'") + "'")
        return eval(out)[0]  # GVariant text of one string reads as a Python tuple

    def bridge(self, message):
        """Sends one raw message through the page's in-process bridge; returns the answer text."""
        return eval(self.evaluate(f"return await window.webkit.messageHandlers.djt.postMessage({message});"))

    def wait_ready(self):
        # The interface has asked the core where the cloud is and shows the sign-in screen
        # (rendered; a hidden window does not paint).
        wait_for("the interface to render the sign-in screen", lambda: self.evaluate(
            "return !!document.querySelector('.login-card');") == "true", timeout=90)

    def tray(self, prop):
        return gdbus("--dest", f"org.kde.StatusNotifierItem-{self.proc.pid}-1", "--object-path", "/StatusNotifierItem",
                     "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop)

    def tray_call(self, method, *args):
        return gdbus("--dest", f"org.kde.StatusNotifierItem-{self.proc.pid}-1", "--object-path", "/StatusNotifierItem",
                     "--method", f"org.kde.StatusNotifierItem.{method}", *args)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def invoke(program, cmd, args):
    import json
    return json.loads(program.bridge(json.dumps(json.dumps({"id": 1, "cmd": cmd, "args": args}))))


class Cloud:
    """A throw-away community cloud on a free port, with its protected owner."""

    def __init__(self, folder):
        import json
        os.chmod(os.path.dirname(folder), 0o711)  # the cluster runs as postgres when we are root
        os.makedirs(folder)
        self.proc = subprocess.Popen([CLOUD_BIN, "serve", "--ephemeral", "--data-dir", folder, "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.url, self.key = ready["url"], ready["publishableKey"]
        self.email, self.password = "owner@desktop.test", "Owner-12345"
        made = subprocess.run([CLOUD_BIN, "admin", "create-owner", "--email", self.email, "--artist-name", "DJ Dueña",
                               "--data-dir", folder], input=self.password + "\n", capture_output=True, text=True)
        if made.returncode != 0:
            raise RuntimeError(made.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(60)


FILL = """
const set = (label, value) => {
  const input = [...document.querySelectorAll('label')].find((l) => l.textContent === label).control;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
"""


def sign_in_and_look(app, cloud, shoot_now):
    """The sign-in screen and the shell in both themes, as screenshots."""
    def shoot(name):
        # After the page's next two frames, and a moment for the window to show them.
        app.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
        time.sleep(1)
        shoot_now(name)

    shoot("desktop-signin-light.png")
    app.evaluate("localStorage.setItem('djt-theme', 'dark'); location.reload(); return true;")
    app.wait_ready()
    wait_for("the reloaded sign-in screen to paint", lambda: app.evaluate(
        "return performance.getEntriesByName('djt-sign-in-painted').length > 0;") == "true")
    check(app.evaluate("return document.documentElement.dataset.theme;") == '"dark"',
          "a stored dark theme shows the sign-in screen dark")
    shoot("desktop-signin-dark.png")
    app.evaluate(FILL + f"set('Correo', '{cloud.email}'); set('Contraseña', '{cloud.password}');"
                 "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Entrar').click(); return true;")
    wait_for("the shell", lambda: app.evaluate("return !!document.querySelector('.app-shell');") == "true", timeout=30)
    check(True, "the owner signs in and the shell shows")
    wait_for("the network section", lambda: app.evaluate(
        "return document.querySelector('.main-nav').textContent.includes('Admin');") == "true")
    time.sleep(1.5)
    shoot("desktop-shell-dark.png")
    app.evaluate("document.querySelector('.theme-toggle').click(); return true;")
    check(app.evaluate("return localStorage.getItem('djt-theme');") == '"light"', "the toggle stores the light theme")
    time.sleep(0.5)
    shoot("desktop-shell-light.png")
    for tab, page in (("Charts", "charts-page"), ("Rooms", "rooms-page"), ("Messages", "messages-page"), ("Admin", "admin-page")):
        app.evaluate("[...document.querySelectorAll('.main-nav button')]"
                     f".find((b) => b.textContent.includes('{tab}')).click(); return true;")
        wait_for(f"the {tab} screen", lambda: app.evaluate(f"return !!document.querySelector('.{page}');") == "true")
        time.sleep(1)
        shoot(f"desktop-{page}.png")
    check(True, "the Charts, Rooms, Messages and Admin screens render in the window")
    app.evaluate("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Salir').click(); return true;")
    app.wait_ready()
    check(app.evaluate("return !!document.querySelector('.login-card');") == "true", "sign-out returns to sign-in")


def window_env(display, home):
    """The program's environment on `display` with its own HOME, XDG folders and automation."""
    env = dict(os.environ, DISPLAY=display, HOME=home, DJT_AUTOMATION="1", GTK_A11Y="none", NO_AT_BRIDGE="1",
               XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=f"{home}/run")
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def main():
    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="djt-desktop-")
    env = window_env(display, home)
    cloud = Cloud(os.path.join(home, "cloud")) if CLOUD_BIN else None
    if cloud:
        env.update(DJT_CLOUD_URL=cloud.url, DJT_CLOUD_PUBLISHABLE_KEY=cloud.key)
    x11 = X11(display)
    programs = []
    monitor = subprocess.Popen(["dbus-monitor", "--session", "interface='com.canonical.Unity.LauncherEntry'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        spawned_at = time.time()
        app = Program(env)
        programs.append(app)
        app.wait_ready()
        painted = float(wait_for("the first paint of the sign-in screen", lambda: app.evaluate(
            "const m = performance.getEntriesByName('djt-sign-in-painted')[0];"
            "return m ? performance.timeOrigin + m.startTime : 0;") != "0" and app.evaluate(
            "return performance.timeOrigin + performance.getEntriesByName('djt-sign-in-painted')[0].startTime;")))
        print(f"# figure: program start to the first painted sign-in screen: {painted - spawned_at * 1000:.0f} ms")
        wid = wait_for("the window to map", x11.mapped)
        check(True, "the window maps and the interface answers through the in-process bridge")

        shot = os.path.join(home, "window.png")

        def painted():
            subprocess.run(["import", "-display", display, "-window", "root", shot], check=True)
            n = int(subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True).stdout)
            return n if n > 50 else None

        # The first paint follows the page's fonts, a few seconds on a busy machine.
        colours = wait_for("the window to paint the interface", painted, timeout=60, every=1)
        if SHOT_DIR:
            shutil.copy(shot, os.path.join(SHOT_DIR, "desktop-window.png"))
        check(colours > 50, f"the screenshot is not blank ({colours} colours)")
        geometry = subprocess.run(["xwininfo", "-display", display, "-id", wid], capture_output=True, text=True).stdout
        check("Width: 1512" in geometry and "Height: 945" in geometry, "the window opens at 1512 x 945")

        def shoot(name):
            subprocess.run(["import", "-display", display, "-window", wid, os.path.join(SHOT_DIR or home, name)],
                           check=True)

        if cloud and invoke(app, "get_cloud_settings", {}).get("ok"):
            sign_in_and_look(app, cloud, shoot)
        else:
            print("# the core names no run-time cloud: the signed-in part is left out")

        entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.djtarsel.desktop.desktop")
        pref = os.path.join(env["XDG_CONFIG_HOME"], "com.djtarsel.desktop", "autostart.preference")
        check(os.path.exists(entry) and open(pref).read() == "enabled", "a first start turns the login item on")

        check(re.search(r"<'dj-tarsel-background'>", app.tray("Id")) is not None, "the tray item has its identifier")
        check(RESTING in app.tray("ToolTip") and app.tray("Title") == "(<''>,)", "the tray item rests")
        check(invoke(app, "set_transfer_badge", {"count": 3}) == {"id": 1, "ok": True, "result": None},
              "set_transfer_badge 3 answers null")
        check(app.tray("Title") == "(<'3'>,)", "the tray title reads 3")
        check("DJ Tarsels activo · 3 descarga(s) terminada(s)" in app.tray("ToolTip"), "the tooltip counts 3")
        invoke(app, "set_transfer_badge", {"count": 0})
        check(app.tray("Title") == "(<''>,)" and RESTING in app.tray("ToolTip"), "count 0 restores the resting state")

        answer = app.bridge('"not json"')
        check('"ok":false' in answer, "a malformed bridge message gets an error answer")
        answer = app.bridge("42")
        check('"ok":false' in answer, "a message that is not text gets an error answer")
        check(invoke(app, "no_such_command", {})["error"] == "unknown command: no_such_command",
              "an unknown command gets an error answer")
        check(invoke(app, "plugin:app|version", {})["result"] == "0.2.33", "the version is 0.2.33")

        x11.close(wid)
        wait_for("the window to hide", lambda: x11.mapped() is None)
        check(app.proc.poll() is None, "closing hides the window and the process stays")
        check(invoke(app, "get_runtime_platform", {})["result"] == "linux-x86_64", "a hidden window answers commands")

        app.tray_call("ContextMenu", "1", "1")
        app.tray_call("SecondaryActivate", "1", "1")
        time.sleep(1)
        check(x11.mapped() is None, "right and middle clicks on the tray item do nothing")
        app.tray_call("Activate", "1", "1")
        wait_for("the tray click to show the window", x11.mapped)
        check(True, "a left click on the tray item shows the window")

        x11.close(x11.mapped())
        wait_for("the window to hide", lambda: x11.mapped() is None)
        second = subprocess.run([BIN], env=env, timeout=60, capture_output=True)
        check(second.returncode == 0, "a second launch hands over and ends")
        wait_for("the second launch to show the window", x11.mapped)
        check(True, "a second launch shows the running window")
        app.stop()

        monitor.terminate()
        signals = monitor.communicate(timeout=10)[0]
        check("application://com.djtarsel.desktop.desktop" in signals and "int64 3" in signals
              and "int64 0" in signals, "the launcher badge signal carried 3, then 0")

        hidden = Program(env, "--autostart")
        programs.append(hidden)
        hidden.wait_ready()
        check(x11.mapped() is None, "--autostart starts with no mapped window")
        subprocess.run([BIN, "--autostart"], env=env, timeout=60)
        time.sleep(1)
        check(x11.mapped() is None, "another start at login leaves the window hidden")
        hidden.stop()

        for variant in (["--autostart=1"], ["--AUTOSTART"]):
            shown = Program(env, *variant)
            programs.append(shown)
            shown.wait_ready()
            wait_for("the window to map", x11.mapped)
            check(True, f"{variant[0]} is not the launch argument: the window shows")
            shown.stop()
            wait_for("the window to go", lambda: not x11.toplevels())
    finally:
        for program in programs:
            program.stop()
        if cloud:
            cloud.stop()
        if monitor.poll() is None:
            monitor.kill()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("all desktop checks passed")
