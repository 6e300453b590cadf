#!/usr/bin/env python3
"""A TCP relay that makes the loopback look like a player's connection: every
byte is held back half a round trip in each direction, and each direction is
one link of a given bandwidth that all connections share, as an access line is.

    wan_relay.py TARGET_PORT --rtt-ms 50 --mbit 200

listens on 127.0.0.1 on a free port, prints "listening on PORT" and relays
every connection to 127.0.0.1:TARGET_PORT until it is ended (SIGTERM/SIGINT).
TLS passes through untouched. A new connection first waits one round trip (the
TCP handshake a real network would take). Each link queues at most
--queue-ms of its bandwidth; a connection whose bytes would wait longer is
read no further until the queue drains, so a fast sender is slowed down the
way a router's full queue slows it, and memory stays bounded.
"""

import argparse
import asyncio
import os
import signal
import sys
import time

CHUNK = 64 * 1024


class Link:
    """One direction of the line: bytes leave in the order they came, at the
    line's rate, and arrive a fixed delay later."""

    def __init__(self, bytes_per_second, delay, queue):
        self.rate = bytes_per_second
        self.delay = delay
        self.queue = queue
        self.free_at = 0.0  # when the line has sent everything given to it

    def send(self, n):
        """Takes n bytes now; returns (when they arrive, how long the sender should hold off)."""
        now = time.monotonic()
        start = max(now, self.free_at)
        self.free_at = start + n / self.rate
        return self.free_at + self.delay, max(0.0, self.free_at - now - self.queue)


async def pump(reader, writer, link, loop):
    """Moves one direction of one connection across its link, keeping the order of its bytes."""
    last = time.monotonic()  # when the last byte sent arrives

    def deliver(data):
        if not writer.is_closing():
            writer.write(data)

    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            last, hold = link.send(len(data))
            loop.call_at(loop.time() + (last - time.monotonic()), deliver, data)
            if hold > 0:
                await asyncio.sleep(hold)
        # The end travels behind the last byte.
        await asyncio.sleep(max(0.0, last - time.monotonic()) + 0.001)
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.close()


async def relay(client_reader, client_writer, args, up, down, loop):
    await asyncio.sleep(args.rtt_ms / 1000)  # the handshake of a real network
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, up, loop), pump(server_reader, client_writer, down, loop))
    for w in (client_writer, server_writer):
        w.close()


async def main():
    ap = argparse.ArgumentParser(description="A relay that adds a round-trip delay and a bandwidth limit.")
    ap.add_argument("target_port", type=int)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--mbit", type=float, default=200, help="bandwidth of each direction in Mbit/s")
    ap.add_argument("--queue-ms", type=float, default=50, help="most a link queues, in time at its rate")
    args = ap.parse_args()
    loop = asyncio.get_running_loop()
    rate = args.mbit * 1e6 / 8
    up = Link(rate, args.rtt_ms / 2000, args.queue_ms / 1000)
    down = Link(rate, args.rtt_ms / 2000, args.queue_ms / 1000)
    server = await asyncio.start_server(lambda r, w: relay(r, w, args, up, down, loop), "127.0.0.1", 0)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    # Connections still open end with the relay, as a line that goes down.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
