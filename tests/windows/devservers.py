"""The Linux ostrevan-devserver for the Windows test programs: a program
under wine can start a Linux program but can neither wait for it nor end it,
so this broker, on the Linux side, starts and ends them on request.

    devservers.py start DIR LINUX_BUILD_DIR   makes a CA and a certificate for
                             localhost and 127.0.0.1 in DIR, starts the broker
                             in the background and writes DIR/port (its
                             control port) and DIR/pid
    devservers.py stop DIR   stops it, and with it every devserver it started
    devservers.py check DIR  checks the running broker as a program would

The control port speaks lines on a connection of its own:
    devserver\\n  ->  base URL\\n ca PATH\\n data PATH\\n token TOKEN\\n \\n
                       (or "error TEXT\\n")
The devserver serves a new folder below DIR/leases (its certificates, its
admin token and its data folder) and lives as long as that connection: when
the program closes its end (or exits), the devserver is ended and its folder
removed, and then the connection closed, so the program that waits for that
knows the server is gone. URLs name localhost, the links and server
configurations it hands out too (--public-host): Wine 8's certificate check
fails on an IP address. Paths are Linux paths (wine shows / as Z:).

While the lease lasts, the program may ask on the same connection:
    add-account JSON\n  ->  {"exit": N, "out": TEXT, "err": TEXT}\n
JSON is a list of strings, the arguments after "add-account --data DATA" of
the lease's own devserver, which the broker runs with that argument list (no
shell); "--data" among them is refused, so a lease reaches its folder alone.
A request the broker refuses is answered with exit -1 and the reason in err.
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import start_background, stop_background  # noqa: E402

LISTENING = "listening on https://127.0.0.1:"
# What would point the devserver at another server or through a proxy.
DROPPED = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")

servers = {}  # lease folder -> Popen, for the broker's own end
servers_lock = threading.Lock()


def devserver_env():
    return {k: v for k, v in os.environ.items() if k not in DROPPED and not k.startswith("OSTREVAN_PATCHER_")}


def start_devserver(d, program):
    """Starts one devserver in a new lease folder; (folder, Popen, answer) or raises RuntimeError."""
    leases = os.path.join(d, "leases")
    os.makedirs(leases, exist_ok=True)
    lease = tempfile.mkdtemp(prefix="devserver-", dir=leases)
    certs = os.path.join(lease, "certs")
    os.mkdir(certs)
    for name in ("ca.pem", "server.pem", "server-key.pem"):
        shutil.copyfile(os.path.join(d, name), os.path.join(certs, name))
    token = secrets.token_hex(16)
    token_file = os.path.join(lease, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token)
    out_file, err_file = os.path.join(lease, "serve.out"), os.path.join(lease, "serve.err")
    with open(out_file, "wb") as out, open(err_file, "wb") as err:
        proc = subprocess.Popen(
            [program, "serve", "--data", os.path.join(lease, "data"), "--port", "0",
             "--tls-cert", os.path.join(certs, "server.pem"), "--tls-key", os.path.join(certs, "server-key.pem"),
             "--admin-token-file", token_file, "--ca-cert", os.path.join(certs, "ca.pem"),
             "--public-host", "localhost"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=devserver_env())
    with servers_lock:
        servers[lease] = proc
    # The server prints its address once it accepts connections.
    end = time.monotonic() + 20
    while True:
        with open(out_file, "rb") as f:
            line = f.readline().decode("utf-8", "replace")
        if line.endswith("\n"):
            break
        if proc.poll() is not None or time.monotonic() > end:
            with open(err_file, "rb") as f:
                why = f.read().decode("utf-8", "replace").strip().replace("\n", " ")
            end_devserver(lease)
            raise RuntimeError("the devserver did not start listening: " + (why or "no output"))
        time.sleep(0.01)
    if not line.startswith(LISTENING):
        end_devserver(lease)
        raise RuntimeError("the devserver said: " + line.strip())
    port = line[len(LISTENING):].strip()
    answer = "base https://localhost:%s\nca %s\ndata %s\ntoken %s\n\n" % (
        port, os.path.join(certs, "ca.pem"), os.path.join(lease, "data"), token)
    return lease, answer


def end_devserver(lease):
    with servers_lock:
        proc = servers.pop(lease, None)
    if proc is not None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(lease, ignore_errors=True)


def control(d, program, conn):
    with conn:
        line = b""
        while not line.endswith(b"\n") and len(line) < 100:
            data = conn.recv(100)
            if not data:
                return
            line += data
        if line.strip() != b"devserver":
            conn.sendall(b"error expected: devserver\n")
            return
        try:
            lease, answer = start_devserver(d, program)
        except (OSError, RuntimeError) as e:
            conn.sendall(("error %s\n" % e).replace("\n", " ").strip().encode() + b"\n")
            return
        try:
            conn.sendall(answer.encode())
            requests(conn, program, lease)
        except OSError:
            pass
        end_devserver(lease)


MAX_REQUEST = 1 << 16


def requests(conn, program, lease):
    """Answers the lease's requests until the program closes its end."""
    pending = b""
    while True:
        while b"\n" not in pending:
            if len(pending) > MAX_REQUEST:
                # Nothing of it can be read as a request: the lease ends.
                conn.sendall(reply(-1, "", "the request is too long") + b"\n")
                return
            data = conn.recv(4096)
            if not data:
                return
            pending += data
        line, _, pending = pending.partition(b"\n")
        conn.sendall(reply(*run_request(line, program, lease)) + b"\n")


def reply(code, out, err):
    return json.dumps({"exit": code, "out": out, "err": err}).encode()


def run_request(line, program, lease):
    """(exit code, output, error output) of one request line."""
    command, _, rest = line.partition(b" ")
    if command != b"add-account":
        return -1, "", "unknown request (expected: add-account JSON)"
    try:
        args = json.loads(rest.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return -1, "", "the arguments are not JSON: %s" % e
    if not isinstance(args, list) or not all(isinstance(a, str) and "\0" not in a for a in args):
        return -1, "", "the arguments must be a list of strings"
    if "--data" in args:
        return -1, "", "--data is the lease's own data folder"
    try:
        done = subprocess.run([program, "add-account", "--data", os.path.join(lease, "data"), *args],
                              stdin=subprocess.DEVNULL, capture_output=True, env=devserver_env(), timeout=60)
    except subprocess.TimeoutExpired:
        return -1, "", "add-account timed out"
    except OSError as e:
        return -1, "", "cannot run add-account: %s" % e
    # A devserver killed by a signal counts as not exited normally (-1), as the programs' runTool has it.
    code = done.returncode if done.returncode >= 0 else -1
    return code, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def serve(d, program):
    def ended(*_):
        with servers_lock:
            leases = list(servers)
        for lease in leases:
            end_devserver(lease)
        os._exit(0)

    signal.signal(signal.SIGTERM, ended)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    while True:
        conn, _ = server.accept()
        threading.Thread(target=control, args=(d, program, conn), daemon=True).start()


def start(d, linux_build):
    program = os.path.join(os.path.abspath(linux_build), "tools", "devserver", "ostrevan-devserver")
    if not os.access(program, os.X_OK):
        sys.exit("devservers: %s is not built (the Linux tree is OSTREVAN_LINUX_BUILD_DIR)" % program)
    stop(d)
    start_background(__file__, d, [program])


def stop(d):
    # It ends its devservers first; wait for that, within reason.
    stop_background(d, wait=20)
    shutil.rmtree(os.path.join(d, "leases"), ignore_errors=True)


def check(d):
    """The broker's promises: a lease gives a devserver that answers by the
    name localhost with the CA handed out and names localhost in what it
    hands out, two leases give two servers, add-account works on the lease's
    own data folder alone, a bad request gets an error line, and ending a
    lease ends its server and removes its folder before the broker closes the
    connection."""
    import ssl
    import urllib.error
    import urllib.request

    port = int(open(os.path.join(d, "port")).read())
    checked, failures = [], []

    def expect(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        checked.append(what)
        if not ok:
            failures.append(what)

    def lease():
        conn = socket.create_connection(("127.0.0.1", port), timeout=30)
        conn.sendall(b"devserver\n")
        f = conn.makefile("r")
        answer = {}
        while True:
            line = f.readline()
            if line in ("\n", ""):
                break
            key, _, value = line.rstrip("\n").partition(" ")
            answer[key] = value
        f.close()
        return conn, answer

    def ask(conn, request):
        conn.sendall(request + b"\n")
        got = b""
        while not got.endswith(b"\n"):
            data = conn.recv(4096)
            if not data:
                return None
            got += data
        return json.loads(got)

    def sign_in(answer, name, password):
        ctx = ssl.create_default_context(cafile=answer["ca"])
        req = urllib.request.Request(answer["base"] + "/v1/auth/login", method="POST",
                                     data=json.dumps({"username": name, "password": password}).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                return json.load(r).get("username")
        except urllib.error.HTTPError:
            return None

    def status(answer, token):
        ctx = ssl.create_default_context(cafile=answer["ca"])
        req = urllib.request.Request(answer["base"] + "/v1/admin/status", headers={"Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    one, a = lease()
    two, b = lease()
    expect("a lease names a server at localhost, its CA, data folder and token (%r)" % a,
           set(a) == {"base", "ca", "data", "token"} and a["base"].startswith("https://localhost:"))
    expect("the server answers its token over TLS checked against the CA", status(a, a["token"]) == 200)
    expect("the server refuses another token", status(a, "wrong") in (401, 403))
    expect("a second lease is a server of its own",
           b["base"] != a["base"] and b["data"] != a["data"] and status(b, b["token"]) == 200)
    expect("the data folder is the server's", os.path.isdir(a["data"]))
    ctx = ssl.create_default_context(cafile=a["ca"])
    with urllib.request.urlopen(a["base"] + "/api/patch-notes.json", context=ctx, timeout=10) as r:
        notes = r.read().decode()
    expect("the links it hands out name localhost", '"url":"%s/patch-notes/' % a["base"] in notes)

    added = ask(one, b'add-account ["ann", "Ann pass \\" 1", "", "--channels", "live,test"]')
    expect("add-account runs with exactly the arguments given (%r)" % added,
           added is not None and added["exit"] == 0 and "added account ann (channels live,test" in added["out"])
    expect("the account signs in on the lease's server", sign_in(a, "ann", 'Ann pass " 1') == "ann")
    expect("the other lease's server has no such account", sign_in(b, "ann", 'Ann pass " 1') is None)
    twice = ask(one, b'add-account ["ann", "Other-pass-1", ""]')
    expect("a failed add-account reports its exit code and error (%r)" % twice,
           twice is not None and twice["exit"] == 1 and "ann" in twice["err"])
    for request in (b'add-account ["x", "p", "", "--data", "/tmp"]', b"add-account not json",
                    b'add-account {"a": 1}', b'add-account ["x", 1]', b"remove-account []"):
        refused = ask(one, request)
        expect("the broker refuses %r" % request,
               refused is not None and refused["exit"] == -1 and refused["err"] != "")
    expect("the lease lives on after refusals", status(a, a["token"]) == 200)

    bad = socket.create_connection(("127.0.0.1", port), timeout=10)
    bad.sendall(b"frobnicate\n")
    expect("an unknown request gets an error line", bad.makefile("r").readline().startswith("error "))
    bad.close()

    lease_dir = os.path.dirname(a["data"])
    one.shutdown(socket.SHUT_WR)
    expect("the broker ends the lease", one.recv(10) == b"")
    one.close()
    try:
        socket.create_connection(("127.0.0.1", int(a["base"].rsplit(":", 1)[1])), timeout=5).close()
        expect("nothing listens once the lease ended", False)
    except ConnectionRefusedError:
        expect("nothing listens once the lease ended", True)
    expect("the lease's folder is gone once the lease ended", not os.path.exists(lease_dir))
    expect("the other lease's server still answers", status(b, b["token"]) == 200)
    two.close()
    print("%d passed, %d failed" % (len(checked) - len(failures), len(failures)))
    if failures:
        sys.exit("devservers: %d check(s) failed" % len(failures))


if __name__ == "__main__":
    command, d = sys.argv[1], os.path.abspath(sys.argv[2])
    if command in ("start", "serve"):
        {"start": start, "serve": serve}[command](d, sys.argv[3])
    else:
        {"stop": stop, "check": check}[command](d)
