#!/usr/bin/env python3
"""OstrevanLauncher.exe's entry under wine: "--version" names the build and
its platform; the windowed start, which this build cannot open yet, says so
and ends with 1; every mode given the wrong number of arguments ends with 1
and does nothing at all.

usage: launcher_modes_test.py LAUNCHER.EXE WINEPREFIX
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = ""
PREFIX = ""
WINDOW_SENTENCE = b"The Ostrevan window is not available in this Windows build yet."


def windows_path(path):
    """The path as a Windows program under wine sees it (Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(args, home=None):
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if home is not None:
        env["OSTREVAN_LAUNCHER_HOME"] = windows_path(home)
    proc = subprocess.run(["wine", LAUNCHER, *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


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

    def test_windowed_start_says_it_cannot_open_and_ends_with_1(self):
        folder = os.path.join(self.dir, "never made")
        # No mode: nothing, "--portable", and mode names in another case (not modes).
        for args in ([], ["--portable"], ["--PREPARE-FOLDER", windows_path(folder)], ["--Version"]):
            home = os.path.join(self.dir, "home %d" % len(args))
            code, out, err = run(args, home=home)
            self.assertEqual(code, 1, args)
            self.assertEqual(out, b"", args)
            self.assertIn(WINDOW_SENTENCE, err, args)
            # The application object was built before the window was tried.
            self.assertTrue(os.path.isdir(os.path.join(home, "Ostrevan")), args)
            self.assertFalse(os.path.exists(folder), args)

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
    LAUNCHER, PREFIX = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
