"""What the end-to-end runs of the real window stand on: ostrevan-devserver on
127.0.0.1 with the server certificate of the CA the e2e launcher build trusts
(made in the build tree, tests/window/e2e-ca), the sample game published as
a build, an account, and the environment the launcher runs with, every
folder of it under one temporary folder.

    with Stage(work) as stage:
        stage.publish("1.0.0.1", channels=["live"])
        stage.add_account("ann", "Ann-pass-1", "ann@example.com")
        env = stage.launcher_env(display)

Used by e2e_test.py and scripts/window-screenshots.
"""

import os
import platform
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time

BUILD = os.path.abspath(os.environ.get("OST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build")))
LAUNCHER = os.path.join(BUILD, "tests/window/OstrevanLauncher-e2e")
CA_DIR = os.path.join(BUILD, "tests/window/e2e-ca")
DEVSERVER = os.path.join(BUILD, "tools/devserver/ostrevan-devserver")
PATCHER = os.path.join(BUILD, "tools/patcher/ostrevan-patcher")
SAMPLE_GAME = os.path.join(BUILD, "tools/sample-game/ostrevan-sample-game")

GAME_EXE = "bin/ostrevan-sample-game"
DATA_FILE = "data/world.pak"


def stop(proc, timeout=10):
    """Ends a process started here: SIGTERM, then SIGKILL after `timeout` seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(condition, timeout, what, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = condition()
        if v:
            return v
        if time.monotonic() > end:
            raise TimeoutError("waited in vain for " + what)
        time.sleep(step)


class Stage:
    """The devserver and what is published on it; everything lives under `work`."""

    def __init__(self, work, verbose=False):
        self.work = work
        self.verbose = verbose  # the devserver logs every request to self.log
        self.data = os.path.join(work, "server-data")
        self.proc = None
        self.url = None
        self.token = None

    def __enter__(self):
        for program in (LAUNCHER, DEVSERVER, PATCHER, SAMPLE_GAME):
            if not os.access(program, os.X_OK):
                raise RuntimeError(program + " is not built")
        token_file = os.path.join(self.work, "admin-token")
        self.token = secrets.token_hex(32)
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(self.token)
        self.log = os.path.join(self.work, "devserver.log")
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                [DEVSERVER, "serve", "--data", self.data, "--port", "0",
                 "--tls-cert", os.path.join(CA_DIR, "server.pem"),
                 "--tls-key", os.path.join(CA_DIR, "server-key.pem"),
                 "--admin-token-file", token_file, "--ca-cert", os.path.join(CA_DIR, "ca.pem")]
                + (["--verbose"] if self.verbose else []),
                stdout=subprocess.PIPE, stderr=out)
        try:
            line = self.proc.stdout.readline().decode().strip()
            if not line.startswith("listening on https://127.0.0.1:"):
                raise RuntimeError("the devserver did not start: " + self._log_text())
            self.url = line[len("listening on "):]
        except BaseException:
            stop(self.proc)
            raise
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        self.proc.stdout.close()
        self._end_launchers()

    def _end_launchers(self):
        """Waits for every process started with the launcher's environment to
        end (the launcher, WebKit's helpers, a game), killing any that stay:
        the launcher's helpers outlive the window for a moment and still write
        to its folders."""
        marker = b"\0OSTREVAN_LAUNCHER_HOME=" + self.launcher_home().encode() + b"\0"

        def running():
            found = []
            for name in os.listdir("/proc"):
                try:
                    with open(f"/proc/{name}/environ", "rb") as f:
                        if marker in b"\0" + f.read():
                            found.append(int(name))
                except (OSError, ValueError):
                    pass
            return found

        try:
            wait_until(lambda: not running(), 10, "the launcher's processes to end")
        except TimeoutError:
            for pid in running():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            wait_until(lambda: not running(), 10, "the launcher's processes to be killed")

    def launcher_home(self):
        return os.path.join(self.work, "launcher-home")

    def _log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def _tool(self, argv):
        env = dict(os.environ, OSTREVAN_PATCHER_URL=self.url, OSTREVAN_PATCHER_TOKEN=self.token,
                   OSTREVAN_PATCHER_CA=os.path.join(CA_DIR, "ca.pem"))
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(" ".join(argv[:2]) + " failed: " + r.stdout.decode(errors="replace"))

    def publish(self, version, channels=("live",), data_bytes=4_000_000):
        """The sample game as `bin/ostrevan-sample-game` beside a data file of
        `data_bytes` random bytes, published as `version` on `channels`.
        Returns the build's folder."""
        build = os.path.join(self.work, "build-" + version)
        os.makedirs(os.path.join(build, "bin"))
        os.makedirs(os.path.join(build, "data"))
        shutil.copy2(SAMPLE_GAME, os.path.join(build, GAME_EXE))
        with open(os.path.join(build, DATA_FILE), "wb") as f:
            f.write(os.urandom(data_bytes))
        self._tool([PATCHER, "publish", build, version, GAME_EXE])
        for channel in channels:
            self._tool([PATCHER, "set-channel", channel, version])
        return build

    def set_launcher(self, path):
        """Publishes the file at `path` as this machine's Linux launcher build."""
        self._tool([PATCHER, "set-launcher", path, "--platform", "linux-" + platform.machine()])

    def add_account(self, name, password, email, channels="live"):
        self._tool([DEVSERVER, "add-account", "--data", self.data, name, password, email,
                    "--channels", channels])

    def launcher_env(self, display, patcher_url=None):
        """The launcher's environment under `display`: automation on, the
        server's addresses, and its home, the user's home and folders (the
        install root is HOME/Games/Ostrevan) under the work folder."""
        env = {k: v for k, v in display.env().items() if not k.startswith(("OSTREVAN_", "XDG_"))}
        for name in ("ProgramFiles", "SteamAppId"):
            env.pop(name, None)
        folders = {name: os.path.join(self.work, name.lower()) for name in
                   ("HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")}
        for path in folders.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        env.update(folders)
        env.update({
            "OSTREVAN_AUTOMATION": "1",
            "OSTREVAN_LAUNCHER_HOME": self.launcher_home(),
            "OSTREVAN_PATCHER_URL": patcher_url or self.url,
            "OSTREVAN_WEBSITE_URL": self.url,
            # No keyring of the developer's: a bus that is not there fails at once.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.work, "no-bus"),
            # GTK's own settings (the folder chooser's) stay in memory, without dconf.
            "GSETTINGS_BACKEND": "memory",
        })
        return env

    def install_root(self):
        return os.path.join(self.work, "home", "Games", "Ostrevan")


class SlowProxy:
    """A TCP relay on 127.0.0.1 that passes the server's bytes on at most
    `rate` bytes per second per connection: an update that takes long enough
    to be looked at. TLS goes through it untouched."""

    def __init__(self, target_port, rate):
        self.target = ("127.0.0.1", target_port)
        self.rate = rate
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = threading.Event()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.closed.is_set():
                client.close()
                return
            server = socket.create_connection(self.target)
            self.sockets += [client, server]
            threading.Thread(target=self._pipe, args=(client, server, None), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, self.rate), daemon=True).start()

    def _pipe(self, src, dst, rate):
        start, sent = time.monotonic(), 0
        try:
            while True:
                data = src.recv(16384)
                if not data:
                    break
                dst.sendall(data)
                if rate:
                    sent += len(data)
                    ahead = sent / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed.set()
        # A close alone does not wake the accept under way, which would still
        # take one more connection; shutting the socket down does.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for s in self.sockets:
            s.close()
