#!/usr/bin/env python3
"""A scripted TLS peer for the HTTPS socket tests: it makes a certificate
with the simulator's helper, listens, and for each request on a connection
records the raw request bytes (head and Content-Length body) and sends the
bytes of --answer. Prints "ready PORT" when it listens.

  --silent        never answer (a card that keeps the connection and says nothing)
  --plain         no TLS at all: accept and close (a handshake that fails)
Each connection's end is recorded too: "close-notify" when the client sent
one, "eof" when the connection just ended.
"""
import argparse
import os
import socket
import ssl
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import kelsim_https  # noqa: E402


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    head = data.decode("latin-1")
    length = 0
    for line in head.split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(data) - (head.index("\r\n\r\n") + 4) < length:
        chunk = conn.recv(length)
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, args, number):
    ends = "eof"
    try:
        count = 0
        while True:
            request = read_request(conn)
            if request is None:
                ends = "close-notify"
                break
            count += 1
            with open("%s.%d.%d" % (args.record, number, count), "wb") as f:
                f.write(request)
            if not args.silent:
                with open(args.answer, "rb") as f:
                    conn.sendall(f.read())
    except ssl.SSLEOFError:
        ends = "eof"
    except (ssl.SSLError, OSError):
        ends = "error"
    with open("%s.%d.end" % (args.record, number), "w") as f:
        f.write(ends)
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert-dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--answer")
    p.add_argument("--record", required=True)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--plain", action="store_true")
    args = p.parse_args()
    cert, key = kelsim_https.make_certificates(args.cert_dir, "ca", "127.0.0.1")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    print("ready %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = listener.accept()
        number += 1
        if args.plain:
            raw.close()
            continue
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, args, number), daemon=True).start()


if __name__ == "__main__":
    main()
