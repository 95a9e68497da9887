#!/usr/bin/env python3
"""Churn soak test for KestrovaServer on 127.0.0.1.

A fixed group of steady users chats at a steady rate while waves of short-lived
users connect, validate, say one line and leave (half by pcQuit then close,
half by just closing). Checks at the end:
  - every steady user received every steady line, in order;
  - the server's RSS after the waves is within 10 % of its level before them;
  - the server holds as many file descriptors as before the waves;
  - the server log holds every wave user's join and departure (checked with
    --check-log LOG NICKS once the server has stopped and written its log out).
Prints key=value lines and exits non-zero when a check fails. Bounded in time.
"""
import argparse
import asyncio
import os
import re
import sys
import time


def packet(source, cmd, *args):
    body = f"{source} {cmd}"
    for a in args:
        if a:
            body += f" {len(a.encode())}:{a}"
    data = body.encode()
    return str(len(data)).encode() + b":" + data


def decode(body):
    """Source, command and arguments of a packet body (bytes)."""
    sp = body.find(b" ")
    source = body[:sp].decode(errors="replace")
    rest = body[sp + 1:]
    sp2 = rest.find(b" ")
    if sp2 < 0:
        return source, int(rest or b"0"), []
    cmd = int(rest[:sp2])
    lst = rest[sp2 + 1:]
    args = []
    while lst:
        colon = lst.find(b":")
        if colon < 0:
            break
        n = int(lst[:colon].strip())
        args.append(lst[colon + 1:colon + 1 + n].decode(errors="replace"))
        lst = lst[colon + 1 + n:]
    return source, cmd, args


class Peer:
    """One chat connection with framing."""

    def __init__(self, nick):
        self.nick = nick
        self.buf = b""
        self.reader = None
        self.writer = None
        self.validated = asyncio.Event()
        self.refused = False
        self.received = []  # (source, cmd, args) of chat lines

    async def connect(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer.write(packet("", 6, self.nick))
        await self.writer.drain()

    def feed(self, data):
        self.buf += data
        while True:
            colon = self.buf.find(b":")
            if colon < 0:
                return
            n = int(self.buf[:colon])
            if len(self.buf) < colon + 1 + n:
                return
            body = self.buf[colon + 1:colon + 1 + n]
            self.buf = self.buf[colon + 1 + n:]
            source, cmd, args = decode(body)
            if cmd == 7:
                self.validated.set()
            elif cmd == 9:
                self.refused = True
                self.validated.set()
            elif cmd == 2:
                self.received.append((source, args[0] if args else ""))

    async def read_loop(self):
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    return
                self.feed(data)
        except (ConnectionError, asyncio.CancelledError):
            return

    def send(self, cmd, *args):
        self.writer.write(packet(self.nick, cmd, *args))

    async def close(self):
        try:
            self.writer.close()
            await self.writer.wait_closed()
        except ConnectionError:
            pass


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def settle(pid, seconds=3.0):
    """Waits until the server's fd count stops changing (bounded)."""
    last = fd_count(pid)
    deadline = time.monotonic() + seconds * 10
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        await asyncio.sleep(0.5)
        now = fd_count(pid)
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= seconds:
            break
    return last


def check_log(log_path, nicks_path):
    """After the server has stopped: its log holds every wave user's join and departure."""
    with open(log_path, "rb") as f:
        log = f.read().decode(errors="replace")
    with open(nicks_path) as f:
        nicks = [n for n in f.read().split() if n]
    joined = set(re.findall(r"\*\* Client\d+ is now known as (w\d+_\d+)\r\n", log))
    departed = set(re.findall(r"Client (w\d+_\d+) disconnected \((?:Quit|Socket closed)\)\.\r\n", log))
    missing_joins = [n for n in nicks if n not in joined]
    missing_departures = [n for n in nicks if n not in departed]
    print(f"log_wave_users={len(nicks)} log_joins={len(joined)} log_departures={len(departed)}", flush=True)
    failures = []
    if missing_joins:
        failures.append(f"{len(missing_joins)} joins missing from the log, e.g. {missing_joins[:3]}")
    if missing_departures:
        failures.append(f"{len(missing_departures)} departures missing from the log, e.g. {missing_departures[:3]}")
    for f in failures:
        print(f"FAIL: {f}", flush=True)
    return 1 if failures else 0


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--nicks-out", required=True, help="file that receives the wave users' nicknames")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--connections", type=int, default=10000, help="wave users in all (at least)")
    ap.add_argument("--wave", type=int, default=500, help="users per wave")
    ap.add_argument("--steady", type=int, default=10)
    ap.add_argument("--rate", type=float, default=20.0, help="steady lines per second in all")
    opts = ap.parse_args()

    # The steady group joins and warms up.
    steady = [Peer(f"steady{i}") for i in range(opts.steady)]
    for p in steady:
        await p.connect(opts.port)
    readers = [asyncio.create_task(p.read_loop()) for p in steady]
    await asyncio.wait_for(asyncio.gather(*(p.validated.wait() for p in steady)), 30)
    stop = asyncio.Event()
    sent_lines = []

    async def chatter():
        i = 0
        interval = 1.0 / opts.rate
        next_t = time.monotonic()
        while not stop.is_set():
            p = steady[i % len(steady)]
            text = f"steady line {i}"
            p.send(2, text)
            sent_lines.append((p.nick, text))
            i += 1
            next_t += interval
            await asyncio.sleep(max(0.0, next_t - time.monotonic()))

    chat_task = asyncio.create_task(chatter())
    await asyncio.sleep(3)
    fds_before = await settle(opts.pid)
    rss_before = rss_kib(opts.pid)

    wave_nicks = []
    waves = 0
    start = time.monotonic()
    total = 0
    while total < opts.connections or time.monotonic() - start < opts.seconds:
        if time.monotonic() - start > opts.seconds * 1.5 + 120:
            print("error=waves took too long", flush=True)
            break
        peers = [Peer(f"w{waves}_{i}") for i in range(opts.wave)]
        await asyncio.gather(*(p.connect(opts.port) for p in peers))
        wave_readers = [asyncio.create_task(p.read_loop()) for p in peers]
        await asyncio.wait_for(asyncio.gather(*(p.validated.wait() for p in peers)), 60)
        for p in peers:
            if p.refused:
                print(f"error=nickname refused: {p.nick}", flush=True)
            p.send(2, f"hello from {p.nick}")
        await asyncio.sleep(0.5)
        for i, p in enumerate(peers):
            if i % 2 == 0:
                p.send(8)  # pcQuit, then close
        await asyncio.gather(*(p.writer.drain() for p in peers), return_exceptions=True)
        await asyncio.gather(*(p.close() for p in peers))
        for t in wave_readers:
            t.cancel()
        wave_nicks += [p.nick for p in peers]
        total += len(peers)
        waves += 1
        # Spread the waves over the whole run.
        target = start + opts.seconds * total / max(opts.connections, 1)
        await asyncio.sleep(max(0.2, min(10.0, target - time.monotonic())))

    elapsed = time.monotonic() - start
    await asyncio.sleep(3)
    stop.set()
    await chat_task
    await asyncio.sleep(3)  # last steady lines arrive
    fds_after = await settle(opts.pid)
    rss_after = rss_kib(opts.pid)

    failures = []
    # Every steady user got every steady line, each sender's lines in order.
    lost = 0
    for p in steady:
        got = [line for line in p.received if line[0].startswith("steady")]
        missing = len(set(sent_lines) - set(got))
        lost += missing
        for sender in steady:
            mine = [line for line in sent_lines if line[0] == sender.nick]
            if [line for line in got if line[0] == sender.nick] != mine:
                failures.append(f"{p.nick} received {len(got)} of {len(sent_lines)} steady lines"
                                f" ({missing} missing or out of order)")
                break
    for p in steady:
        await p.close()
    for t in readers:
        t.cancel()

    if rss_after > rss_before * 1.10:
        failures.append(f"RSS grew from {rss_before} KiB to {rss_after} KiB")
    if fds_after != fds_before:
        failures.append(f"file descriptors: {fds_before} before, {fds_after} after")

    with open(opts.nicks_out, "w") as f:
        f.write("\n".join(wave_nicks) + "\n")
    print(f"waves={waves} wave_users={total} seconds={elapsed:.0f} steady_users={len(steady)} "
          f"steady_lines={len(sent_lines)} steady_lost={lost} rss_before_kib={rss_before} "
          f"rss_after_kib={rss_after} fds_before={fds_before} fds_after={fds_after}", flush=True)
    for f in failures:
        print(f"FAIL: {f}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--check-log":
        sys.exit(check_log(sys.argv[2], sys.argv[3]))
    sys.exit(asyncio.run(main()))
