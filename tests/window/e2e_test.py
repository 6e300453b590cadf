"""End to end through the real window: the e2e launcher build under Xvfb,
driven through WebKitWebDriver against a running ostrevan-devserver. A player
signs in, installs the sample build from the confirmation with its progress
bar, plays (the game redeems its launch code), gets the window back and signs
out.

What the driver and the launcher wrote goes to
$OST_BUILD_DIR/tests/window/e2e-driver.log.
"""

import hashlib
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import BUILD, DATA_FILE, GAME_EXE, LAUNCHER, Stage, wait_until  # noqa: E402
from webdriver import Display, Driver  # noqa: E402

VERSION = "1.0.0.1"
NAME, PASSWORD = "ann", "Ann-pass-1"


def visible(page, id_):
    return page.run("return !document.getElementById(arguments[0]).classList.contains('hidden')", id_)


def status(page):
    return page.run("return document.getElementById('status').textContent")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        work = self.tmp.name
        self.stage = Stage(work).__enter__()
        self.addCleanup(self.stage.__exit__, None, None, None)
        self.build = self.stage.publish(VERSION, channels=["live"])
        self.stage.add_account(NAME, PASSWORD, "ann@example.com")

        display = Display().__enter__()
        self.addCleanup(display.__exit__, None, None, None)
        self.report = os.path.join(work, "report.json")
        env = self.stage.launcher_env(display)
        # The game's options reach it through the launcher's environment; it
        # stays a moment after reporting, while the window is hidden.
        env.update({"OSTREVAN_SAMPLE_REPORT": self.report, "OSTREVAN_SAMPLE_SLEEP_MS": "1000"})
        driver = Driver(env, log=os.path.join(BUILD, "tests/window/e2e-driver.log")).__enter__()
        self.addCleanup(driver.__exit__, None, None, None)
        self.page = driver.session(LAUNCHER)
        self.addCleanup(self.page.delete)

    def test_sign_in_install_play_and_sign_out(self):
        p = self.page
        folder = os.path.join(self.stage.install_root(), "_live_")

        # Signed out, with the server's patch notes beside the form.
        p.wait_for("return document.readyState === 'complete'")
        wait_until(lambda: visible(p, "signin") and visible(p, "news"), 15, "the sign-in form and the notes")
        self.assertIn("Sign in", p.run("return document.getElementById('signin-btn').textContent"))
        self.assertFalse(visible(p, "account"))

        p.type("#user", NAME)
        p.type("#pass", PASSWORD)
        p.click("#signin-btn")
        wait_until(lambda: status(p) == "Not installed yet: v1.0.0 (build 1)", 15, "the signed-in state")
        self.assertEqual(p.run("return document.getElementById('who').textContent"), NAME)
        self.assertEqual(p.run("return document.getElementById('play').textContent"), "INSTALL")

        # The button asks PlanUpdate, and the confirmation shows what it found.
        p.click("#play")
        wait_until(lambda: visible(p, "confirm"), 15, "the update confirmation")
        self.assertEqual(p.run("return document.getElementById('confirm-title').textContent"),
                         "Install v1.0.0 (build 1)")
        size = sum(os.path.getsize(os.path.join(self.build, f)) for f in (GAME_EXE, DATA_FILE))
        self.assertEqual(p.run("return document.getElementById('c-size').textContent"),
                         f"{size / 1e6:.1f} MB (2 files)")
        self.assertFalse(os.path.exists(folder))

        # Every width the bar takes, from here on.
        p.run("""
            window.__widths = [];
            const fill = document.getElementById('fill');
            new MutationObserver(() => window.__widths.push(fill.style.width))
              .observe(fill, {attributes: true, attributeFilter: ['style']});
            return 1""")
        p.click("#c-yes")
        wait_until(lambda: status(p) == "Ready to play Live.", 30, "the installed state")
        self.assertFalse(visible(p, "confirm"))
        widths = [float(w.rstrip("%")) for w in p.run("return window.__widths") if w]
        self.assertTrue(any(0 < w < 100 for w in widths), widths)
        self.assertEqual(widths, sorted(widths))
        self.assertEqual(widths[-1], 100)
        self.assertEqual(p.run("return document.getElementById('play').textContent"), "PLAY")
        self.assertEqual(digest(os.path.join(folder, DATA_FILE)), digest(os.path.join(self.build, DATA_FILE)))
        self.assertTrue(os.access(os.path.join(folder, GAME_EXE), os.X_OK))

        # The game runs while the window is hidden, and the window comes back
        # with the page refreshed when it ends.
        # Recorded as they happen: the driver's click may return only after
        # the short game has already ended and the window came back.
        p.run("""window.__statuses = [];
            window.__hidden = false;
            const line = document.getElementById('status');
            new MutationObserver(() => window.__statuses.push(line.textContent))
              .observe(line, {childList: true, characterData: true, subtree: true});
            document.addEventListener('visibilitychange', () => {
              if (document.visibilityState === 'hidden') window.__hidden = true;
            });
            return 1""")
        p.click("#play")
        wait_until(lambda: "Starting the game..." in p.run("return window.__statuses"), 5, "the game's start")
        wait_until(lambda: os.path.exists(self.report) and os.path.getsize(self.report) > 0, 15, "the game's report")
        wait_until(lambda: p.run("return window.__hidden"), 5, "the window to hide")
        wait_until(lambda: status(p) == "Ready to play Live.", 15, "the window's refresh after the game")
        self.assertEqual(p.run("return document.visibilityState"), "visible")
        self.assertFalse(p.run("return document.getElementById('play').disabled"))
        with open(self.report) as f:
            report = json.load(f)
        self.assertEqual(report["launcher"], "1")
        self.assertTrue(report["launch_code"])
        self.assertEqual((report["redeemed"], report["username"]), (True, NAME), report.get("error"))
        self.assertEqual(report["folder"], os.path.realpath(folder))

        p.click("#signout")
        wait_until(lambda: visible(p, "signin"), 15, "the sign-in form after signing out")
        self.assertFalse(visible(p, "account") or visible(p, "game") or visible(p, "footer"))
        self.assertEqual(p.run("return document.getElementById('user').value"), NAME)


if __name__ == "__main__":
    unittest.main(verbosity=2)
