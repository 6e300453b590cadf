"""The real window under Xvfb, driven through WebKitWebDriver.

The launcher as the window tests build it (OstrevanLauncher-e2e: the same
program, with automation allowed): its window, its embedded files, and calls
from the page through the Bridge into a real App (with no update server, so
nothing leaves the machine). The test host (window_host.cpp, the same shell
and Bridge) for what the launcher cannot be made to do on demand: events, a
method the Bridge does not know, quitting from another thread, what reached
the native side. What the page's policy and the bridge keep out: script that
is not one of the page's files, frames, other origins, callers other than
the bridge of the top frame. OstrevanLauncher itself, which players get,
never lets a driver in.

Screenshots go to $OST_BUILD_DIR/screenshots/; what the driver and the
programs it started wrote, to $OST_BUILD_DIR/tests/window/driver.log.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Display, Driver, free_port  # noqa: E402

BUILD = os.environ.get("OST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
LAUNCHER = os.path.join(BUILD, "tests/window/OstrevanLauncher-e2e")
RELEASE = os.path.join(BUILD, "launcher/OstrevanLauncher")
HOST = os.path.join(BUILD, "tests/window/ost_window_host")
SHOTS = os.path.join(BUILD, "screenshots")

# The bound methods, in the Bridge's order.
METHODS = [
    "Start", "State", "SetChannel", "Root", "GameDir", "SignIn", "VerifyEmail", "ResendCode", "SignOut",
    "OAuthBegin", "OAuthPoll", "OAuthFinish", "OAuthLinkPoll", "PlanUpdate", "Update", "Play",
    "ChooseFolder", "OpenFolder", "Install", "ChooseInstallFolder", "OpenInstalled",
    "SelfUpdateAvailable", "UpdateSelf", "News", "OpenWebsite",
]

PAGE_FILES = {
    "index.html": "text/html",
    "style.css": "text/css",
    "app.js": "text/javascript",
    "backdrop.png": "image/png",
    "ostrevan_pixel.ttf": "font/ttf",
}

# Text that must reach the page as it is and never run: quotes, backslashes,
# the end of a script element, U+2028, and code that marks the page if it
# is ever evaluated, in a string, a template or markup.
HOSTILE = "q\"u'o\\te</script><script>window.__ran=1</script>\u2028${window.__ran=2}\"+(window.__ran=3)+\""

tmp = None
display = None
driver = None


def setUpModule():
    global tmp, display, driver
    tmp = tempfile.TemporaryDirectory()
    os.makedirs(SHOTS, exist_ok=True)
    display = Display().__enter__()
    env = {k: v for k, v in display.env().items() if not k.startswith("OSTREVAN_")}
    d = tmp.name
    env.update({
        "OSTREVAN_AUTOMATION": "1",
        "OSTREVAN_LAUNCHER_HOME": d + "/home",
        # Root() is ProgramFiles/Ostrevan: the way to a result the test chooses.
        "ProgramFiles": d + "/" + HOSTILE,
        "HOME": d + "/user", "XDG_CACHE_HOME": d + "/cache", "XDG_DATA_HOME": d + "/data",
        "SteamAppId": "", "OST_HOST_DONE": d + "/host-done",
    })
    # No keyring or session bus of the developer's; GTK's own settings (the
    # folder chooser's) stay in memory.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["GSETTINGS_BACKEND"] = "memory"
    log = os.path.join(BUILD, "tests/window/driver.log")
    open(log, "w").close()
    driver = Driver(env, log=log).__enter__()


def tearDownModule():
    driver.__exit__(None, None, None)
    display.__exit__(None, None, None)
    tmp.cleanup()


def wrapped(binary, code_file):
    """The program under /bin/sh, which writes its exit code to `code_file`."""
    return "/bin/sh", ["-c", '"$1"; echo $? > "$2"', "sh", binary, code_file]


def exit_code(code_file, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(code_file):
            with open(code_file) as f:
                text = f.read().strip()
            if text:
                return int(text)
        time.sleep(0.05)
    return None


class Listener:
    """A TCP port on 127.0.0.1 that counts the connections made to it: where
    the foreign addresses of the tests point, so that any attempt to reach
    one shows, whatever its scheme (a TLS handshake never completes here)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def png_pixels(path):
    """Width, height and a pixel reader of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    assert depth == 8 and ctype in (2, 6), (depth, ctype)
    bpp = 3 if ctype == 2 else 4
    raw, stride = zlib.decompress(idat), w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ft, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


class LauncherWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = driver.session(LAUNCHER)
        # The page has run its start: its first call has been answered.
        cls.page.wait_for("return document.readyState === 'complete' && "
                          "document.querySelector('.panel:not(.hidden)') !== null")

    @classmethod
    def tearDownClass(cls):
        cls.page.delete()

    def test_window_and_bound_object(self):
        p = self.page
        self.assertEqual(p.title(), "Ostrevan")
        rect = p.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1280, 720))
        self.assertEqual(p.url_of_page(), "ostrevan://app/index.html")
        self.assertEqual(p.run("return Object.keys(window.ostrevan)"), ["on"] + METHODS)
        # The page cannot replace or change the object.
        self.assertEqual(p.run("window.ostrevan = null; window.ostrevan.Root = null;"
                               "return [typeof window.ostrevan.Root, Object.isFrozen(window.ostrevan)]"),
                         ["function", True])

    def test_embedded_files_with_their_types_and_404_for_others(self):
        got = self.page.run_async("""
            const out = {};
            for (const name of arguments[0]) {
              const r = await fetch(name);
              const body = await r.blob();
              out[name] = [r.status, body.type, body.size];
            }
            return out;""", list(PAGE_FILES) + ["nope.js", "../frontend/app.js", "icons/ostrevan-16.png", "/"])
        for name, mime in PAGE_FILES.items():
            size = os.path.getsize(os.path.join(SOURCE, "launcher/frontend", name))
            self.assertEqual(got[name], [200, mime, size], name)
        for name in ["nope.js", "../frontend/app.js", "icons/ostrevan-16.png", "/"]:
            self.assertEqual(got[name][0], 404, name)

    def test_the_page_works_under_its_policy(self):
        # Its files carry the policy, a missing one too; the font, the
        # backdrop and the image the style sheet draws from a data: address
        # still load under it.
        got = self.page.run_async("""
            const policies = [];
            for (const name of ["index.html", "app.js", "nope.js"]) {
              policies.push((await fetch(name)).headers.get("Content-Security-Policy"));
            }
            await document.fonts.ready;
            const load = (src) => new Promise((resolve) => {
              const img = new Image();
              img.onload = () => resolve(img.naturalWidth);
              img.onerror = () => resolve(0);
              img.src = src;
            });
            // url("data:...") as the style sheet gives it.
            const arrow = getComputedStyle(document.getElementById("channel")).backgroundImage;
            return {policies, fonts: [...document.fonts].map((f) => [f.family, f.status]),
                    backdrop: await load("backdrop.png"),
                    arrow: await load(arrow.slice(arrow.indexOf('"') + 1, arrow.lastIndexOf('"')))};""")
        policy = got["policies"][0] or ""
        self.assertEqual(got["policies"], [policy] * 3)
        directives = {d.strip() for d in policy.split(";")}
        for d in ["default-src 'none'", "script-src 'self'", "frame-src 'none'", "child-src 'none'",
                  "object-src 'none'", "base-uri 'none'", "form-action 'none'"]:
            self.assertIn(d, directives)
        self.assertEqual(got["fonts"], [["Ostrevan", "loaded"]])
        self.assertEqual(got["backdrop"], 640)
        self.assertEqual(got["arrow"], 10)

    def test_the_same_call_many_times_at_once(self):
        got = self.page.run_async("""
            const calls = [];
            for (let i = 0; i < 60; i++) calls.push(ostrevan.GameDir(i % 3 ? "live" : "test"));
            return await Promise.all(calls);""")
        root = tmp.name + "/" + HOSTILE + "/Ostrevan"
        self.assertEqual(got, [root + ("/_live_" if i % 3 else "/_test_") for i in range(60)])

    def test_rejections_carry_the_reason_as_a_string(self):
        got = self.page.run_async("""
            const out = [];
            for (const call of [() => ostrevan.GameDir(7), () => ostrevan.GameDir(),
                                () => ostrevan.SignIn("a", "b", "yes")]) {
              try { out.push(["resolved", await call()]); } catch (e) { out.push([typeof e, e]); }
            }
            return out;""")
        self.assertEqual(got, [
            ["string", "GameDir: argument 1 must be a string"],
            ["string", "GameDir: expects 1 argument, got 0"],
            ["string", "SignIn: argument 3 must be a boolean"],
        ])

    def test_a_hostile_result_arrives_intact_and_never_runs(self):
        got = self.page.run_async("""
            const scripts = document.scripts.length;
            const root = await ostrevan.Root();
            const other = await ostrevan.GameDir("elsewhere");
            await new Promise((r) => setTimeout(r, 50));
            return [root, other, window.__ran === undefined, document.scripts.length === scripts];""")
        root = tmp.name + "/" + HOSTILE + "/Ostrevan"
        self.assertEqual(got, [root, root, True, True])

    def test_first_state_screenshot(self):
        shot = os.path.join(SHOTS, "window-first-state.png")
        self.page.screenshot(shot)
        w, h, pixel = png_pixels(shot)
        self.assertEqual((w, h), (1280, 720))
        # Painted by the page: the backdrop and the text, not one flat colour.
        colours = {pixel(x, y) for x in range(0, w, 16) for y in range(0, h, 16)}
        self.assertGreater(len(colours), 50)
        print("screenshot:", shot, file=sys.stderr)


class LauncherClosing(unittest.TestCase):
    def test_closing_while_a_call_waits_for_a_dialog_ends_with_0(self):
        code = os.path.join(tmp.name, "launcher-exit")
        page = driver.session(*wrapped(LAUNCHER, code))
        try:
            page.wait_for("return document.readyState === 'complete'")
            # The folder chooser holds its call's thread until it is answered;
            # closing the window answers it, and the call ends after the window.
            page.run("window.__chosen = ostrevan.ChooseFolder(); return 1")
            time.sleep(0.3)
            page.run("setTimeout(() => window.close(), 10); return 1")
            self.assertEqual(exit_code(code), 0)
        finally:
            page.delete()


class BridgeThroughWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = driver.session(HOST)
        cls.page.wait_for("return document.readyState === 'complete'")

    @classmethod
    def tearDownClass(cls):
        cls.page.delete()

    def test_a_method_the_bridge_does_not_know_is_rejected(self):
        got = self.page.run_async("try { return await ostrevan.Vanished(); } catch (e) { return [typeof e, e]; }")
        self.assertEqual(got, ["string", 'unknown method "Vanished"'])

    def test_events_before_and_after_subscribing(self):
        got = self.page.run_async("""
            const got = [];
            await ostrevan.Emit("tick", '{"n":1}');
            ostrevan.on("tick", (v) => got.push(["a", v]));
            ostrevan.on("tick", () => { throw new Error("a failing handler"); });
            ostrevan.on("tick", (v) => got.push(["b", v]));
            ostrevan.on("tock", (v) => got.push(["tock", v]));
            await ostrevan.Emit("tick", '{"n":2}');
            const whenAnswered = got.length;
            await ostrevan.Emit("tick", arguments[0]);
            await ostrevan.Emit("tick", "null");
            return {got, whenAnswered, ran: window.__ran === undefined};""", json.dumps(HOSTILE))
        self.assertEqual(got["got"], [["a", {"n": 2}], ["b", {"n": 2}], ["a", HOSTILE], ["b", HOSTILE],
                                      ["a", None], ["b", None]])
        # An event sent before a call's answer reaches the page before it.
        self.assertEqual(got["whenAnswered"], 2)
        self.assertTrue(got["ran"])

    def test_answers_for_a_replaced_document_are_dropped(self):
        p = self.page

        def reload(first_call=""):
            p.run("window.__old = true;" + first_call + "setTimeout(() => location.reload(), 50); return 1")
            p.wait_for("return document.readyState === 'complete' && window.__old === undefined")

        reload()
        # The first call of a document; the next document's first call has its id.
        reload("ostrevan.Echo('400');")
        self.assertEqual(p.run_async("return await ostrevan.Echo('800')"), "800")

    def test_the_background_shows_where_the_page_paints_nothing(self):
        shot = os.path.join(SHOTS, "window-background.png")
        self.page.screenshot(shot)
        w, h, pixel = png_pixels(shot)
        self.assertEqual((w, h), (640, 400))
        for x, y in [(0, 0), (320, 200), (639, 399)]:
            self.assertEqual(pixel(x, y), (0x0D, 0x0F, 0x1E))


class OnlyThePageAndItsBridge(unittest.TestCase):
    """The host's page under the window's policy: nothing but the bridge of
    the top frame reaches a method (Marks() answers with what did), no script
    but the page's own files runs, no frame shows a document, and no other
    origin is reached (a listener counts every attempt)."""

    @classmethod
    def setUpClass(cls):
        cls.foreign = Listener()
        cls.page = driver.session(HOST)
        cls.page.wait_for("return document.readyState === 'complete'")
        cls.page.run("window.__violations = [];"
                     "document.addEventListener('securitypolicyviolation',"
                     "  (e) => window.__violations.push(e.effectiveDirective));"
                     "return 1")

    @classmethod
    def tearDownClass(cls):
        cls.page.delete()
        cls.foreign.close()

    def foreign_url(self, name):
        return f"https://127.0.0.1:{self.foreign.port}/{name}"

    def test_only_the_bridge_of_the_top_frame_reaches_a_method(self):
        p = self.page
        # A child frame made by script, and one whose document would be
        # markup that posts to the handler as soon as it loads.
        p.run("""
            for (const [id, srcdoc] of [["blank", null], ["srcdoc", arguments[0]]]) {
              const f = document.createElement("iframe");
              f.id = id;
              if (srcdoc !== null) f.srcdoc = srcdoc;
              document.body.append(f);
            }
            return 1""", "<script>webkit.messageHandlers.ostrevan.postMessage("
                         "{id: 1, method: 'Mark', args: '[\"srcdoc-script\"]'})</script>")
        # Straight to the message handler, which every frame sees, past the
        # bridge: without its key and with a guessed one.
        post = """
            window.webkit.messageHandlers.ostrevan.postMessage(
                {id: 1, method: "Mark", args: JSON.stringify([arguments[0]]), key: arguments[1]});
            return typeof window.ostrevan;"""
        bridge = {"top": p.run(post, "top", None), "top-guessed-key": p.run(post, "top-guessed-key", "A" * 43)}
        for frame in ("blank", "srcdoc"):
            p.enter_frame("#" + frame)
            try:
                bridge[frame] = p.run(post, frame, None)
            finally:
                p.leave_frames()
        marks = p.run_async("await ostrevan.Mark('bridge'); return await ostrevan.Marks()")
        self.assertEqual(marks, ["bridge"])
        # The bridge is in the top frame alone; no frame shows a document of its own.
        self.assertEqual(bridge, {"top": "object", "top-guessed-key": "object", "blank": "undefined",
                                  "srcdoc": "undefined"})
        self.assertEqual(p.run("return [...document.querySelectorAll('iframe')]"
                               ".map((f) => [f.contentWindow.location.href, f.contentDocument.body.innerHTML])"),
                         [["about:blank", ""], ["about:blank", ""]])
        p.run("document.querySelectorAll('iframe').forEach((f) => f.remove()); return 1")

    def test_script_that_is_not_a_file_of_the_page_never_runs(self):
        got = self.page.run_async("""
            window.__ran = [];
            const ran = (what) => `window.__ran.push("${what}")`;
            const script = (fill) => {
              const s = document.createElement("script");
              fill(s);
              document.body.append(s);
            };
            const cases = {
              inline: () => script((s) => { s.textContent = ran("inline"); }),
              data: () => script((s) => { s.src = "data:text/javascript," + ran("data"); }),
              foreign: () => script((s) => { s.src = arguments[0]; }),
              markup: () => document.body.append(document.createRange().createContextualFragment(
                  `<script>${ran("markup")}<\\/script>`)),
              handler: () => document.body.insertAdjacentHTML("beforeend",
                  `<img src="missing.png" onerror='${ran("handler")}'>`),
              link: () => {
                const a = document.createElement("a");
                a.href = "javascript:" + ran("link");
                document.body.append(a);
                a.click();
              },
              eval: () => eval(ran("eval")),
              timer: () => setTimeout(ran("timer"), 0),
            };
            const thrown = {};
            const before = window.__violations.length;
            for (const [name, run] of Object.entries(cases)) {
              try { run(); } catch (e) { thrown[name] = e.name; }
            }
            await new Promise((r) => setTimeout(r, 500));
            return {ran: window.__ran, thrown, cases: Object.keys(cases).length,
                    violations: window.__violations.slice(before)};""", self.foreign_url("code.js"))
        self.assertEqual(got["ran"], [])
        self.assertEqual(got["thrown"], {"eval": "EvalError"})
        # Each was refused by the policy's script-src (-elem, -attr) and said so.
        self.assertEqual(len(got["violations"]), got["cases"], got["violations"])
        for directive in got["violations"]:
            self.assertTrue(directive.startswith("script-src"), directive)
        self.assertEqual(self.foreign.connections, 0)

    def test_no_other_origin_is_reached(self):
        p = self.page
        p.run("window.__still = 'here'; return 1")
        got = p.run_async("""
            const [page, form] = arguments;
            const out = {};
            const f = document.createElement("iframe");
            f.src = page;
            document.body.append(f);
            out.opened = window.open(page) === null;
            const sheet = document.createElement("link");
            sheet.rel = "stylesheet";
            sheet.href = page;
            document.head.append(sheet);
            new Image().src = page;
            out.fetched = await fetch(page).then(() => "answered", (e) => e.name);
            const post = document.createElement("form");
            post.method = "post";
            post.action = form;
            document.body.append(post);
            post.submit();
            location.href = page;
            await new Promise((r) => setTimeout(r, 500));
            out.frame = f.contentWindow.location.href;
            f.remove();
            post.remove();
            return out;""", self.foreign_url("page.html"), self.foreign_url("form"))
        self.assertEqual(got, {"opened": True, "fetched": "TypeError", "frame": "about:blank"})
        # The top frame stayed on its document.
        self.assertEqual(p.run("return [location.href, window.__still]"), ["ostrevan://app/host.html", "here"])
        self.assertEqual(self.foreign.connections, 0)


class AutomationOnlyInTestBuilds(unittest.TestCase):
    def test_only_a_test_build_lets_a_driver_in(self):
        # WebKitWebDriver reaches a window through the inspector server the
        # program starts at WEBKIT_INSPECTOR_SERVER. OstrevanLauncher ignores
        # OSTREVAN_AUTOMATION and never starts one; neither does the test
        # build without the variable.
        for binary, automation, opens in [(LAUNCHER, "1", True), (LAUNCHER, None, False), (RELEASE, "1", False)]:
            with self.subTest(program=os.path.basename(binary), automation=automation):
                self.assertEqual(self.driver_port_opens(binary, automation), opens)

    def driver_port_opens(self, binary, automation):
        port = free_port()
        env = {k: v for k, v in driver.env.items() if k != "OSTREVAN_AUTOMATION"}
        env.update({"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}",
                    "OSTREVAN_LAUNCHER_HOME": os.path.join(tmp.name, "automation-home")})
        if automation:
            env["OSTREVAN_AUTOMATION"] = automation
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            # Once its window shows, its web context, and with it the server, exists.
            end = time.monotonic() + 30
            while not shown(proc.pid, env):
                if proc.poll() is not None:
                    err.seek(0)
                    self.fail("the launcher ended (%d) before its window showed: %s"
                              % (proc.returncode, err.read().decode(errors="replace")))
                self.assertLess(time.monotonic(), end, "the launcher's window did not show")
                time.sleep(0.05)
            end = time.monotonic() + 3
            while time.monotonic() < end:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    time.sleep(0.05)
            return False
        finally:
            proc.terminate()
            proc.wait(15)
            err.close()


def shown(pid, env):
    """Whether process `pid` shows a window on the test's display."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env, capture_output=True)
    return r.returncode == 0 and r.stdout.strip() != b""


class HostQuitting(unittest.TestCase):
    def test_quit_from_another_thread_ends_with_0_after_the_calls(self):
        code = os.path.join(tmp.name, "host-exit")
        page = driver.session(*wrapped(HOST, code))
        try:
            page.wait_for("return document.readyState === 'complete'")
            page.run("ostrevan.ChooseFolder(); setTimeout(() => ostrevan.Quit(), 300); return 1")
            self.assertEqual(exit_code(code), 0)
            with open(os.path.join(tmp.name, "host-done")) as f:
                self.assertEqual(f.read(), "closed\n")
        finally:
            page.delete()


if __name__ == "__main__":
    unittest.main(verbosity=2)
