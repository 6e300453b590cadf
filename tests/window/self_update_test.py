"""The launcher replacing itself, through the real e2e launcher build under
Xvfb against a running ostrevan-devserver. No WebDriver: the page itself asks
SelfUpdateAvailable after Start and calls UpdateSelf. A copy of the launcher
runs from a temporary folder while a different, working build (the same
program with bytes appended) is published; the test watches the files and
the processes (/proc/PID/exe and cmdline) from outside.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import BUILD, LAUNCHER, Stage, wait_until  # noqa: E402
from webdriver import Display  # noqa: E402

ARGS = ["--portable", "--portable"]
# Answers "--version" as a launcher does, then stops at every real start.
STOPPING = os.path.join(BUILD, "tests/launcher/ost_stopping_launcher")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cmdline(pid):
    return read(f"/proc/{pid}/cmdline").split(b"\0")[:-1]


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        work = os.path.realpath(self.tmp.name)
        self.stage = Stage(work, verbose=True).__enter__()
        self.addCleanup(self.stage.__exit__, None, None, None)
        self.stage.publish("1.0.0.1", channels=["live"], data_bytes=1000)
        display = Display().__enter__()
        self.addCleanup(display.__exit__, None, None, None)
        self.env = self.stage.launcher_env(display)

        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        self.launcher = os.path.join(self.bin, "OstrevanLauncher")
        shutil.copy2(LAUNCHER, self.launcher)
        self.old = read(self.launcher)
        # An ELF file with bytes after its end still runs; only its hash differs.
        self.new = self.old + b"\0the next launcher build\0"
        self.new_file = os.path.join(work, "next", "OstrevanLauncher")
        os.makedirs(os.path.dirname(self.new_file))
        with open(self.new_file, "wb") as f:
            f.write(self.new)
        self.new_sha = hashlib.sha256(self.new).hexdigest()
        self.stage.set_launcher(self.new_file)
        self.output = open(os.path.join(work, "launcher.log"), "wb")
        self.addCleanup(self.output.close)
        self.started = []
        # Runs first: the launchers go before the devserver and the display.
        self.addCleanup(self.kill_launchers)

    def launchers(self):
        """Every process running a program from the launcher's folder, with
        the path /proc gives for it (" (deleted)" once swapped away)."""
        found = {}
        for name in os.listdir("/proc"):
            try:
                exe = os.readlink(f"/proc/{name}/exe")
            except (OSError, ValueError):
                continue
            if exe.startswith(self.bin + os.sep):
                found[int(name)] = exe
        return found

    def kill_launchers(self):
        for pid in self.launchers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for proc in self.started:
            proc.wait(10)
        wait_until(lambda: not self.launchers(), 10, "the launchers to be killed")

    def start(self, program):
        proc = subprocess.Popen([program] + ARGS, env=self.env, stdout=self.output, stderr=subprocess.STDOUT)
        self.started.append(proc)
        # Empty for a moment while the program is still being set up by exec.
        return proc, wait_until(lambda: cmdline(proc.pid), 10, "the launcher's command line")

    def requests(self, what):
        with open(self.stage.log) as f:
            return [line for line in f if line.startswith(what)]

    def blob_requests(self):
        return self.requests("GET /v1/blobs/" + self.new_sha + " ")

    def updated(self, program):
        """Starts `program` and follows the update until the new process has
        removed the old build; returns (first process, its cmdline, the new
        pid, whether the old build was seen beside the target)."""
        proc, first = self.start(program)
        old_name = self.launcher + ".old"
        saw_old = False
        # Watched closely: the new process removes the old build moments after it starts.
        end = time.monotonic() + 30
        while True:
            if os.path.exists(old_name):
                saw_old = True
            elif proc.poll() is not None:
                fresh = [pid for pid, exe in self.launchers().items() if exe == self.launcher]
                if fresh and not os.path.exists(old_name):
                    break
            self.assertLess(time.monotonic(), end, f"no restart into the new build: {self.launchers()}")
            time.sleep(0.002)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(len(fresh), 1, self.launchers())
        self.assertEqual(read(self.launcher), self.new)
        return proc, first, fresh[0], saw_old

    def assert_no_second_update(self, pid):
        """The new build asks again (discovery and the check each read the
        live channel) and finds itself current: nothing more happens."""
        def lives_since_download():
            lines = self.requests("GET ")
            first = lines.index(self.blob_requests()[0])
            return sum(line.startswith("GET /v1/channels/live ") for line in lines[first:])

        wait_until(lambda: lives_since_download() >= 2, 30, "the new launcher's update check")
        time.sleep(1.5)
        self.assertEqual(len(self.blob_requests()), 1)
        self.assertEqual(read(self.launcher), self.new)
        self.assertEqual(sorted(os.listdir(self.bin)), ["OstrevanLauncher"])
        self.assertEqual(self.launchers(), {pid: self.launcher})

    def test_swaps_in_the_published_build_and_restarts_with_the_same_arguments(self):
        proc, first, pid, _ = self.updated(self.launcher)
        self.assertEqual(first, [self.launcher.encode()] + [a.encode() for a in ARGS])
        self.assertEqual(cmdline(pid), first)
        self.assertNotIn(proc.pid, self.launchers())
        self.assertTrue(os.access(self.launcher, os.X_OK))
        self.assert_no_second_update(pid)

    def test_through_a_symbolic_link_the_target_is_swapped(self):
        links = os.path.join(os.path.dirname(self.bin), "links")
        os.makedirs(links)
        link = os.path.join(links, "OstrevanLauncher")
        os.symlink(self.launcher, link)
        _, first, pid, saw_old = self.updated(link)
        self.assertTrue(saw_old)  # "L.old" beside the target, gone again
        self.assertEqual(os.readlink(link), self.launcher)
        self.assertEqual(os.listdir(links), ["OstrevanLauncher"])
        # The restart runs the target itself, with the same arguments.
        self.assertEqual(first[0], link.encode())
        self.assertEqual(cmdline(pid), [self.launcher.encode()] + first[1:])
        self.assert_no_second_update(pid)

    def test_a_damaged_published_build_leaves_the_launcher_alone(self):
        blob = os.path.join(self.stage.data, "blobs", self.new_sha)
        damaged = bytearray(read(blob))
        damaged[len(damaged) // 2] ^= 0xFF
        with open(blob, "wb") as f:
            f.write(damaged)
        proc, _ = self.start(self.launcher)
        wait_until(lambda: self.blob_requests(), 30, "the download of the launcher build")
        wait_until(lambda: not [n for n in os.listdir(self.bin) if n.endswith(".new")], 10,
                   "the damaged download to be removed")
        time.sleep(1)
        self.assertIsNone(proc.poll())
        self.assertEqual(read(self.launcher), self.old)
        self.assertEqual(sorted(os.listdir(self.bin)), ["OstrevanLauncher"])
        self.assertEqual(self.launchers(), {proc.pid: self.launcher})
        self.assertEqual(len(self.blob_requests()), 1)

    def publish(self, content):
        path = os.path.join(os.path.dirname(self.bin), "published-" + hashlib.sha256(content).hexdigest())
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o755)
        self.stage.set_launcher(path)
        return "GET /v1/blobs/" + hashlib.sha256(content).hexdigest() + " "

    def live_checks(self):
        return len(self.requests("GET /v1/channels/live "))

    def test_a_build_that_cannot_take_the_launchers_place_leaves_it_running(self):
        """Published as the launcher: a text file, builds for other machines,
        and the running build itself. The launcher fetches a foreign build
        once, refuses it, and goes on as it was; its own build is not even
        fetched."""
        elf_other_machine = bytearray(self.old)
        elf_other_machine[18:20] = (183).to_bytes(2, "little")  # another architecture
        cases = [
            ("a text file", b"Ostrevan launcher 2.0 release notes\n", True),
            ("a script naming itself", b"#!/bin/sh\necho OstrevanLauncher 9 linux-x86_64\n", True),
            ("another machine's build", bytes(elf_other_machine), True),
            ("a Windows build", b"MZ" + bytes(4094), True),
            ("the running build", self.old, False),
        ]
        for name, content, fetched in cases:
            with self.subTest(name):
                blob = self.publish(content)
                checks = self.live_checks()
                proc, _ = self.start(self.launcher)
                if fetched:
                    wait_until(lambda: self.requests(blob), 30, "the download of the published build")
                # Discovery and the page's own check both read the live channel.
                wait_until(lambda: self.live_checks() >= checks + 2, 30, "the launcher's update check")
                wait_until(lambda: not [n for n in os.listdir(self.bin) if n != "OstrevanLauncher"], 10,
                           "the refused download to be removed")
                time.sleep(1.5)
                self.assertIsNone(proc.poll(), "the launcher quit")
                self.assertEqual(self.launchers(), {proc.pid: self.launcher})
                self.assertEqual(read(self.launcher), self.old)
                self.assertEqual(sorted(os.listdir(self.bin)), ["OstrevanLauncher"])
                self.assertEqual(len(self.requests(blob)), 1 if fetched else 0)
                self.kill_launchers()

    def test_a_build_that_stops_at_its_start_is_rolled_back(self):
        """A build that answers "--version" but stops when started for real:
        the previous build takes its name back and goes on running."""
        with open(STOPPING, "rb") as f:
            blob = self.publish(f.read())
        starts = os.path.join(os.path.dirname(self.bin), "starts")
        self.env["OST_TEST_STARTS"] = starts
        proc, _ = self.start(self.launcher)
        wait_until(lambda: os.path.exists(starts), 30, "the new build's start")
        wait_until(lambda: read(self.launcher) == self.old and sorted(os.listdir(self.bin)) == ["OstrevanLauncher"],
                   10, "the previous build to be put back")
        time.sleep(1.5)
        self.assertIsNone(proc.poll(), "the launcher quit")
        # Only the first launcher runs; the build that stopped is gone.
        self.assertEqual(list(self.launchers()), [proc.pid])
        self.assertEqual(read(starts), b"started\n")
        self.assertEqual(len(self.requests(blob)), 1)

    def test_the_administrator_step_swaps_only_the_published_build(self):
        """The step that swaps a launcher only administrators may change
        reads the live channel itself and takes the player's download only
        when it is that build; a link or other bytes change nothing."""
        downloads = os.path.join(os.path.dirname(self.bin), "downloads")
        os.makedirs(downloads)
        good = os.path.join(downloads, "good")
        with open(good, "wb") as f:
            f.write(self.new)
        bad = os.path.join(downloads, "bad")
        with open(bad, "wb") as f:
            f.write(self.new[:-1] + b"!")
        link = os.path.join(downloads, "link")
        os.symlink(good, link)

        def step(path):
            return subprocess.run([self.launcher, "--update-self-elevated", path], env=self.env,
                                  capture_output=True, timeout=60)

        for path, why in ((bad, "is not the published launcher build"), (link, "")):
            r = step(path)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(path.encode() + (b" " + why.encode() if why else b""), r.stderr)
            self.assertEqual(read(self.launcher), self.old)
            self.assertEqual(sorted(os.listdir(self.bin)), ["OstrevanLauncher"])
        r = step(good)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.launcher), self.new)
        self.assertEqual(read(self.launcher + ".old"), self.old)
        self.assertEqual(os.stat(self.launcher).st_mode & 0o7777, 0o755)


if __name__ == "__main__":
    unittest.main(verbosity=2)
