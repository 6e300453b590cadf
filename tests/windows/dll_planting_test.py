#!/usr/bin/env python3
"""No DLL planting: the launcher and the patcher, copied into a folder beside
a DLL named like a system DLL that is not a Known DLL (winhttp.dll,
crypt32.dll, bcrypt.dll, ...), never load it. The planted DLL leaves a
marker and ends the process with 86 when it is loaded.

Windows searches a program's own folder first for such DLLs; wine prefers
its built-in DLLs unless told otherwise, so the run tells wine to prefer a
DLL file ("native") for those names, as Windows has nothing else. The
launcher's "--version" shows what its import table loads before main; the
patcher asking a closed port on the loopback shows what is loaded while it
runs (WinHTTP, hashing, certificates).

usage: dll_planting_test.py LAUNCHER.EXE PATCHER.EXE PLANTED.DLL WINEPREFIX
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = PATCHER = PLANTED = PREFIX = ""
# System DLLs the programs use or may come to use that are not Known DLLs.
# Not version.dll: wine's own user32 imports it, and that import is resolved
# before main with the program's folder first. Windows' user32 is a Known DLL
# whose imports are Known DLLs too, so only wine loads it from there; that
# the programs do not import it themselves is WindowsImports' check.
NAMES = ["winhttp", "crypt32", "bcrypt", "userenv", "secur32", "iphlpapi", "dnsapi", "wintrust", "cryptbase",
         "uxtheme", "dwmapi", "propsys", "profapi", "webio", "ncrypt"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Planted(unittest.TestCase):
    def run_planted(self, program, args):
        """Runs a copy of `program` in a folder with the planted DLLs; returns
        (exit code, output, the planted DLLs that were loaded)."""
        folder = tempfile.mkdtemp(prefix="ost-planted-")
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, exe)
        for name in NAMES:
            shutil.copy(PLANTED, os.path.join(folder, name + ".dll"))
        overrides = ",".join(NAMES) + "=n,b;mscoree,mshtml="
        env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES=overrides)
        env.pop("DISPLAY", None)
        proc = subprocess.run(["wine", exe, *args], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        loaded = sorted(f[:-len(".loaded")] for f in os.listdir(folder) if f.endswith(".loaded"))
        return proc.returncode, proc.stdout.decode(errors="replace"), loaded

    def test_the_launchers_import_table_takes_nothing_from_its_folder(self):
        code, out, loaded = self.run_planted(LAUNCHER, ["--version"])
        self.assertEqual(loaded, [], out)
        self.assertEqual(code, 0, out)
        self.assertIn("Ostrevan", out)

    def test_the_patcher_loads_what_it_uses_from_the_system_only(self):
        port = closed_port()
        code, out, loaded = self.run_planted(PATCHER, ["--server", "https://localhost:%d" % port, "status"])
        self.assertEqual(loaded, [], out)
        # It got as far as asking the server: WinHTTP was loaded and used.
        self.assertEqual(code, 1, out)
        self.assertIn("ostrevan-patcher:", out)


if __name__ == "__main__":
    LAUNCHER, PATCHER, PLANTED, PREFIX = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
