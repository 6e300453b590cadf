"""Driving the launcher's real window: Xvfb on a display it picks itself,
WebKitWebDriver (package webkit2gtk-driver) on a free loopback port, and a
small W3C WebDriver client over plain HTTP (standard library only).

The window allows automation only when OSTREVAN_AUTOMATION=1 is in its
environment, and only in a build made for it: OstrevanLauncher-e2e and
ost_window_host, or OstrevanLauncher configured with
-DOSTREVAN_WINDOW_AUTOMATION=ON; the launcher players get ignores the
variable. The driver starts the program with the driver's own environment,
so that is where it goes.

As a program it opens the launcher, prints the page's title and saves a
screenshot once the page has loaded (scripts/demo uses it with no display):

    python3 tests/window/webdriver.py build/tests/window/OstrevanLauncher-e2e shot.png

As a module:

    with Display() as display, Driver(display.env({"OSTREVAN_AUTOMATION": "1"})) as driver:
        session = driver.session(binary)
        print(session.title())
"""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DRIVER = "WebKitWebDriver"
# The key of an element reference in W3C WebDriver's answers.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Display:
    """Xvfb on the first free display number, without access control. With
    -noreset: by default an X server resets when its last client leaves and
    refuses connections meanwhile, so a window started just after another
    one ended failed now and then with "cannot connect to the display"."""

    def __init__(self, size="1280x800x24"):
        self.size = size
        self.proc = None
        self.name = None

    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp", "-screen", "0", self.size],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)

    def env(self, extra=None):
        """This process's environment pointed at the display (X11 only)."""
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({"DISPLAY": self.name, "GDK_BACKEND": "x11"})
        env.update(extra or {})
        return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


class Driver:
    """WebKitWebDriver on 127.0.0.1; `env` is what the started program gets."""

    def __init__(self, env, log=None):
        self.env = env
        self.log = log
        self.proc = None
        self.base = None

    def __enter__(self):
        # The port is picked free just before; another program taking it in
        # between makes the driver fail, and then we try another one.
        for _ in range(5):
            port = free_port()
            with open(self.log or os.devnull, "ab") as out:
                self.proc = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1"], env=self.env,
                                             stdout=out, stderr=subprocess.STDOUT)
            self.base = f"http://127.0.0.1:{port}"
            if self._ready():
                return self
            self.proc.kill()
            self.proc.wait()
        raise RuntimeError("WebKitWebDriver did not start")

    def _ready(self):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                request("GET", self.base + "/status", timeout=1)
                return True
            except (OSError, WebDriverError):
                time.sleep(0.05)
        return False

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def session(self, binary, args=(), timeout=30):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = request("POST", self.base + "/session", caps, timeout=timeout)
        return Session(self.base + "/session/" + value["sessionId"])


class Session:
    def __init__(self, url):
        self.url = url

    def cmd(self, method, path, body=None, timeout=30):
        return request(method, self.url + path, body, timeout)

    def title(self):
        return self.cmd("GET", "/title")

    def url_of_page(self):
        return self.cmd("GET", "/url")

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def run(self, script, *args):
        """Runs `script` as a function body in the page and returns its value."""
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=30):
        """Like run, for an async body: `return await ...` works inside."""
        body = "const done = arguments[arguments.length - 1];" \
               "(async (...args) => {" + script + "})(...Array.prototype.slice.call(arguments, 0, -1))" \
               ".then((v) => done({ok: true, value: v}), (e) => done({ok: false, error: String(e)}));"
        self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        r = self.cmd("POST", "/execute/async", {"script": body, "args": list(args)}, timeout=timeout + 5)
        if not r["ok"]:
            raise RuntimeError("the page's script failed: " + r["error"])
        return r["value"]

    def wait_for(self, script, *args, timeout=15):
        """Waits until `script` (a function body) returns something true; returns it."""
        end = time.monotonic() + timeout
        while True:
            try:
                v = self.run(script, *args)
            except WebDriverError as e:
                # The document was replaced while the script ran: ask the next one.
                if "unload" not in str(e) and "no such frame" not in str(e):
                    raise
                v = None
            if v:
                return v
            if time.monotonic() > end:
                raise TimeoutError("waited in vain for: " + script)
            time.sleep(0.05)

    def element(self, css):
        """The reference of the first element that matches `css`."""
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def click(self, css):
        """Clicks the element as a player would: it must be shown and not covered."""
        self.cmd("POST", "/element/" + self.element(css) + "/click", {})

    def type(self, css, text):
        """Types `text` into the element, key by key."""
        self.cmd("POST", "/element/" + self.element(css) + "/value", {"text": text})

    def enter_frame(self, css):
        """Runs what follows in the child frame of the element that matches `css`."""
        self.cmd("POST", "/frame", {"id": {ELEMENT_KEY: self.element(css)}})

    def leave_frames(self):
        """Runs what follows in the top frame again."""
        self.cmd("POST", "/frame", {"id": None})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def close_window(self):
        return self.cmd("DELETE", "/window")

    def delete(self):
        try:
            self.cmd("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass


def request(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            payload = r.read()
    except urllib.error.HTTPError as e:
        payload = e.read()
        try:
            v = json.loads(payload)["value"]
            raise WebDriverError(e.code, v.get("error"), v.get("message")) from None
        except (ValueError, KeyError, TypeError):
            raise WebDriverError(e.code, "unknown", payload.decode(errors="replace")) from None
    return json.loads(payload)["value"] if payload else None


def main(argv):
    if len(argv) != 3:
        print("usage: webdriver.py LAUNCHER SCREENSHOT.png", file=sys.stderr)
        return 2
    binary, shot = os.path.abspath(argv[1]), argv[2]
    with tempfile.TemporaryDirectory() as home, Display() as display:
        # A home of the caller's is kept (scripts/demo gives one).
        env = display.env({"OSTREVAN_AUTOMATION": "1"})
        env.setdefault("OSTREVAN_LAUNCHER_HOME", home)
        with Driver(env) as driver:
            session = driver.session(binary)
            try:
                print("title:", session.title())
                # Loaded: the first state shown, the font in use, and the patch
                # notes when the launcher has a website to ask.
                session.wait_for("return document.readyState === 'complete' && "
                                 "document.querySelector('.panel:not(.hidden)') !== null")
                news = session.run_async("await document.fonts.ready; return await ostrevan.News()")
                if news.get("website"):
                    session.wait_for("return !document.getElementById('news').classList.contains('hidden')")
                session.screenshot(shot)
                print("screenshot:", shot)
            finally:
                session.delete()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
