#!/usr/bin/env python3
"""Checks by hand that a running core's HTTP API stays available to the panel.

Usage: tools/api_stall_check.py PORT [COUNT] [WAIT_LIMIT_SECONDS]

Against http://127.0.0.1:PORT (a core without an API key), for each way a local
process can hold connections open it opens COUNT connections (default 600)
that stall — a body announced with 1000 bytes of which 10 arrive, many
pipelined requests whose replies are never read, half a request head — and
then times GET /api/get/status five times (each given WAIT_LIMIT_SECONDS,
default 60). Afterwards it sends a status request whose head is 60 KiB long in
1-byte pieces. Prints one line per check with the statuses and the times.
Loopback only; every socket is closed before the next check.
"""
import resource
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def open_stalled(port, kind):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if kind == "unread replies":
        # A small window and small segments: the server's writes block soon,
        # and each blocked connection holds little kernel memory.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.connect((HOST, port))
    if kind == "stalled bodies":
        sock.sendall(b"POST /api/post/resend HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000\r\n\r\n{\"id\":\"12")
    elif kind == "unread replies":
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 200)
    else:
        sock.sendall(b"GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    return sock


def status_request(port, head, limit, piece=None):
    """Sends `head` (in pieces of `piece` bytes when given); returns (status, seconds)."""
    started = time.monotonic()
    try:
        sock = socket.create_connection((HOST, port), timeout=limit)
    except OSError:
        return 0, time.monotonic() - started
    sock.settimeout(limit)
    received = b""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if piece:
            for i in range(0, len(head), piece):
                sock.send(head[i:i + piece])
        else:
            sock.sendall(head)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    finally:
        sock.close()
    seconds = time.monotonic() - started
    if not received.startswith(b"HTTP/1.1 "):
        return 0, seconds
    return int(received[9:12]), seconds


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    raise_descriptor_limit(4 * count + 100)
    status_head = b"GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

    for kind in ("stalled bodies", "unread replies", "partial heads"):
        stalled = []
        for _ in range(count):
            stalled.append(open_stalled(port, kind))
            time.sleep(0.0002)  # stays within the listen backlog
        time.sleep(0.5)
        results = []
        for _ in range(5):
            results.append(status_request(port, status_head, limit))
            time.sleep(0.1)
        times = [seconds * 1000 for _, seconds in results]
        print(f"{count} {kind}: statuses {[status for status, _ in results]}, "
              f"median {statistics.median(times):.0f} ms, max {max(times):.0f} ms", flush=True)
        for sock in stalled:
            sock.close()
        time.sleep(1)

    filler = b"X-Filler: " + b"x" * (60 * 1024) + b"\r\n"
    long_head = status_head.replace(b"Connection:", filler + b"Connection:")
    status, seconds = status_request(port, long_head, limit, piece=1)
    print(f"{len(long_head)}-byte head in 1-byte pieces: status {status}, {seconds * 1000:.0f} ms", flush=True)


if __name__ == "__main__":
    main()
