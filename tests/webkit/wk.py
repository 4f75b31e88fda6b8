#!/usr/bin/python3
"""Drives the panel page in WebKitGTK for the tests: one JSON command per line on standard
input, one JSON answer per line on standard output.

Run with Debian's own interpreter (python3-gi, gir1.2-webkit2-4.1, gir1.2-gtk-3.0) on an X
display (DISPLAY) with a window manager. Commands:
  {"cmd": "open", "html": path, "url": page address, "width": w, "height": h,
   "hint": "none"|"slight"|"medium"|"full", "accel": "never"|"always", "at": [x, y]}
      a new window at x, y whose web view is w x h pixels, showing the page with the test bridge;
      answers when the page has loaded and its fonts are ready
  {"cmd": "hint", "hint": style}  changes GTK's hint style while the page is shown
  {"cmd": "eval", "body": js}      runs js as an async function body; answers its JSON value
  {"cmd": "shot", "x", "y", "w", "h"}   the web view's pixels as seen on the X screen
  {"cmd": "pointer", "x", "y"}     moves the X pointer to web-view coordinates (may lie outside)
  {"cmd": "button", "down": bool}  presses or releases the primary button
  {"cmd": "wait", "ms": n}         lets the main loop run for n milliseconds
  {"cmd": "close"}                 closes the window
  {"cmd": "quit"}
Every answer is {"ok": true, ...} or {"ok": false, "error": text}.
"""
import base64
import ctypes
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GdkX11, GLib, Gtk, WebKit2  # noqa: E402

# What the native side gives the page: a backend that records every event, then the bridge script
# that the editor's web view injects (ui/panel/bridge.js; the page carries no copy). Errors and
# failed loads are recorded by the bridge as uiJsError events.
STUB = """
window.__events = [];
window.__JUCE__ = { backend: { emitEvent(name, payload) {
  window.__events.push({ name, payload: JSON.parse(JSON.stringify(payload)) });
} } };
window.__consoleErrors = [];
(() => {
  const error = console.error;
  console.error = function (...args) { window.__consoleErrors.push(args.map(String).join(' ')); return error.apply(console, args); };
})();
"""

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "panel", "bridge.js"),
          encoding="utf-8") as bridge_file:
    BRIDGE = bridge_file.read()

HINTS = {"none": "hintnone", "slight": "hintslight", "medium": "hintmedium", "full": "hintfull"}
ACCEL = {
    "never": WebKit2.HardwareAccelerationPolicy.NEVER,
    "always": WebKit2.HardwareAccelerationPolicy.ALWAYS,
}


class XTest:
    """Real pointer input through the X server's XTest extension, so that GTK sees what a
    user's mouse would give it (grabs included)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display for pointer input")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)


class Driver:
    def __init__(self, out):
        self.out = out
        self.window = None
        self.view = None
        self.xtest = None
        self.busy = False
        self.queue = []
        self.buf = b""
        self.eof = False

    # ---- plumbing -------------------------------------------------------------------------

    def reply(self, obj):
        self.out.write(json.dumps(obj) + "\n")
        self.out.flush()
        self.busy = False
        GLib.idle_add(self.next_command)

    def fail(self, text):
        self.reply({"ok": False, "error": text})

    def on_stdin(self, fd, cond):
        data = os.read(fd, 65536)
        if not data:
            self.eof = True
            self.next_command()
            return False
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            if line.strip():
                self.queue.append(line)
        self.next_command()
        return True

    def next_command(self):
        if self.busy:
            return False
        if not self.queue:
            if self.eof:
                self.close_window()
                Gtk.main_quit()
            return False
        self.busy = True
        line = self.queue.pop(0)
        try:
            cmd = json.loads(line)
            getattr(self, "do_" + cmd["cmd"])(cmd)
        except Exception as e:  # the test sees every failure as an answer
            self.fail(f"{type(e).__name__}: {e}")
        return False

    def after(self, ms, fn):
        def run():
            try:
                fn()
            except Exception as e:
                self.fail(f"{type(e).__name__}: {e}")
            return False
        GLib.timeout_add(ms, run)

    # ---- commands -------------------------------------------------------------------------

    def do_open(self, cmd):
        self.close_window()
        settings = Gtk.Settings.get_default()
        settings.set_property("gtk-xft-antialias", 1)
        settings.set_property("gtk-xft-hinting", 1)
        settings.set_property("gtk-xft-hintstyle", HINTS[cmd.get("hint", "slight")])
        with open(cmd["html"], encoding="utf-8") as f:
            html = f.read()

        ucm = WebKit2.UserContentManager()
        ucm.add_script(WebKit2.UserScript.new(
            STUB + "\n" + BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        view = WebKit2.WebView.new_with_user_content_manager(ucm)
        ws = view.get_settings()
        ws.set_property("hardware-acceleration-policy", ACCEL[cmd.get("accel", "always")])
        ws.set_property("enable-developer-extras", False)
        self.requests = []
        view.connect("resource-load-started", lambda v, res, req: self.requests.append(req.get_uri()))

        win = Gtk.Window(title="Vexilo '27 WebKit check")
        win.set_default_size(cmd["width"], cmd["height"])
        win.set_resizable(True)
        win.add(view)
        self.window, self.view = win, view
        self.want = (cmd["width"], cmd["height"])
        state = {"loaded": False}

        def on_load(v, event):
            if event == WebKit2.LoadEvent.FINISHED:
                state["loaded"] = True

        view.connect("load-changed", on_load)
        win.move(*cmd.get("at", [300, 300]))  # room around it for drags that leave the window
        win.show_all()
        view.load_html(html, cmd.get("url", "http://panel.vexilo.test/panel.html"))
        deadline = GLib.get_monotonic_time() + 20_000_000

        def poll():
            alloc = view.get_allocation()
            if state["loaded"] and (alloc.width, alloc.height) == self.want and self.wm_ready():
                self.js("await document.fonts.ready;"
                        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                        "return [innerWidth, innerHeight];",
                        lambda size: self.reply({"ok": True, "inner": size, "requests": self.requests}))
                return False
            if GLib.get_monotonic_time() > deadline:
                self.fail(f"page not ready: loaded {state['loaded']}, view {alloc.width} x {alloc.height}")
                return False
            return True

        GLib.timeout_add(20, poll)

    def wm_ready(self):
        # A window manager decides where the window goes and gives it its size; drags and
        # focus behave as on a desktop only under one.
        screen = Gdk.Screen.get_default()
        return GdkX11.X11Screen.get_window_manager_name(screen) != "unknown"

    def js(self, body, done):
        def finished(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                text = value.to_json(0) if value is not None else None
                done(None if text in (None, "undefined") else json.loads(text))
            except Exception as e:
                self.fail(f"script: {e}")

        self.view.call_async_javascript_function(body, -1, None, None, None, None, finished)

    def do_eval(self, cmd):
        self.js(cmd["body"], lambda value: self.reply({"ok": True, "value": value}))

    def do_shot(self, cmd):
        # Let the last frame reach the X screen first.
        def take():
            Gdk.Display.get_default().sync()
            ox, oy = self.view.translate_coordinates(self.window, 0, 0)
            pb = Gdk.pixbuf_get_from_window(self.window.get_window(), ox + cmd["x"], oy + cmd["y"],
                                            cmd["w"], cmd["h"])
            if pb is None:
                return self.fail("no pixels from the window")
            self.reply({"ok": True, "width": pb.get_width(), "height": pb.get_height(),
                        "stride": pb.get_rowstride(), "channels": pb.get_n_channels(),
                        "pixels": base64.b64encode(pb.get_pixels()).decode()})

        self.after(cmd.get("settle", 50), take)

    def root_of(self, x, y):
        ox, oy = self.window.get_window().get_origin()[1:]
        vx, vy = self.view.translate_coordinates(self.window, 0, 0)
        return ox + vx + x, oy + vy + y

    def do_pointer(self, cmd):
        if self.xtest is None:
            self.xtest = XTest()
        self.xtest.move(*self.root_of(cmd["x"], cmd["y"]))
        self.after(cmd.get("settle", 30), lambda: self.reply({"ok": True}))

    def do_button(self, cmd):
        if self.xtest is None:
            self.xtest = XTest()
        self.xtest.button(bool(cmd["down"]))
        self.after(cmd.get("settle", 30), lambda: self.reply({"ok": True}))

    def do_hint(self, cmd):
        Gtk.Settings.get_default().set_property("gtk-xft-hintstyle", HINTS[cmd["hint"]])
        self.after(cmd.get("settle", 100), lambda: self.reply({"ok": True}))

    def do_wait(self, cmd):
        self.after(cmd["ms"], lambda: self.reply({"ok": True}))

    def close_window(self):
        if self.window is not None:
            self.window.destroy()
            self.window = self.view = None

    def do_close(self, cmd):
        self.close_window()
        self.reply({"ok": True})

    def do_quit(self, cmd):
        self.close_window()
        self.out.write(json.dumps({"ok": True}) + "\n")
        self.out.flush()
        Gtk.main_quit()


def main():
    # The answers get a descriptor of their own; whatever GTK, WebKit or its child processes
    # print goes to standard error.
    out = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    driver = Driver(out)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, driver.on_stdin)
    Gtk.main()


if __name__ == "__main__":
    main()
