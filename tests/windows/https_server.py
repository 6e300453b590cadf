"""An HTTPS server on the loopback for the Windows HTTP client's tests under
wine, named `localhost` in its certificate (Wine 8's TLS name check fails on
an IP address in a certificate).

    https_server.py start DIR   makes DIR/ca.pem (the server's CA),
                                DIR/other-ca.pem (a CA that signed nothing of
                                the server's), starts the server in the
                                background and writes DIR/port and DIR/pid
    https_server.py stop DIR    stops it

What it answers (every request line is logged first, so that a test can see
what reached the server):
    /hello           200 "hello" with X-Test: yes
    /redirect?to=U   302 to U
    /echo            the request's method, headers of note and body
    /stall           headers and 2 of 10 declared bytes, then nothing
    /slow-headers    nothing for 5 s, then 200
    /log             the request lines so far, one a line
"""

import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    for name in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", os.path.join(d, name + "-key.pem"), "-out", os.path.join(d, name + ".pem"),
            "-days", "2", "-subj", "/CN=Ostrevan test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", os.path.join(d, "server-key.pem"), "-out", os.path.join(d, "server.csr"), "-subj", "/CN=localhost")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", os.path.join(d, "ca.pem"),
        "-CAkey", os.path.join(d, "ca-key.pem"), "-CAcreateserial", "-days", "2", "-extfile", ext,
        "-out", os.path.join(d, "server.pem"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lines = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        with Handler.lock:
            Handler.log_lines.append(self.command + " " + self.path)
        path, _, query = self.path.partition("?")
        body = b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().strip(), 16)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
                body += chunk
        elif self.headers.get("Content-Length"):
            body = self.rfile.read(int(self.headers["Content-Length"]))
        if path == "/hello":
            self.answer(200, b"hello", [("X-Test", "yes")])
        elif path == "/redirect":
            self.answer(302, b"", [("Location", query[len("to="):])])
        elif path == "/echo":
            seen = [self.command, "authorization=" + self.headers.get("Authorization", ""),
                    "length=" + self.headers.get("Content-Length", ""), body.decode("latin-1")]
            self.answer(200, "\n".join(seen).encode("latin-1"))
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            time.sleep(5)
            self.close_connection = True
        elif path == "/slow-headers":
            time.sleep(5)
            self.answer(200, b"late")
        elif path == "/log":
            with Handler.lock:
                text = "\n".join(Handler.log_lines)
            self.answer(200, text.encode())
        else:
            self.answer(404, b"not found")

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


def serve(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server-key.pem"))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    server.serve_forever()


def start(d):
    stop(d)
    os.makedirs(d, exist_ok=True)
    for name in ("port", "pid"):
        if os.path.exists(os.path.join(d, name)):
            os.remove(os.path.join(d, name))
    make_certs(d)
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", d], start_new_session=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(proc.pid))
    end = time.monotonic() + 20
    while not os.path.exists(os.path.join(d, "port")):
        if proc.poll() is not None or time.monotonic() > end:
            sys.exit("https_server: the server did not start")
        time.sleep(0.05)
    port = int(open(os.path.join(d, "port")).read())
    socket.create_connection(("127.0.0.1", port), timeout=5).close()


def stop(d):
    pid_file = os.path.join(d, "pid")
    if not os.path.exists(pid_file):
        return
    try:
        os.kill(int(open(pid_file).read()), signal.SIGTERM)
    except (ProcessLookupError, ValueError):
        pass
    os.remove(pid_file)


if __name__ == "__main__":
    {"start": start, "stop": stop, "serve": serve}[sys.argv[1]](os.path.abspath(sys.argv[2]))
