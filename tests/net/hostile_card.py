#!/usr/bin/env python3
"""A hostile or broken card on the network, for the tests that make sure such
a card stalls nothing, gets nothing and damages nothing. It listens on
--address:--port (0 picks a port), prints "ready PORT" once it does, and
treats every connection the way --mode says:

  silent              accept TCP and never answer (no TLS ServerHello, no
                      FTP greeting, no CHAP challenge)
  http-dribble        TLS, then answer each request with an HTTP head that
                      never ends, one byte every --every seconds
  http-answer         TLS, then answer each request with the bytes of
                      --answer; a line in --record for each request
  ftp-endless-line    FTP greeting whose line never ends, sent as fast as the
                      host takes it
  ftp-endless-more    FTP greeting whose continuation lines never end
  spcmp               CHAP login (any password), then answer the one SPCMP
                      message after --delay seconds, in pieces of 1, 2 and 3
                      bytes (--pieces) or whole; each message received is
                      appended to --record in hex, one a line
  ftp-server          a scripted FTP server that logs anyone in; on RETR or
                      STOR it first connects to the host's PORT from
                      --intruder (sending "EVIL" for a RETR, recording what a
                      STOR sends in --record.intruder), then, unless
                      --only-intruder, from its own address with "GOOD" /
                      recording into --record.server

The TLS modes present a certificate as --cert says: ca (signed by a
throw-away CA, ca.pem in --cert-dir, for --address), self-signed,
wrong-name (CA-signed for another name), expired, not-yet-valid (CA-signed,
out of their dates).

With --silent-after N, connections after the first N are treated as in
silent mode (a card that answers once and then goes quiet on a reconnect).

Every connection is cut after --hang-up-after seconds at the latest, so a
host that waits for ever still ends its test (and fails it). Python 3
standard library only (and the simulator's certificate helper for TLS).
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

CHAP_OPTION = bytes([0x03, 0x05, 0xC2, 0x23, 0x05])


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        line += chunk
    return line.decode("latin-1").rstrip("\r\n")


def read_http_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    length = 0
    for line in data.decode("latin-1").split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    if length:
        recv_exactly(conn, length)


def append(path, text):
    if path:
        with open(path, "a") as f:
            f.write(text)


def until(args):
    return time.monotonic() + args.hang_up_after


# -- modes -----------------------------------------------------------------

def silent(conn, args):
    end = until(args)
    conn.settimeout(0.2)
    while time.monotonic() < end:
        try:
            if conn.recv(4096) == b"":
                return
        except socket.timeout:
            pass


def http_dribble(conn, args):
    read_http_request(conn)
    head = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
    end = until(args)
    i = 0
    while time.monotonic() < end:
        conn.sendall(head[i:i + 1] if i < len(head) else b"X")
        i += 1
        time.sleep(args.every)


def http_answer(conn, args):
    with open(args.answer, "rb") as f:
        answer = f.read()
    while True:
        read_http_request(conn)
        append(args.record, "request\n")
        conn.sendall(answer)


def flood(conn, args, first, filler):
    end = until(args)
    conn.sendall(first)
    while time.monotonic() < end:
        conn.sendall(filler)


def ftp_endless_line(conn, args):
    flood(conn, args, b"220 ", b"a" * 4096)


def ftp_endless_more(conn, args):
    flood(conn, args, b"220-welcome\r\n", b" and more\r\n" * 400)


def spcmp(conn, args):
    recv_exactly(conn, len(CHAP_OPTION))
    name = b"HOSTILE-01"
    value = os.urandom(16)
    conn.sendall(bytes([1, 7, 0, 5 + len(value) + len(name), len(value)]) + value + name)
    head = recv_exactly(conn, 4)
    recv_exactly(conn, (head[2] << 8 | head[3]) - 4)
    conn.sendall(bytes([3, 7, 0, 4]))
    head = recv_exactly(conn, 3)
    request = head + recv_exactly(conn, (head[1] | head[2] << 8) - 3)
    append(args.record, request.hex() + "\n")
    time.sleep(args.delay)
    body = bytes([0, 0, 0, 0]) + b"answer of a slow card\0"
    length = 4 + len(body) + 1
    message = bytes([((request[0] >> 4) + 1) << 4, length & 0xFF, length >> 8, request[3]]) + body
    message += bytes([(-sum(message)) & 0xFF])
    if not args.pieces:
        conn.sendall(message)
    else:
        at, size = 0, 1
        while at < len(message):
            conn.sendall(message[at:at + size])
            at += size
            size = size % 3 + 1
            time.sleep(0.02)
    silent(conn, args)  # the host ends the connection


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def connect_back(port_line, source):
    """Connects from source to what a PORT or an EPRT line offered."""
    verb, argument = port_line.split(" ", 1)
    if verb.upper() == "EPRT":
        _, _, host, port, _ = argument.split(argument[0])
        target = (host, int(port))
    else:
        numbers = [int(x) for x in argument.split(",")]
        target = (".".join(map(str, numbers[:4])), numbers[4] << 8 | numbers[5])
    data = socket.socket(family(source))
    data.bind((source, 0))
    data.connect(target)
    return data


def data_phase(data, command, payload, record):
    try:
        if command == "RETR":
            data.sendall(payload)
        else:
            data.settimeout(2)
            received = b""
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                received += chunk
            with open(record, "ab") as f:
                f.write(received)
    except OSError:
        pass  # the host shut this one out
    data.close()


def ftp_server(conn, args):
    say = lambda text: conn.sendall(text.encode() + b"\r\n")  # noqa: E731
    say("220 hostile")
    port_line = ""
    while True:
        line = recv_line(conn)
        verb = line.split(" ", 1)[0].upper()
        if verb == "USER":
            say("331 password")
        elif verb == "PASS":
            say("230 in")
        elif verb in ("PORT", "EPRT"):
            port_line = line
            say("200 ok")
        elif verb in ("RETR", "STOR"):
            say("150 opening")
            intruder = connect_back(port_line, args.intruder)
            data_phase(intruder, verb, b"EVIL", args.record + ".intruder")
            if not args.only_intruder:
                time.sleep(0.3)
                try:
                    server = connect_back(port_line, args.address)
                    data_phase(server, verb, b"GOOD", args.record + ".server")
                except OSError:
                    pass  # the host took the intruder's connection and closed up
            say("226 done")
        elif verb == "QUIT":
            say("221 bye")
            return
        else:
            say("200 ok")


MODES = {
    "silent": silent, "http-dribble": http_dribble, "http-answer": http_answer,
    "ftp-endless-line": ftp_endless_line, "ftp-endless-more": ftp_endless_more,
    "spcmp": spcmp, "ftp-server": ftp_server,
}


def serve(conn, args):
    try:
        MODES[args.mode](conn, args)
    except (EOFError, OSError, ssl.SSLError):
        pass
    try:
        conn.close()
    except OSError:
        pass


CA_CONFIG = """[ca]
default_ca = d
[d]
database = %(dir)s/index.txt
new_certs_dir = %(dir)s
serial = %(dir)s/serial
default_md = sha256
policy = p
copy_extensions = copy
[p]
commonName = supplied
"""


def dated_certificate(directory, name, start, end):
    """A CA-signed certificate for name valid from start to end only."""
    import kelsim_https  # noqa: E402
    path = lambda f: os.path.join(directory, f)  # noqa: E731
    kelsim_https.make_certificates(directory, "ca", name)
    with open(path("index.txt"), "w"):
        pass
    with open(path("serial"), "w") as f:
        f.write("1000\n")
    with open(path("ca.cnf"), "w") as f:
        f.write(CA_CONFIG % {"dir": directory})
    kelsim_https.openssl("ca", "-batch", "-notext", "-config", path("ca.cnf"), "-cert",
                         path("ca.pem"), "-keyfile", path("ca.key"), "-in", path("card.csr"),
                         "-out", path("card.pem"), "-startdate", start, "-enddate", end,
                         "-extfile", path("card.ext"))
    return path("card.pem"), path("card.key")


def certificate(args):
    import kelsim_https  # noqa: E402
    if args.cert == "expired":
        return dated_certificate(args.cert_dir, args.address, "20200101000000Z", "20200102000000Z")
    if args.cert == "not-yet-valid":
        return dated_certificate(args.cert_dir, args.address, "20900101000000Z", "20900102000000Z")
    mode = {"wrong-name": "other"}.get(args.cert, args.cert)
    return kelsim_https.make_certificates(args.cert_dir, mode, args.address)


def serve_silent(conn, args):
    silent(conn, args)
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=sorted(MODES), required=True)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert-dir")
    p.add_argument("--cert", default="ca",
                   choices=("ca", "self-signed", "wrong-name", "expired", "not-yet-valid"))
    p.add_argument("--answer")
    p.add_argument("--record", default="")
    p.add_argument("--every", type=float, default=1.0)
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--pieces", action="store_true")
    p.add_argument("--intruder", default="127.0.0.9")
    p.add_argument("--only-intruder", action="store_true")
    p.add_argument("--hang-up-after", type=float, default=30.0)
    p.add_argument("--silent-after", type=int, default=None)
    args = p.parse_args()
    context = None
    if args.mode.startswith("http-"):
        cert, key = certificate(args)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    listener = socket.socket(family(args.address))
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(8)
    print("ready %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = listener.accept()
        number += 1
        if args.silent_after is not None and number > args.silent_after:
            threading.Thread(target=serve_silent, args=(raw, args), daemon=True).start()
            continue
        if context is not None:
            try:
                raw = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                continue
        threading.Thread(target=serve, args=(raw, args), daemon=True).start()


if __name__ == "__main__":
    main()
