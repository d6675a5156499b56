#!/usr/bin/env python3
"""The search, the folder browser and the player dock in the real desktop window under Xvfb.

Run as: dbus-run-session -- python3 discovery_window.py BINARY [SCREENSHOT_DIR]
Needs TARSELS_CLOUD_BIN. Exit status 77 means skipped (Xvfb cannot start here).

The owner signs in in the window; a folder of 1,200 media files and one real recording is
recorded as the owner's music folder and the window's own library runner publishes it; the
owner then searches it, walks it in the browser and plays the recording in the dock.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import desktop_test as d

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = "Bachata luminosa.wav"


def make_library(folder):
    subprocess.run([sys.executable, os.path.join(HERE, "..", "library", "make-plain-library.py"), folder, "1200"],
                   check=True)
    os.makedirs(os.path.join(folder, "Real"))
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=60", "-ac", "1",
                    "-ar", "22050", "-c:a", "pcm_s16le", os.path.join(folder, "Real", RECORDING)], check=True)


def main():
    if not d.CLOUD_BIN:
        print("SKIP: no TARSELS_CLOUD_BIN")
        sys.exit(77)
    xvfb, display = d.start_xvfb()
    home = tempfile.mkdtemp(prefix="djt-discovery-window-")
    env = d.window_env(display, home)
    library = os.path.join(home, "música")
    make_library(library)
    cloud = d.Cloud(os.path.join(home, "cloud"))
    env.update(DJT_CLOUD_URL=cloud.url, DJT_CLOUD_PUBLISHABLE_KEY=cloud.key)
    x11 = d.X11(display)
    app = None
    try:
        app = d.Program(env)
        app.wait_ready()
        wid = d.wait_for("the window to map", x11.mapped)

        def shoot(name):
            app.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
            time.sleep(1)
            subprocess.run(["import", "-display", display, "-window", wid, os.path.join(d.SHOT_DIR or home, name)],
                           check=True)

        def page(condition, what, timeout=60):
            return d.wait_for(what, lambda: app.evaluate(f"return !!({condition});") == "true", timeout=timeout)

        def click(selector, text=None):
            match = f"(b) => b.textContent.includes({json.dumps(text)})" if text else "() => true"
            app.evaluate(f"[...document.querySelectorAll({json.dumps(selector)})].find({match}).click(); return true;")

        app.evaluate(d.FILL + f"set('Correo', '{cloud.email}'); set('Contraseña', '{cloud.password}');"
                     "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Entrar').click(); return true;")
        page("document.querySelector('.app-shell')", "the shell", timeout=30)
        d.check(True, "the owner signs in")

        # The folder as the authorisation records it, then a sync request to the window's runner.
        recorded = app.evaluate("""
            const key = Object.keys(localStorage).find((k) => k.startsWith('sb-') && k.endsWith('-auth-token'));
            const session = JSON.parse(localStorage.getItem(key));
            const res = await fetch('%s/rest/v1/music_folders', { method: 'POST', headers: {
              apikey: '%s', Authorization: 'Bearer ' + session.access_token, 'Content-Type': 'application/json',
              Prefer: 'return=representation' },
              body: JSON.stringify({ owner_id: session.user.id, local_path: %s, display_name: 'música',
                                     authorization_confirmed_at: new Date().toISOString(), enabled: true }) });
            window.dispatchEvent(new CustomEvent('djt-library-sync-now', { detail: { userId: session.user.id } }));
            return res.status;""" % (cloud.url, cloud.key, json.dumps(library)))
        d.check(recorded == "201", "the music folder is recorded")

        click(".nav-item", "Search")
        page("document.getElementById('track-search-input')", "the search screen")
        deadline = time.monotonic() + 120
        while True:
            app.evaluate("""
                const input = document.getElementById('track-search-input');
                Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'pista');
                input.dispatchEvent(new Event('input', { bubbles: true }));
                input.form.requestSubmit(); return true;""")
            time.sleep(2)
            if app.evaluate("return document.querySelector('.count-badge').textContent;").startswith('"100 cargados'):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the catalogue was not published")
            click(".search-tab-label", "Todos los archivos")
        # Scrolling to the end loads the rest, page by page. The runner publishes in batches,
        # newest first: rows published after the search began sort before its cursor, so a
        # search that stops short is made again until the whole folder is in.
        def scrolled_to_end():
            last, still = None, 0
            while still < 10:
                count = app.evaluate(
                    "const p = document.querySelector('[data-testid=\"Filas de resultados\"]'); p.scrollTop = p.scrollHeight;"
                    "return document.querySelector('.count-badge').textContent;")
                if count == '"1200 resultados"':
                    return True
                still = still + 1 if count == last else 0
                last = count
                time.sleep(0.5)
            click(".search-tab-label", "Todos los archivos")
            app.evaluate("""
                const input = document.getElementById('track-search-input');
                Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'pista');
                input.dispatchEvent(new Event('input', { bubbles: true }));
                input.form.requestSubmit(); return true;""")
            time.sleep(2)
            return False
        d.wait_for("every page by scrolling", scrolled_to_end, timeout=120, every=0.5)
        d.check(True, "the window's runner published the folder and scrolling lists all 1200 files")
        app.evaluate("const p = document.querySelector('[data-testid=\"Filas de resultados\"]');"
                     "p.scrollTop = p.scrollHeight / 2; return true;")
        shoot("desktop-search.png")

        click(".search-tab-label", "Todos los archivos")
        app.evaluate("""
            const input = document.getElementById('track-search-input');
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'luminosa');
            input.dispatchEvent(new Event('input', { bubbles: true }));
            input.form.requestSubmit(); return true;""")
        page(f"document.querySelector('[aria-label=\"Reproducir {RECORDING}\"]')", "the recording's row")
        # Why a play is refused, for the failure message.
        app.evaluate("""
            const play = HTMLMediaElement.prototype.play;
            window.__playFailures = [];
            HTMLMediaElement.prototype.play = function () {
              const started = play.call(this);
              started.catch((e) => window.__playFailures.push(`${e} (${this.currentSrc}; media error ${
                this.error ? this.error.code + ' ' + this.error.message : 'none'})`));
              return started;
            };
            return true;""")
        click(f"[aria-label=\"Reproducir {RECORDING}\"]")
        page("document.querySelector('.player-play[aria-label=\"Pausar\"]') || "
             "document.querySelector('.player-error')", "the dock to start or say why")
        line = app.evaluate("return document.querySelector('.player-line').textContent;")
        d.check(app.evaluate("return !document.querySelector('.player-error');") == "true",
                f"the dock starts playing (it says {line}; {app.evaluate('return window.__playFailures;')})")
        source = json.loads(app.evaluate("return document.querySelector('.player-dock audio').currentSrc;"))
        d.check(source.startswith("http://127.0.0.1:") and "token=" in source,
                "the window's media element reads the file from the core's loopback media address")

        def position():
            return float(app.evaluate("return document.querySelector('.player-dock audio').currentTime;"))
        first = position()
        # On a busy machine the window's media pipeline can take a few seconds to get going.
        deadline = time.monotonic() + 10
        advanced = position()
        while advanced <= first + 0.5 and time.monotonic() < deadline:
            time.sleep(0.25)
            advanced = position()
        d.check(advanced > first + 0.5, f"playback advances in the window ({first:.1f} s, then {advanced:.1f} s)")
        page("document.querySelector('.player-time').textContent.endsWith('/ 01:00')", "the dock's length")
        # A seek with the position slider, as a member drags it: the element asks for a byte range.
        app.evaluate("""
            const el = document.querySelector('[aria-label="Posición"]');
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '14');
            el.dispatchEvent(new Event('input', { bubbles: true })); return true;""")
        page("document.querySelector('.player-dock audio').currentTime >= 14", "the seek to land", timeout=10)
        landed = position()
        shoot("desktop-dock.png")  # mid-track, time advancing
        d.check(position() > landed, f"a seek lands at {landed:.1f} s and playback goes on")
        page("/^00:([1-5][0-9]) \\/ 01:00$/.test(document.querySelector('.player-time').textContent) && "
             "document.querySelector('.player-dock audio').currentTime >= 14",
             "the dock's time after the seek")

        click(".nav-item", "Browser for files")
        page("document.querySelector('.dj-entry')", "the DJ list")
        app.evaluate("document.querySelector('.dj-entry').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));"
                     "return true;")
        page("document.querySelector('.root-entry')", "the roots")
        app.evaluate("document.querySelector('.root-entry').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));"
                     "return true;")
        page("document.querySelector('.folder-entry')", "the root's folders")
        shoot("desktop-browser.png")
        d.check(True, "the browser walks the owner's own folder")
    finally:
        if app:
            app.stop()
        cloud.stop()
        xvfb.terminate()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
