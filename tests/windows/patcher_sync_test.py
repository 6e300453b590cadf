"""ostrevan-patcher.exe under wine syncs a build from the Linux devserver on
the loopback, and publishes one the Linux tool syncs: the same tool, the same
server, the other system.

    patcher_sync_test.py WINDOWS_BUILD_DIR LINUX_BUILD_DIR

The build has the benchmarks' shape (about 200 files in nested folders, from
a few KiB to a few MiB) at a size the test command can afford. The server's
certificate names localhost: Wine 8's TLS check fails on an IP address.
"""

import hashlib
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import make_certs  # noqa: E402

WINDOWS_BUILD, LINUX_BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
PATCHER_EXE = os.path.join(WINDOWS_BUILD, "tools", "patcher", "ostrevan-patcher.exe")
PATCHER = os.path.join(LINUX_BUILD, "tools", "patcher", "ostrevan-patcher")
DEVSERVER = os.path.join(LINUX_BUILD, "tools", "devserver", "ostrevan-devserver")
WINE = shutil.which("wine64") or shutil.which("wine")

MARKER = ".ostrevan-installed.json"
KiB, MiB = 1024, 1024 * 1024
FILES = 200
TOTAL = 48 * MiB


def sizes(rng):
    """FILES sizes adding up to about TOTAL: most small, a few large."""
    raw = [rng.paretovariate(1.2) for _ in range(FILES)]
    scale = TOTAL / sum(raw)
    return [max(4 * KiB, min(6 * MiB, int(r * scale))) for r in raw]


def write_build(root):
    rng = random.Random(7)
    for i, size in enumerate(sizes(rng)):
        rel = "game.exe" if i == 0 else f"data/pack{i // 50}/part{i:03d}.dat"
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))


def tree(root):
    """Every file below root by its path with "/", and its SHA-256."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root).replace(os.sep, "/")
            with open(p, "rb") as f:
                out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def windows_path(path):
    # Wine's Z: drive is the Linux root.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class PatcherUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (PATCHER_EXE, PATCHER, DEVSERVER):
            if not os.access(program, os.R_OK):
                raise RuntimeError(program + " is not built")
        cls.work = tempfile.mkdtemp(prefix="ostrevan-wine-sync-")
        certs = os.path.join(cls.work, "certs")
        os.mkdir(certs)
        make_certs(certs, cas=("ca", "other-ca"), ip=False)
        cls.ca = os.path.join(certs, "ca.pem")
        token_file = os.path.join(cls.work, "admin-token")
        cls.token = secrets.token_hex(32)
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(cls.token)
        cls.log = open(os.path.join(cls.work, "devserver.log"), "wb")
        cls.server = subprocess.Popen(
            [DEVSERVER, "serve", "--data", os.path.join(cls.work, "data"), "--port", "0",
             "--tls-cert", os.path.join(certs, "server.pem"), "--tls-key", os.path.join(certs, "server-key.pem"),
             "--admin-token-file", token_file, "--ca-cert", cls.ca],
            stdout=subprocess.PIPE, stderr=cls.log)
        line = cls.server.stdout.readline().decode().strip()
        prefix = "listening on https://127.0.0.1:"
        if not line.startswith(prefix):
            cls.tearDownClass()
            raise RuntimeError("the devserver did not start: " + line)
        cls.url = "https://localhost:" + line[len(prefix):]

        cls.src = os.path.join(cls.work, "src")
        write_build(cls.src)
        cls.expected = tree(cls.src)
        cls.publish_linux("1.0", "game.exe")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)
        cls.server.stdout.close()
        cls.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def publish_linux(cls, version, exe):
        for args in (["publish", cls.src, version, exe], ["set-channel", "live", version]):
            subprocess.run([PATCHER, "--server", cls.url, "--ca", cls.ca, "--token", cls.token, *args],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)

    def run_exe(self, *args):
        env = dict(os.environ, WINEPREFIX=os.path.join(WINDOWS_BUILD, "wine"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("OSTREVAN_PATCHER_URL", None)
        return subprocess.run([WINE, PATCHER_EXE, "--server", self.url, "--ca", windows_path(self.ca), *args],
                              env=env, capture_output=True, text=True, timeout=600)

    def sync_exe(self, target, *extra):
        return self.run_exe("sync", "live", windows_path(target), *extra)

    def test_sync_repair_and_verify(self):
        # A folder name Windows must receive as UTF-16 from UTF-8 arguments.
        target = os.path.join(self.work, "Spiele Ostrevan – Živa")
        r = self.sync_exe(target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1.0", r.stdout)
        got = tree(target)
        # The build and the marker of what is installed, nothing else.
        self.assertIn(MARKER, got)
        del got[MARKER]
        self.assertEqual(got, self.expected)

        # Nothing to fetch the second time, and the exact summary says so.
        r = self.sync_exe(target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("nothing to fetch", r.stdout)

        # A damaged file is found by --verify and fetched again; a missing one by the plain sync.
        damaged = os.path.join(target, "data", "pack1", "part060.dat")
        with open(damaged, "r+b") as f:
            f.seek(100)
            f.write(b"\xff\x00\xff")
        os.remove(os.path.join(target, "data", "pack3", "part170.dat"))
        r = self.sync_exe(target, "--verify")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = tree(target)
        del got[MARKER]
        self.assertEqual(got, self.expected)

    def test_a_build_published_from_windows_syncs_on_linux(self):
        # Names in letters the ANSI code page does not hold, read through the folder layer.
        src = os.path.join(self.work, "Build – Ölberg")
        files = {"Spiel.exe": b"MZ game", "daten/Žluťoučký kůň.pak": os.urandom(70000),
                 "daten/日本語/readme.txt": b"hello", "empty.txt": b""}
        for rel, content in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        # Live for a moment (other channels need a patch token), then back.
        try:
            for args in (["publish", windows_path(src), "2.0-win", "Spiel.exe"], ["set-channel", "live", "2.0-win"]):
                r = self.run_exe("--token", self.token, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
            target = os.path.join(self.work, "linux-copy")
            r = subprocess.run([PATCHER, "--server", self.url, "--ca", self.ca, "sync", "live", target],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            subprocess.run([PATCHER, "--server", self.url, "--ca", self.ca, "--token", self.token,
                            "set-channel", "live", "1.0"], check=True, capture_output=True, timeout=120)
        got = tree(target)
        del got[MARKER]
        self.assertEqual(got, {rel: hashlib.sha256(c).hexdigest() for rel, c in files.items()})

    def publish_tree(self, version, files):
        """Publishes files (path: bytes) from Linux as version and points live at it."""
        src = os.path.join(self.work, "src-" + version)
        for rel, content in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        for args in (["publish", src, version, "game.exe"], ["set-channel", "live", version]):
            subprocess.run([PATCHER, "--server", self.url, "--ca", self.ca, "--token", self.token, *args],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)

    def test_builds_that_change_only_letter_case_sync_to_the_new_names(self):
        # Windows finds a name in any case: the old spelling is the same file,
        # which must end under the new one, with the build's content, and stay.
        target = os.path.join(self.work, "case")
        pak, other = os.urandom(50000), os.urandom(3000)
        builds = [
            ("case-1", {"game.exe": b"MZ", "Data/Foo.pak": pak, "Data/Sub/Other.bin": other}),
            # The file's name alone, same content: nothing to fetch.
            ("case-2", {"game.exe": b"MZ", "Data/foo.pak": pak, "Data/Sub/Other.bin": other}),
            # Folders too, and a new content under the new case.
            ("case-3", {"game.exe": b"MZ", "data/FOO.pak": b"new content", "data/sub/Other.bin": other}),
        ]
        try:
            for version, files in builds:
                self.publish_tree(version, files)
                r = self.sync_exe(target)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = tree(target)
                self.assertIn(MARKER, got)
                del got[MARKER]
                self.assertEqual(got, {rel: hashlib.sha256(c).hexdigest() for rel, c in files.items()}, version)
                # The marker vouches for the new names, and a verify finds them in place.
                r = self.sync_exe(target, "--verify")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("nothing to fetch", r.stdout)
        finally:
            subprocess.run([PATCHER, "--server", self.url, "--ca", self.ca, "--token", self.token,
                            "set-channel", "live", "1.0"], check=True, capture_output=True, timeout=120)

    def test_an_unknown_channel_fails_with_the_servers_answer(self):
        target = os.path.join(self.work, "other")
        r = self.run_exe("sync", "nosuch", windows_path(target))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("nosuch", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(target, "game.exe")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
