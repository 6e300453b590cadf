#!/usr/bin/env python3
"""scripts/sign-windows on copies of the built Windows programs, with a
code-signing certificate made here (a root and a publisher it signed, in a
PFX with a password): the signed programs verify with osslsigncode against
that root, a byte changed afterwards breaks the signature, and a wrong
password signs nothing and leaves the programs as they were.

usage: sign_windows_test.py SIGN-WINDOWS PROGRAM.exe...
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""
PROGRAMS = []
PASSWORD = "a pass phrase; with $pecial characters"


def run(*args, **kw):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=300, **kw)


def verify(ca, program):
    return run("osslsigncode", "verify", "-CAfile", ca, "-in", program)


class SignWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ost-sign-")
        d = lambda name: os.path.join(cls.dir, name)
        with open(d("ext.cnf"), "w") as f:
            f.write("[leaf]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d("ca.key"), "-out", d("ca.pem"),
             "-days", "2", "-subj", "/CN=Ostrevan Test Root", "-addext", "basicConstraints=critical,CA:true",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d("leaf.key"), "-out", d("leaf.csr"),
             "-subj", "/CN=Ostrevan Test Publisher"],
            ["openssl", "x509", "-req", "-in", d("leaf.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
             "-CAcreateserial", "-out", d("leaf.pem"), "-days", "2", "-extfile", d("ext.cnf"), "-extensions", "leaf"],
            ["openssl", "pkcs12", "-export", "-out", d("sign.pfx"), "-inkey", d("leaf.key"), "-in", d("leaf.pem"),
             "-certfile", d("ca.pem"), "-passout", "env:OST_TEST_PFX_PASSWORD"],
        ]
        for step in steps:
            proc = run(*step, env=dict(os.environ, OST_TEST_PFX_PASSWORD=PASSWORD))
            assert proc.returncode == 0, proc.stdout.decode(errors="replace")
        cls.ca = d("ca.pem")
        cls.pfx = d("sign.pfx")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def copies(self):
        folder = tempfile.mkdtemp(prefix="programs ", dir=self.dir)
        out = []
        for p in PROGRAMS:
            copy = os.path.join(folder, os.path.basename(p))
            shutil.copy(p, copy)
            out.append(copy)
        return out

    def sign(self, programs, password=PASSWORD):
        env = dict(os.environ, OSTREVAN_SIGN_PFX=self.pfx, OSTREVAN_SIGN_PASSWORD=password, OSTREVAN_SIGN_CA=self.ca)
        env.pop("OSTREVAN_SIGN_TIMESTAMP", None)
        return run(SCRIPT, *programs, env=env)

    def test_signed_programs_verify_and_a_changed_byte_breaks_them(self):
        programs = self.copies()
        for p in programs:
            self.assertNotEqual(verify(self.ca, p).returncode, 0, p + " verifies before it was signed")
        proc = self.sign(programs)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        for p in programs:
            proc = verify(self.ca, p)
            self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        # One byte in the middle of the program's code.
        tampered = programs[0]
        with open(tampered, "r+b") as f:
            f.seek(os.path.getsize(tampered) // 3)
            b = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([b[0] ^ 0xFF]))
        self.assertNotEqual(verify(self.ca, tampered).returncode, 0, "a changed program still verifies")
        # Signed again, it verifies again (the old signature is replaced, not nested).
        proc = self.sign(programs)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        proc = verify(self.ca, tampered)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        self.assertIn(b"Number of verified signatures: 1", proc.stdout)

    def test_a_wrong_password_signs_nothing(self):
        programs = self.copies()
        before = [open(p, "rb").read() for p in programs]
        proc = self.sign(programs, password="not it")
        self.assertNotEqual(proc.returncode, 0)
        self.assertNotIn(PASSWORD.encode(), proc.stdout)
        self.assertEqual([open(p, "rb").read() for p in programs], before)


if __name__ == "__main__":
    SCRIPT = os.path.abspath(sys.argv[1])
    PROGRAMS = [os.path.abspath(p) for p in sys.argv[2:]]
    unittest.main(argv=sys.argv[:1], verbosity=2)
