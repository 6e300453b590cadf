"""The TLS in front of the Windows test servers: Debian has no Windows OpenSSL,
so the servers of tests/testing speak plain TCP on the loopback inside the
test program under wine, and this front, on the Linux side, terminates TLS
for them with a certificate for `localhost` and 127.0.0.1 signed by a CA made
when it starts.

    tls_front.py start DIR   makes DIR/ca.pem (and the keys beside it), starts
                             the front in the background and writes DIR/port
                             (its control port) and DIR/pid
    tls_front.py stop DIR    stops it
    tls_front.py check DIR   checks the running front as a client would

The control port speaks one line each way on a connection of its own:
    forward PORT\\n  ->  TLSPORT\\n   (or "error TEXT\\n")
and from then on a TLS listener on 127.0.0.1:TLSPORT forwards every
connection to 127.0.0.1:PORT. The listener lives as long as that control
connection: when the program closes its end (or exits), the listener is
closed and then the control connection, so the program that waits for that
knows the port is free.

Each forwarded connection carries bytes both ways as they come (at most
LIMIT bytes wait in either direction), passes a half-close on (the plain
side's FIN becomes close_notify and FIN, the client's close_notify or FIN a
FIN), and turns a TCP reset on one side into a reset of the other, so that a
server that cuts a connection looks the same to the client as with TLS in
process.
"""

import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import start_background, stop_background  # noqa: E402

LIMIT = 256 * 1024
CHUNK = 64 * 1024


def abort(sock):
    """Closes with a TCP reset (SO_LINGER 0) rather than a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Reset(Exception):
    """One side reset its connection (or can no longer be written to)."""

    def __init__(self, side):
        super().__init__(side)
        self.side = side


def recv(sock, side):
    try:
        return sock.recv(CHUNK)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        raise Reset(side)


def send(sock, buf, side):
    try:
        n = sock.send(buf)
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        raise Reset(side)
    del buf[:n]


def pump(ctx, client, plain):
    """Carries one connection between the TLS client and the plain server until
    both directions have ended. One thread, both directions: an SSL object is
    not to be used by two threads at once."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    for s in (client, plain):
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    to_plain = bytearray()   # decrypted, waiting for the plain side
    from_plain = bytearray()  # plain bytes not yet encrypted (before the handshake ends)
    to_client = bytearray()  # encrypted, waiting for the client
    shaken = False
    client_eof = False       # the client's socket reached its end
    client_done = False      # nothing more will come from the client
    plain_done = False       # nothing more will come from the plain side
    plain_shut = False       # the client's end was passed on (FIN to the plain side)
    notified = False         # close_notify queued for the client
    client_shut = False      # close_notify and FIN sent to the client
    try:
        while True:
            if not shaken:
                try:
                    tls.do_handshake()
                    shaken = True
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLError:
                    # The client refused the certificate (or is no TLS client):
                    # its alert goes out, the plain side sees a plain end.
                    to_client += outgoing.read()
                    send(client, to_client, "client")
                    plain.close()
                    client.close()
                    return
            if shaken:
                if from_plain:
                    tls.write(from_plain)
                    from_plain.clear()
                while not client_done and len(to_plain) < LIMIT:
                    try:
                        data = tls.read(CHUNK)
                    except ssl.SSLWantReadError:
                        break
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        client_done = True
                        break
                    except ssl.SSLError:
                        raise Reset("client")
                    if not data:
                        client_done = True
                        break
                    to_plain += data
                if plain_done and not notified:
                    try:
                        tls.unwrap()
                    except ssl.SSLWantReadError:
                        pass
                    except ssl.SSLError:
                        pass
                    notified = True
            elif client_eof:
                raise Reset("client")
            to_client += outgoing.read()
            if client_done and not to_plain and not plain_shut:
                try:
                    plain.shutdown(socket.SHUT_WR)
                except OSError:
                    raise Reset("plain")
                plain_shut = True
            if notified and not to_client and not client_shut:
                try:
                    client.shutdown(socket.SHUT_WR)
                except OSError:
                    raise Reset("client")
                client_shut = True
            if client_shut and plain_shut:
                client.close()
                plain.close()
                return

            poll = select.poll()
            wants = {}
            if not (client_eof and client_shut):
                wants[client.fileno()] = ("client", client, (
                    (select.POLLIN if not client_eof and (not shaken or (not client_done and len(to_plain) < LIMIT))
                     else 0) | (select.POLLOUT if to_client else 0)))
            if not (plain_done and plain_shut):
                wants[plain.fileno()] = ("plain", plain, (
                    (select.POLLIN if not plain_done and len(to_client) + outgoing.pending < LIMIT else 0) |
                    (select.POLLOUT if to_plain else 0)))
            for fd, (_, _, mask) in wants.items():
                poll.register(fd, mask)
            for fd, events in poll.poll(1000):
                side, sock, mask = wants[fd]
                if events & select.POLLOUT:
                    send(sock, to_client if side == "client" else to_plain, side)
                if mask & select.POLLIN and events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    # Bytes that came before a reset are read before the reset is.
                    data = recv(sock, side)
                    if data is None:
                        continue
                    if side == "client":
                        if data:
                            incoming.write(data)
                        else:
                            client_eof = True
                            incoming.write_eof()
                    elif not data:
                        plain_done = True
                    elif shaken:
                        tls.write(data)
                    else:
                        from_plain += data
                elif events & select.POLLERR or (events & select.POLLHUP and
                                                 (to_client if side == "client" else to_plain)):
                    raise Reset(side)
    except Reset as r:
        # What the reset side can no longer take is dropped; the other side
        # gets what is already on its way, then a reset of its own.
        other, pending = (plain, to_plain) if r.side == "client" else (client, to_client)
        if r.side == "plain":
            pending += outgoing.read()
        try:
            other.send(pending)
        except OSError:
            pass
        abort(other)
        abort(client if r.side == "client" else plain)


class Listener:
    """A TLS listener forwarding to one plain port, for one control connection."""

    def __init__(self, ctx, target):
        self.ctx, self.target = ctx, target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return  # closed
            try:
                plain = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            except OSError:
                abort(client)  # nothing listens behind: as if nothing listened here
                continue
            threading.Thread(target=pump, args=(self.ctx, client, plain), daemon=True).start()

    def close(self):
        # shutdown() wakes the accept() blocked in the other thread.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()


def control(ctx, conn):
    with conn:
        line = b""
        while not line.endswith(b"\n") and len(line) < 100:
            data = conn.recv(100)
            if not data:
                return
            line += data
        words = line.decode("ascii", "replace").split()
        if len(words) != 2 or words[0] != "forward" or not words[1].isdigit() or not 0 < int(words[1]) < 65536:
            conn.sendall(b"error expected: forward PORT\n")
            return
        listener = Listener(ctx, int(words[1]))
        conn.sendall(b"%d\n" % listener.port)
        try:
            while conn.recv(100):
                pass
        except OSError:
            pass
        listener.close()


def serve(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server-key.pem"))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    while True:
        conn, _ = server.accept()
        threading.Thread(target=control, args=(ctx, conn), daemon=True).start()


def start(d):
    stop(d)
    start_background(__file__, d)


def stop(d):
    stop_background(d)


def check(d):
    """The front's promises, each through a real listener: bytes flow both ways
    as they come, a half-close passes on in both directions, a reset passes
    on in both directions, and the listener ends with its lease."""
    client_ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.pem"))
    lease = socket.create_connection(("127.0.0.1", int(open(os.path.join(d, "port")).read())), timeout=10)
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(8)
    backend.settimeout(10)
    lease.sendall(b"forward %d\n" % backend.getsockname()[1])
    port = int(lease.makefile().readline())

    def connect():
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        tls = client_ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
        plain, _ = backend.accept()
        plain.settimeout(10)
        return tls, plain

    def read_exactly(sock, n):
        got = b""
        while len(got) < n:
            more = sock.recv(n - len(got))
            if not more:
                break
            got += more
        return got

    checked, failures = [], []

    def expect(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        checked.append(what)
        if not ok:
            failures.append(what)

    # Ping-pong: each side answers only what it has read, so a front that
    # held a message back until its end would stall here.
    tls, plain = connect()
    big = os.urandom(3 * LIMIT)
    ok = True
    for i in range(20):
        tls.sendall(b"ping %d\n" % i)
        ok &= read_exactly(plain, len(b"ping %d\n" % i)) == b"ping %d\n" % i
        plain.sendall(b"pong %d\n" % i)
        ok &= read_exactly(tls, len(b"pong %d\n" % i)) == b"pong %d\n" % i
    expect("messages pass one at a time, both ways", ok)
    threading.Thread(target=plain.sendall, args=(big,), daemon=True).start()
    expect("a body larger than the front's window arrives whole", read_exactly(tls, len(big)) == big)

    # The plain side's half-close: close_notify and FIN for the client, whose
    # own direction stays open.
    plain.sendall(b"last words")
    plain.shutdown(socket.SHUT_WR)
    expect("the plain side's bytes before its end arrive", read_exactly(tls, 10) == b"last words")
    try:
        expect("the plain side's end reaches the client as close_notify", tls.recv(10) == b"")
    except ssl.SSLEOFError:
        expect("the plain side's end reaches the client as close_notify", False)
    tls.sendall(b"still talking")
    expect("the client can still send after the plain side's end", read_exactly(plain, 13) == b"still talking")
    # And the client's end: close_notify (unwrap) and FIN reach the plain side as its end.
    raw = tls.unwrap()
    raw.shutdown(socket.SHUT_WR)
    expect("the client's end reaches the plain side as its end", plain.recv(10) == b"")
    raw.close()
    plain.close()

    # A reset by the plain side after some bytes: the client gets the bytes,
    # then a reset, never a clean end.
    tls, plain = connect()
    plain.sendall(b"partial")
    time.sleep(0.2)
    abort(plain)
    got = read_exactly(tls, 7)
    # Python's ssl reports a reset as an end without close_notify: what
    # follows is read from the socket itself.
    tls.settimeout(5)
    try:
        end = socket.socket.recv(tls, 100)
        outcome = "end without close_notify" if end == b"" else "a TLS record"
    except ConnectionResetError:
        outcome = "reset"
    expect("the plain side's reset reaches the client after its bytes (got %r, then %s)" % (got, outcome),
           got == b"partial" and outcome == "reset")
    tls.close()

    # A reset by the client reaches the plain side as a reset.
    tls, plain = connect()
    tls.sendall(b"x")
    read_exactly(plain, 1)
    abort(tls)
    try:
        outcome = "clean end" if plain.recv(10) == b"" else "more bytes"
    except ConnectionResetError:
        outcome = "reset"
    expect("the client's reset reaches the plain side as a reset (%s)" % outcome, outcome == "reset")
    plain.close()

    # A client that refuses the certificate (and drops its socket, as Python's
    # does): the plain side's connection ends without a byte.
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    plain, _ = backend.accept()
    plain.settimeout(10)
    try:
        ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
        refused = False
    except ssl.SSLCertVerificationError:
        refused = True
    try:
        ended = plain.recv(10) == b""
    except ConnectionResetError:
        ended = True
    expect("a refused handshake ends the plain side's connection without a byte", refused and ended)
    raw.close()
    plain.close()

    # Giving the lease back closes the listener before the front answers with its end.
    lease.shutdown(socket.SHUT_WR)
    expect("the front ends the lease", lease.recv(10) == b"")
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        expect("nothing listens once the lease ended", False)
    except ConnectionRefusedError:
        expect("nothing listens once the lease ended", True)
    backend.close()
    print("%d passed, %d failed" % (len(checked) - len(failures), len(failures)))
    if failures:
        sys.exit("tls_front: %d check(s) failed" % len(failures))


if __name__ == "__main__":
    {"start": start, "stop": stop, "serve": serve, "check": check}[sys.argv[1]](os.path.abspath(sys.argv[2]))
