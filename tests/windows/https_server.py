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
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import start_background, stop_background  # noqa: E402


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
    # A second CA that signed nothing here; the server's name is localhost alone.
    port = start_background(__file__, d, cas=("ca", "other-ca"), ip=False)
    socket.create_connection(("127.0.0.1", port), timeout=5).close()


def stop(d):
    stop_background(d)


if __name__ == "__main__":
    {"start": start, "stop": stop, "serve": serve}[sys.argv[1]](os.path.abspath(sys.argv[2]))
