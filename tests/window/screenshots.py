"""Screenshots of the real window in its main states, taken under Xvfb through
WebKitWebDriver against a running ostrevan-devserver (the pieces of
e2e_test.py). The update is fed through a slow relay so that its progress
can be caught half-way.

    python3 tests/window/screenshots.py OUTDIR     (OST_BUILD_DIR names the build)
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import BUILD, LAUNCHER, SlowProxy, Stage, wait_until  # noqa: E402
from webdriver import Display, Driver  # noqa: E402

NAME, PASSWORD = "ann", "Ann-pass-1"
DATA_BYTES = 12_000_000
RATE = 3_000_000  # bytes per second through the relay: the install takes a few seconds


def main(argv):
    if len(argv) != 2:
        print("usage: screenshots.py OUTDIR", file=sys.stderr)
        return 2
    out = os.path.abspath(argv[1])
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work, Stage(work) as stage, Display() as display:
        stage.publish("1.4.2.87", channels=["live"], data_bytes=DATA_BYTES)
        stage.add_account(NAME, PASSWORD, "ann@example.com")
        port = int(stage.url.rsplit(":", 1)[1])
        relay = SlowProxy(port, RATE)
        try:
            env = stage.launcher_env(display, patcher_url=f"https://127.0.0.1:{relay.port}")
            with Driver(env, log=os.path.join(BUILD, "tests/window/screenshots-driver.log")) as driver:
                page = driver.session(LAUNCHER)
                try:
                    take(page, out, relay)
                finally:
                    page.delete()
        finally:
            relay.close()
    return 0


def take(p, out, relay):
    def shown(id_):
        return p.run("return !document.getElementById(arguments[0]).classList.contains('hidden')", id_)

    def status():
        return p.run("return document.getElementById('status').textContent")

    def shot(name, settled=True):
        # Painted as it stands: no transition half-way (the bar's, unless the
        # shot is of the update running), and a frame drawn since.
        if settled:
            p.wait_for("return document.getAnimations().length === 0")
        p.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
        path = os.path.join(out, name + ".png")
        p.screenshot(path)
        print(path)

    def text(id_):
        return p.run("return document.getElementById(arguments[0]).textContent", id_)

    wait_until(lambda: shown("signin") and shown("news"), 20, "the sign-in form and the notes")
    p.type("#user", NAME)
    shot("window-signed-out")

    # The account service's sentence for a wrong password, in the error colour.
    p.type("#pass", "not-" + PASSWORD)
    p.click("#signin-btn")
    wait_until(lambda: text("signin-msg") != "", 20, "the wrong password's message")
    shot("window-signin-refused")

    p.run("document.getElementById('pass').value = ''")
    p.type("#pass", PASSWORD)
    p.click("#signin-btn")
    wait_until(lambda: status().startswith("Not installed yet"), 20, "the signed-in state")
    p.click("#play")
    wait_until(lambda: shown("confirm"), 30, "the update confirmation")
    shot("window-update-confirmation")

    p.click("#c-yes")
    wait_until(lambda: 30 <= p.run("return parseFloat(document.getElementById('fill').style.width) || 0") <= 80
               and p.run("return document.getElementById('detail').textContent.includes('file')"),
               30, "the update half-way")
    shot("window-progress", settled=False)

    wait_until(lambda: status() == "Ready to play Live.", 60, "the installed state")
    shot("window-ready")

    # The update server gone: the next look at it names the address it could
    # not reach, inside the status box. Signing in again looks at it.
    relay.close()
    p.click("#signout")
    wait_until(lambda: shown("signin"), 20, "the sign-in form again")
    p.run("document.getElementById('user').value = ''; document.getElementById('pass').value = ''")
    p.type("#user", NAME)
    p.type("#pass", PASSWORD)
    p.click("#signin-btn")
    wait_until(lambda: "cannot be reached" in status(), 60, "the unreachable server's message")
    shot("window-server-unreachable")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
