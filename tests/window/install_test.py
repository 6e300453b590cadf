"""Install and uninstall through the real executable: a copy of the built
launcher (OstrevanLauncher-e2e, the build that lets the driver in) in a
"Downloads" folder shows the install panel under Xvfb, the page's Install
button runs the administrator step (directly, as the tests run as root),
the setup copy starts the installed copy and quits; then the
installed copy's "--uninstall" asks through GTK message dialogs, answered
with xdotool as a player would with the keyboard.

Every machine-wide place (ProgramFiles, ProgramData, PUBLIC, the user's
cache, data and home folders) lies in a temporary folder; there is no
session bus. What the driver and the launchers wrote goes to
$OST_BUILD_DIR/tests/window/install-driver.log.
"""

import filecmp
import hashlib
import json
import os
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import wait_until  # noqa: E402
from webdriver import Display, Driver  # noqa: E402

BUILD = os.path.abspath(os.environ.get("OST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build")))
LAUNCHER = os.path.join(BUILD, "tests/window/OstrevanLauncher-e2e")
LOG = os.path.join(BUILD, "tests/window/install-driver.log")
EXE = "OstrevanLauncher"
UNINSTALL_KEY = "SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/Ostrevan"
GAME_MARKER = ".ostrevan-installed.json"


def running(exe):
    """The ids of live processes whose program is the file `exe`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            # A process that has ended but is not reaped yet has no program.
            if os.readlink(f"/proc/{name}/exe") == exe:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def descendants(pids):
    """The ids of the live processes below `pids` (the browser's helpers)."""
    parents = {}
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                # The parent's id follows the state, after the name's closing parenthesis.
                parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    found, todo = [], list(pids)
    while todo:
        above = todo.pop()
        children = [pid for pid, parent in parents.items() if parent == above]
        found += children
        todo += children
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def end_processes(exe, timeout=15):
    """Ends every process of the test's own program file `exe` by its id, and
    waits for the helpers it started too: they write into the test's folders."""
    pids = running(exe)
    helpers = descendants(pids)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_until(lambda: not running(exe), timeout, "the end of " + exe)
    end_helpers(helpers, timeout)


def end_helpers(pids, timeout=15):
    """Waits for the browser's helpers of a launcher that has ended: they end
    on their own soon after it, else they are killed."""
    try:
        wait_until(lambda: not any(alive(pid) for pid in pids), timeout, "the end of the launcher's helpers")
    except TimeoutError:
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def acl(path):
    """The ACL entries of a file (getfacl, without comments)."""
    out = subprocess.run(["getfacl", "--omit-header", "--absolute-names", path],
                         capture_output=True, text=True, check=True).stdout
    return {line.split("#")[0].strip() for line in out.splitlines() if line.strip()}


def desktop_entry(path):
    """The keys of a desktop entry's [Desktop Entry] group."""
    keys = {}
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "[Desktop Entry]", lines[:1]
    for line in lines[1:]:
        if line and not line.startswith("#"):
            k, _, v = line.partition("=")
            keys[k] = v
    return keys


def snapshot(*paths):
    """Every file and folder under `paths`: kind, mode and a digest of the content."""
    seen = {}

    def note(p):
        st = os.lstat(p)
        digest = ""
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        seen[p] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), digest)

    for top in paths:
        if not os.path.lexists(top):
            seen[top] = None
            continue
        note(top)
        for folder, dirs, names in os.walk(top):
            for n in dirs + names:
                note(os.path.join(folder, n))
    return seen


class Machine:
    """The machine-wide and per-user places of one test, in a temporary folder."""

    def __init__(self, work, display):
        self.work = work
        d = lambda *p: os.path.join(work, *p)  # noqa: E731
        # A blank in the path, as in "Program Files": entries must quote it.
        self.program_files = d("Program Files")
        self.program_data = d("ProgramData")
        self.public = d("Public")
        self.cache = d("user", "cache")
        self.root = os.path.join(self.program_files, "Ostrevan")
        self.exe = os.path.join(self.root, "Launcher", EXE)
        self.home = os.path.join(self.cache, "Ostrevan")
        self.start_menu = os.path.join(self.program_data, "Microsoft", "Windows", "Start Menu", "Programs")
        self.desktop = os.path.join(self.public, "Desktop")
        self.key_file = os.path.join(self.program_data, "ostrevan-registry", "HKEY_LOCAL_MACHINE",
                                     UNINSTALL_KEY + ".json")
        self.downloaded = d("Downloads", EXE)
        for folder in (self.program_files, self.program_data, self.desktop, self.cache, d("Downloads"),
                       d("user", "home"), d("user", "data"), d("user", "config")):
            os.makedirs(folder)
        with open(LAUNCHER, "rb") as src, open(self.downloaded, "wb") as dst:
            dst.write(src.read())
        os.chmod(self.downloaded, 0o755)

        env = {k: v for k, v in display.env().items()
               if not k.startswith("OSTREVAN_") and k not in ("SteamAppId", "PKEXEC_UID", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "OSTREVAN_AUTOMATION": "1",
            "ProgramFiles": self.program_files, "ProgramData": self.program_data, "PUBLIC": self.public,
            "XDG_CACHE_HOME": self.cache, "HOME": d("user", "home"), "XDG_DATA_HOME": d("user", "data"),
            "XDG_CONFIG_HOME": d("user", "config"),
            # GTK's own settings stay in memory.
            "GSETTINGS_BACKEND": "memory",
        })
        self.env = env

    def old_game(self):
        """A game version of the oldest per-user layout: the home's "game" folder."""
        folder = os.path.join(self.home, "game")
        os.makedirs(folder)
        marker = {"version": "1.0.0.7", "exe": "", "files": None, "created": "0001-01-01T00:00:00Z"}
        with open(os.path.join(folder, GAME_MARKER), "w") as f:
            json.dump(marker, f, indent=1)
        with open(os.path.join(folder, "data.bin"), "w") as f:
            f.write("old build")
        return folder


class Screen:
    """The windows on the test's display, found by their process; dialogs
    answered with the keyboard. Without a window manager nothing gives a new
    window the focus: each answer first sets it on the dialog."""

    def __init__(self, env):
        self.env = env

    def xdotool(self, *args, timeout=10):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout.strip()

    def shown(self, pid):
        """The first shown window of process `pid` and its title, or None."""
        code, out = self.xdotool("search", "--onlyvisible", "--pid", str(pid))
        if code != 0 or not out:
            return None
        wid = out.split()[0]
        code, title = self.xdotool("getwindowname", wid)
        return (wid, title) if code == 0 else None

    def dialog(self, proc, after=None, timeout=30):
        """The dialog process `proc` shows next, other than window `after`: (window, title)."""
        def found():
            if proc.poll() is not None:
                raise AssertionError(f"the uninstaller ended with {proc.returncode} instead of asking")
            w = self.shown(proc.pid)
            return w if w and w[0] != after else None
        return wait_until(found, timeout, "a dialog of the uninstaller")

    def answer(self, proc, wid, key, tries=5):
        """Presses `key` on window `wid` until the window goes away."""
        for _ in range(tries):
            self.xdotool("windowfocus", "--sync", wid)
            self.xdotool("key", "--clearmodifiers", key)
            end = time.monotonic() + 3
            while time.monotonic() < end:
                if proc.poll() is not None or (self.shown(proc.pid) or (None,))[0] != wid:
                    return
                time.sleep(0.05)
        raise AssertionError(f"the dialog did not take {key}")


class InstallTest(unittest.TestCase):
    def setUp(self):
        for program in ("Xvfb", "WebKitWebDriver", "xdotool", "getfacl"):
            if subprocess.run(["sh", "-c", 'command -v "$1"', "sh", program], capture_output=True).returncode:
                self.fail(program + " is missing: run scripts/setup")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.display = Display().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.m = Machine(os.path.realpath(tmp.name), self.display)
        # Whatever happens, no launcher of this test outlives it.
        self.addCleanup(end_processes, self.m.downloaded)
        self.addCleanup(end_processes, self.m.exe)
        self.log = open(LOG, "ab")
        self.addCleanup(self.log.close)
        self.driver = Driver(self.m.env, log=LOG).__enter__()
        self.addCleanup(self.driver.__exit__, None, None, None)

    def install(self, desktop, before_install=lambda: None):
        """Runs the downloaded copy, presses Install with the desktop box as
        asked, and returns the id of the installed copy it started."""
        m = self.m
        code_file = os.path.join(m.work, "setup-exit")
        page = self.driver.session("/bin/sh", ["-c", '"$1"; echo $? > "$2"', "sh", m.downloaded, code_file])
        self.addCleanup(page.delete)
        page.wait_for("return !document.getElementById('setup').classList.contains('hidden')")
        self.assertEqual(page.run("return ['signin', 'setup-installed'].map("
                                  "(id) => document.getElementById(id).classList.contains('hidden'))"), [True, True])
        self.assertEqual(page.run("return document.getElementById('setup-root').textContent"), m.root)
        self.assertTrue(page.run("return document.getElementById('setup-desktop').checked"))
        before_install()
        setup_helpers = descendants(running(m.downloaded))
        if not desktop:
            page.click("#setup-desktop")
        self.assertEqual(page.run("return document.getElementById('setup-desktop').checked"), desktop)
        page.click("#setup-install")

        # The setup copy starts the installed one and ends.
        installed = wait_until(lambda: running(m.exe), 60, "the installed launcher")
        self.assertEqual(len(installed), 1, installed)
        wait_until(lambda: os.path.exists(code_file) and os.path.getsize(code_file), 30, "the setup copy's end")
        with open(code_file) as f:
            self.assertEqual(f.read().strip(), "0")
        self.assertEqual(running(m.downloaded), [])
        end_helpers(setup_helpers)
        # The driver serves one session at a time: this one's browser is gone.
        page.delete()
        return installed[0]

    def uninstaller(self):
        """The installed launcher's "--uninstall" on the test's display."""
        proc = subprocess.Popen([self.m.exe, "--uninstall"], env=self.m.env, stdout=self.log, stderr=self.log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def assert_entry(self, path, argv):
        e = desktop_entry(path)
        self.assertEqual(e["Type"], "Application")
        self.assertEqual(e["Name"], os.path.basename(path)[:-len(".desktop")])
        self.assertEqual(shlex.split(e["Exec"]), argv)
        self.assertEqual(e["Path"], os.path.dirname(self.m.exe))
        self.assertTrue(e["Icon"].startswith(os.path.dirname(self.m.exe) + "/"), e["Icon"])
        with open(e["Icon"], "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertTrue(os.access(path, os.X_OK), path)

    def test_install_from_downloads_then_uninstall(self):
        m = self.m
        # Placed once the setup copy runs: a game of the oldest layout found at
        # start-up would make the home folder itself the proposed root.
        old_game = []
        pid = self.install(desktop=True, before_install=lambda: old_game.append(m.old_game()))

        # The installed copy opens its window.
        _, title = wait_until(lambda: Screen(m.env).shown(pid), 60, "the installed launcher's window")
        self.assertEqual(title, "Ostrevan")

        # The files of the administrator step: the launcher, its folder and
        # its marker for administrators alone, the game folders for every player.
        self.assertTrue(filecmp.cmp(LAUNCHER, m.exe, shallow=False))
        marker = os.path.join(m.root, "Launcher", "installed.json")
        with open(marker, "rb") as f:
            self.assertEqual(f.read(), json.dumps({"root": m.root}, separators=(",", ":")).encode())
        self.assertEqual(acl(m.exe), {"user::rwx", "group::r-x", "other::r-x"})
        self.assertEqual(acl(marker), {"user::rw-", "group::r--", "other::r--"})
        for folder in (m.root, os.path.dirname(m.exe)):
            self.assertEqual(acl(folder), {"user::rwx", "group::r-x", "other::r-x"}, folder)
        for game in ("_live_", "_test_", "_dev_"):
            self.assertLessEqual({"group:users:rwx", "default:group:users:rwx"}, acl(os.path.join(m.root, game)))

        entries = [os.path.join(m.start_menu, "Ostrevan.desktop"),
                   os.path.join(m.start_menu, "Uninstall Ostrevan.desktop"),
                   os.path.join(m.desktop, "Ostrevan.desktop")]
        self.assert_entry(entries[0], [m.exe])
        self.assert_entry(entries[1], [m.exe, "--uninstall"])
        self.assert_entry(entries[2], [m.exe])

        with open(m.key_file) as f:
            self.assertEqual(json.load(f), {
                "DisplayName": "Ostrevan",
                "Publisher": "Vantorel, Inc.",
                "URLInfoAbout": "",
                "DisplayIcon": m.exe,
                "InstallLocation": m.root,
                "UninstallString": f'"{m.exe}" --uninstall',
                "NoModify": 1,
                "NoRepair": 1,
                "EstimatedSize": os.path.getsize(m.exe) // 1024,
            })

        # The setup copy adopted the per-user game and saved the root.
        self.assertFalse(os.path.exists(old_game[0]))
        with open(os.path.join(m.root, "_live_", GAME_MARKER)) as f:
            self.assertEqual(json.load(f)["version"], "1.0.0.7")
        with open(os.path.join(m.root, "_live_", "data.bin")) as f:
            self.assertEqual(f.read(), "old build")
        with open(os.path.join(m.home, "launcher.json")) as f:
            self.assertEqual(json.load(f)["install_root"], m.root)

        # Started again, the installed copy is the launcher, not the installer.
        end_processes(m.exe)
        page = self.driver.session(m.exe)
        try:
            page.wait_for("return document.readyState === 'complete' && "
                          "document.querySelector('.panel:not(.hidden)') !== null")
            self.assertEqual(page.run("return [...document.querySelectorAll('.panel:not(.hidden)')].map((e) => e.id)"),
                             ["signin"])
        finally:
            page.delete()
        end_processes(m.exe)

        # The uninstaller, answered No: nothing changes.
        watched = [m.start_menu, m.desktop, m.key_file, m.root, m.home]
        before = snapshot(*watched)
        screen = Screen(m.env)
        proc = self.uninstaller()
        wid, title = screen.dialog(proc)
        self.assertEqual(title, "Uninstall Ostrevan")
        screen.answer(proc, wid, "Escape")
        self.assertEqual(proc.wait(15), 0)
        self.assertEqual(snapshot(*watched), before)

        # Again, answered Yes: entries, key, the install root and the player's
        # home are all gone by the time the player is told so.
        proc = self.uninstaller()
        wid, title = screen.dialog(proc)
        self.assertEqual(title, "Uninstall Ostrevan")
        screen.answer(proc, wid, "Return")
        wid, title = screen.dialog(proc, after=wid)
        self.assertEqual(title, "Ostrevan")
        for path in entries + [m.key_file, m.home, m.root]:
            self.assertFalse(os.path.lexists(path), path)
        self.assertTrue(os.path.isdir(m.start_menu))
        self.assertTrue(os.path.isdir(m.program_files))
        screen.answer(proc, wid, "Return")
        self.assertEqual(proc.wait(15), 0)

    def test_without_the_desktop_box_no_desktop_entry(self):
        m = self.m
        self.install(desktop=False)
        self.assertTrue(os.path.isfile(os.path.join(m.start_menu, "Ostrevan.desktop")))
        self.assertTrue(os.path.isfile(os.path.join(m.start_menu, "Uninstall Ostrevan.desktop")))
        self.assertEqual(os.listdir(m.desktop), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
