#!/usr/bin/env python3
"""OstrevanLauncher.exe's entry under wine: "--version" names the build and
its platform; the windowed start looks for the WebView2 runtime before
anything else, and wine has none: it offers the runtime's download page in a
message box (answered here on an Xvfb display with xdotool) and ends with 1
having written nothing; the runtime's registrations are read as the system's
updater leaves them, its library's file version checked, and the variable and
the policy that name a fixed runtime honoured; every mode given the wrong
number of arguments ends with 1 and does nothing at all.

usage: launcher_modes_test.py LAUNCHER.EXE WINEPREFIX RUNTIME-120.DLL RUNTIME-90.DLL
(stand-ins for the runtime's library with those file versions)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = ""
PREFIX = ""
RUNTIME_120 = ""
RUNTIME_90 = ""
MISSING = b"cannot open the launcher window: the WebView2 runtime is not installed"
DOWNLOAD_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"
CLIENT_STATE = r"Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
POLICY = r"Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder"


def windows_path(path):
    """The path as a Windows program under wine sees it (Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(home=None, **extra):
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
    if home is not None:
        env["OSTREVAN_LAUNCHER_HOME"] = windows_path(home)
    env.update(extra)
    return env


def run(args, home=None, **extra):
    proc = subprocess.run(["wine", LAUNCHER, *args], env=wine_env(home, **extra), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def reg(*args):
    subprocess.run(["wine", "reg", *args], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)


class Display:
    """An Xvfb display of its own, for the message boxes of the windowed start,
    and a wine prefix of its own beside the tests' one: wine draws on the
    display its desktop process found when it started, and the tests' wine
    server may have started it without one."""

    def __init__(self):
        self.prefix = PREFIX.rstrip("/") + "-xvfb"
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            env = wine_env(WINEPREFIX=self.prefix)
            subprocess.run(["wine", "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, timeout=300)
        # No reset when the last client leaves: connections are refused meanwhile.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.name = ":" + self.proc.stdout.readline().decode().strip()

    def env(self, home, **extra):
        return wine_env(home, WINEPREFIX=self.prefix, DISPLAY=self.name, **extra)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=wine_env(WINEPREFIX=self.prefix), timeout=60)
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def answer(self, title, key, timeout=60):
        """Presses `key` in the window called `title` once it shows; False if it never does."""
        env = dict(os.environ, DISPLAY=self.name)
        end = time.time() + timeout
        while time.time() < end:
            found = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.split()
            if found:
                time.sleep(0.5)  # its buttons take their keys once it is drawn
                subprocess.run(["xdotool", "key", "--window", found[0], key], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return True
            time.sleep(0.3)
        return False


def tree(folder):
    """Every path below `folder`, to see that nothing was made or removed."""
    found = []
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), folder))
    return sorted(found)


class LauncherModes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ost-modes-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_version_names_the_build_and_its_platform(self):
        code, out, err = run(["--version"])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"OstrevanLauncher 1.0.0 windows-x86_64\r\n")
        self.assertEqual(err, b"")

    def test_without_the_runtime_the_windowed_start_writes_nothing_and_ends_with_1(self):
        folder = os.path.join(self.dir, "never made")
        # No mode: nothing, "--portable", and mode names in another case (not
        # modes). Without a display the offer cannot show: the sentence stays.
        for args in ([], ["--portable"], ["--PREPARE-FOLDER", windows_path(folder)], ["--Version"]):
            home = os.path.join(self.dir, "home %d" % len(args))
            code, out, err = run(args, home=home)
            self.assertEqual(code, 1, args)
            self.assertEqual(out, b"", args)
            self.assertIn(MISSING, err, args)
            self.assertEqual(tree(self.dir), [], args)

    def test_the_runtime_offer_opens_its_download_page_on_yes_only(self):
        # The browser wine asks for an address: a script that writes it down.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(self.dir, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        display = Display()
        try:
            for key, page in (("n", False), ("y", True)):
                home = os.path.join(self.dir, "home " + key)
                env = display.env(home, PATH=bin_dir + os.pathsep + os.environ["PATH"])
                proc = subprocess.Popen(["wine", LAUNCHER], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                shown = display.answer("Ostrevan", key)
                out, err = proc.communicate(timeout=120)
                self.assertTrue(shown, "the offer never showed")
                self.assertEqual(proc.returncode, 1, key)
                self.assertIn(MISSING, err, key)
                self.assertFalse(os.path.exists(home), key)
                # winebrowser hands the address on a moment after the box closes.
                end = time.time() + (20 if page else 3)
                while time.time() < end and not os.path.exists(opened):
                    time.sleep(0.2)
                if page:
                    with open(opened) as f:
                        self.assertEqual(f.read().split(), [DOWNLOAD_PAGE])
                else:
                    self.assertFalse(os.path.exists(opened), "No opened the page")
        finally:
            display.close()

    def test_the_runtime_is_found_through_its_registration_or_the_override_folder(self):
        runtime = os.path.join(self.dir, "EdgeWebView", "Application")
        def install(version, library):
            target = os.path.join(runtime, version, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if library:
                shutil.copy(library, target)
            else:
                with open(target, "wb") as f:
                    f.write(b"not a library")  # no file version
            return os.path.join(runtime, version)
        new = install("120.0.2210.91", RUNTIME_120)
        old = install("90.0.818.66", RUNTIME_90)
        unversioned = install("122.0.1.1", None)
        # Found, loaded, and then it has no runtime's entry: the player is
        # offered the runtime (no display here: the sentence stays).
        unusable = b"EmbeddedBrowserWebView.dll cannot be used"
        home = os.path.join(self.dir, "home")
        try:
            cases = [
                (new, unusable),
                (old, b"the WebView2 runtime is too old (version 90.0.818.66; this launcher needs 91.0.864.35"),
                (unversioned, b"carries no version"),
                (os.path.join(runtime, "121.0.1.1"), MISSING),  # registered, but not there
            ]
            for folder, sentence in cases:
                reg("add", "HKCU\\" + CLIENT_STATE, "/v", "EBWebView", "/d",
                    windows_path(os.path.join(folder, "EBWebView")), "/f")
                code, out, err = run([], home=home)
                self.assertEqual(code, 1, folder)
                self.assertIn(sentence, err, folder)
                # Only a runtime that is there and new enough lets the launcher go on and build its App.
                self.assertEqual(os.path.exists(home), sentence == unusable, folder)
                shutil.rmtree(home, ignore_errors=True)
        finally:
            reg("delete", "HKCU\\" + CLIENT_STATE, "/f")
        # The documented variable names a fixed runtime's folder.
        code, out, err = run([], WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=windows_path(new))
        self.assertIn(unusable, err)
        code, out, err = run([], WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=windows_path(self.dir))
        self.assertIn(b"the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names holds no WebView2 runtime", err)
        # So does the policy, for this program by its file name.
        reg("add", "HKCU\\" + POLICY, "/v", "OstrevanLauncher.exe", "/d", windows_path(old), "/f")
        try:
            code, out, err = run([])
            self.assertIn(b"the WebView2 runtime is too old (version 90.0.818.66", err)
        finally:
            reg("delete", "HKCU\\" + POLICY, "/f")
        shutil.rmtree(home, ignore_errors=True)

    def test_a_mode_with_the_wrong_argument_count_does_nothing(self):
        root = os.path.join(self.dir, "Games", "Ostrevan")
        # An install the uninstaller's step would remove, were it run.
        os.makedirs(os.path.join(root, "Launcher"))
        with open(os.path.join(root, "Launcher", "installed.json"), "w") as f:
            f.write('{"root":"%s"}' % windows_path(root).replace("\\", "\\\\"))
        new_root = os.path.join(self.dir, "New", "Ostrevan")
        download = os.path.join(self.dir, "download.new")
        with open(download, "wb") as f:
            f.write(b"not a launcher")
        before = tree(self.dir)
        w = windows_path
        cases = [
            ["--prepare-folder"],
            ["--prepare-folder", w(new_root), "extra"],
            ["--install-elevated", w(new_root), "1"],
            ["--install-elevated", w(new_root), "1", w(LAUNCHER), "extra"],
            ["--uninstall-elevated"],
            ["--uninstall-elevated", w(root), "extra"],
            ["--update-self-elevated"],
            ["--update-self-elevated", w(download), "extra"],
            ["--version", "extra"],
        ]
        for args in cases:
            code, out, err = run(args, home=os.path.join(self.dir, "home"))
            self.assertEqual(code, 1, args)
            self.assertEqual(out, b"", args)
            self.assertEqual(err, b"", args)
        # A removal would start about two seconds after its step: give it
        # time to show, then nothing may have changed (no home made either).
        time.sleep(5)
        self.assertEqual(tree(self.dir), before)


if __name__ == "__main__":
    LAUNCHER, PREFIX, RUNTIME_120, RUNTIME_90 = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
