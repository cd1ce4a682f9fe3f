#!/usr/bin/env python3
"""kelsim_https: the controller simulator's HTTPS face, the card's web server.

A TLS server (Python's ssl and http.server) with a certificate made at
start-up by the `openssl` command: a throw-away CA and a card certificate
for the card's address, so a client can verify it (or, with --cert-mode,
a self-signed one or one for another name). It serves:

  POST /cgi/login_rkeladm   "user=U&passwd=P" (%% for %): RC, SID, STATE
  GET  /cgi/postlogin_rr    STATE of the new session
  POST /cgi/bin             "xml2cli2" command documents: RC and CMDOUTPUT,
                            the same answers and object store as kelsim.py
  GET  /cgi/logout_rkeladm  RC
  POST /cgi/tftp_process    TFTP packets + checksum byte, one per request
                            (kelsim_tftp.py's face, so its --tftp-* switches
                            apply); the last ACK of a download is answered
                            with ERROR 0 "ACK End of transfer"

It prints "ready PORT" as the first line on standard output once it listens.
Switches make the card misbehave (see --help and tools/README.md).
Python 3 standard library only; it shares no code with the product.
"""

import argparse
import http.server
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # leave no cache files in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kelsim  # noqa: E402
import kelsim_tftp  # noqa: E402

RC_OK = 0
RC_BAD_PASSWORD = 0x140005
RC_NO_PRIVILEGE = 0x14000C
RC_NO_SESSION = 0x140006
RC_NOT_YET_VALID = 0x140008

ENTITIES = [("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'"), ("&amp;", "&")]


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def unescape(text):
    out, i = [], 0
    while i < len(text):
        for entity, char in ENTITIES:
            if text.startswith(entity, i):
                out.append(char)
                i += len(entity)
                break
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def checksum(data):
    return (-sum(data)) & 0xFF


def is_address(name):
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, name)
            return True
        except OSError:
            pass
    return False


def alt_name(name):
    return ("IP:" if is_address(name) else "DNS:") + name


# ---------------------------------------------------------------------------
# Certificates, made with the openssl command

def openssl(*argv):
    subprocess.run(("openssl",) + argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def new_key_args(key):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key]


def make_certificates(directory, mode, name):
    """ca.pem (the throw-away CA), card.pem and card.key; returns the paths
    of the card's certificate and key."""
    os.makedirs(directory, exist_ok=True)
    path = lambda f: os.path.join(directory, f)  # noqa: E731
    if mode == "self-signed":
        openssl("req", "-x509", *new_key_args(path("card.key")), "-out", path("card.pem"),
                "-days", "2", "-subj", "/CN=%s" % name, "-addext",
                "subjectAltName=%s" % alt_name(name))
        return path("card.pem"), path("card.key")
    openssl("req", "-x509", *new_key_args(path("ca.key")), "-out", path("ca.pem"), "-days", "2",
            "-subj", "/CN=kelsim throw-away CA")
    issued_for = name if mode == "ca" else "other.card.invalid"
    openssl("req", *new_key_args(path("card.key")), "-out", path("card.csr"),
            "-subj", "/CN=%s" % issued_for)
    with open(path("card.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt_name(issued_for))
    openssl("x509", "-req", "-in", path("card.csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-out", path("card.pem"), "-days", "2",
            "-extfile", path("card.ext"))
    return path("card.pem"), path("card.key")


# ---------------------------------------------------------------------------
# The card behind the web server

class WebCard:
    """Sessions, commands and the TFTP face, shared by all connections."""

    def __init__(self, args, commands):
        self.args = args
        self.lock = threading.Lock()
        self.commands = commands
        self.tftp = kelsim_tftp.Face(args)
        self.sessions = {}            # SID -> "not yet valid" answers still to give
        self.requests_log = open(args.https_requests, "a", buffering=1) \
            if args.https_requests else None

    def record(self, entry):
        if self.requests_log:
            self.requests_log.write(json.dumps(entry) + "\n")

    def login(self, body):
        text = body.rstrip(b"\0").decode("latin-1")
        m = re.match(r"user=(.*?)&passwd=(.*)$", text, re.S)
        if not m:
            return "<RC>0x%x</RC>" % RC_BAD_PASSWORD
        user, password = (v.replace("%%", "%") for v in m.groups())
        if self.args.https_login_rc is not None:
            return "<RC>0x%x</RC>" % self.args.https_login_rc
        if user != self.args.https_user or password != self.args.https_password:
            return "<RC>0x%x</RC>" % RC_BAD_PASSWORD
        sid = self.args.https_sid or secrets.token_hex(12)
        with self.lock:
            self.sessions[sid] = self.args.https_not_valid
        state = RC_NOT_YET_VALID if self.args.https_not_valid > 0 else 0
        return "<RC>0x0</RC><SID>%s</SID><STATE>0x%x</STATE>" % (sid, state)

    def post_login(self, sid):
        with self.lock:
            if sid not in self.sessions:
                return "<RC>0x%x</RC><STATE>0x%x</STATE>" % (RC_NO_SESSION, RC_NO_SESSION)
            self.sessions[sid] = max(0, self.sessions[sid] - 1)
            state = RC_NOT_YET_VALID if self.sessions[sid] > 0 else 0
        return "<RC>0x0</RC><STATE>0x%x</STATE>" % state

    def logout(self, sid):
        with self.lock:
            known = self.sessions.pop(sid, None) is not None
        return "<RC>0x%x</RC>" % (RC_OK if known else RC_NO_SESSION)

    def command(self, sid, body):
        text = body.rstrip(b"\0").decode("latin-1")
        m = re.search(r"<CMDINPUT>(.*)</CMDINPUT>", text, re.S)
        if m is None or 'CMD="xml2cli2"' not in text:
            return "<RC>0x%x</RC>" % kelsim.ST_INVALID_ARGUMENT, None
        with self.lock:
            if sid not in self.sessions:
                return "<RC>0x%x</RC>" % RC_NO_SESSION, m.group(1)
            status, output = self.commands.run(unescape(m.group(1)).strip())
        if self.args.https_bin_rc is not None:
            status = self.args.https_bin_rc
        if self.args.https_bin_output is not None:
            output = self.args.https_bin_output
        answer = "<RC>0x%x</RC>" % status
        if output or status == 0:
            answer += "<CMDOUTPUT>%s</CMDOUTPUT>" % escape(output)
        return answer, m.group(1)

    def tftp_packet(self, body):
        if len(body) < 5 or checksum(body[:-1]) != body[-1]:
            packet = kelsim_tftp.error(kelsim_tftp.ERR_ILLEGAL, "Bad checksum")
        else:
            incoming = body[:-1]
            refused = self.args.https_refuse_block
            with self.lock:
                packet = self.tftp.handle(incoming)
            if refused and incoming[:4] == kelsim_tftp.data(refused, b"")[:4]:
                packet = kelsim_tftp.ack(refused - 1)  # "send it again", for ever
            if packet is None:
                return None
            # A download ends with the card's word that the last ACK arrived.
            if incoming[:2] == kelsim_tftp.u16(kelsim_tftp.OP_ACK) and \
                    packet[:2] == kelsim_tftp.u16(kelsim_tftp.OP_ACK):
                packet = kelsim_tftp.error(0, "ACK End of transfer")
        answer = packet + bytes([checksum(packet)])
        if self.args.https_tftp_bad_checksum and packet[:2] == kelsim_tftp.u16(kelsim_tftp.OP_DATA):
            answer = answer[:-1] + bytes([(answer[-1] + 1) & 0xFF])
        return answer


def xml_answer(inner):
    return ("<?xml version='1.0'?><RMCSEQ><RESP>%s</RESP></RMCSEQ>" % inner).encode("ascii")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kelsim"
    sys_version = ""

    def log_message(self, fmt, *args):
        self.server.log("%s %s" % (self.address_string(), fmt % args))

    def setup(self):
        super().setup()
        self.answers_here = 0
        self.number = self.server.count_connection()

    def sid(self):
        m = re.search(r"sid=([^;\s]*)", self.headers.get("Cookie", ""))
        return m.group(1) if m else ""

    def read_body(self):
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length else b""

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        self.handle_request(self.read_body())

    def handle_request(self, body):
        card = self.server.card
        args = card.args
        path = self.path
        entry = {"t": round(time.time(), 6), "method": self.command, "path": path,
                 "head": self.raw_head(), "body_hex": body.hex(), "conn": self.number,
                 "resumed": self.connection.session_reused}
        status, payload, content_type = 200, b"", "text/xml"
        if path == "/cgi/login_rkeladm":
            payload = xml_answer(card.login(body))
        elif path == "/cgi/postlogin_rr":
            payload = xml_answer(card.post_login(self.sid()))
        elif path == "/cgi/logout_rkeladm":
            payload = xml_answer(card.logout(self.sid()))
        elif path == "/cgi/bin":
            answer, entry["cmdinput"] = card.command(self.sid(), body)
            payload = xml_answer(answer)
        elif path == "/cgi/tftp_process":
            payload, content_type = card.tftp_packet(body), "application/octet-stream"
            if payload is None:
                card.record(entry)
                return  # a silent card
        else:
            status = 404
        if args.https_http_status and (args.https_http_match is None or args.https_http_match in path):
            status, payload = args.https_http_status, b""
        card.record(entry)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if args.https_no_content_length and (args.https_http_match is None or args.https_http_match in path):
            payload = b""  # nothing the client could not delimit; the connection stays
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.answers_here += 1
        if args.https_drop_after and self.answers_here == args.https_drop_after:
            self.drop()

    def raw_head(self):
        return self.requestline + "\r\n" + "".join(
            "%s: %s\r\n" % (k, v) for k, v in self.headers.items())

    def drop(self):
        """Ends the connection the way a card that forgets idle sessions
        does: the TCP connection goes without a TLS close-notify."""
        self.close_connection = True
        raw = socket.socket(fileno=os.dup(self.connection.fileno()))
        raw.shutdown(socket.SHUT_RDWR)
        raw.close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args, address, commands, log):
        # The card listens on its IPv6 address as on an IPv4 one.
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.card = WebCard(args, commands)
        if not args.https_cert_dir:
            args.https_cert_dir = tempfile.mkdtemp(prefix="kelsim-https-")
        cert, key = make_certificates(args.https_cert_dir, args.https_cert_mode,
                                      args.https_cert_name or address)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.connections = 0
        self.log = log
        super().__init__((address, args.https_port), Handler)

    def count_connection(self):
        with self.card.lock:
            self.connections += 1
            return self.connections

    def server_bind(self):
        # http.server would look its own name up; a card on a network
        # without a resolver must not wait for one.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        raw, address = self.socket.accept()
        raw.settimeout(30)
        # One answer is one request's worth: no waiting for more to fill a segment.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return raw, address

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so one client
        # that never finishes it cannot hold up the others.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log("handshake with %s failed: %s" % (client_address[0], e))
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def add_arguments(parser, standalone=False):
    """The face's switches: plain names when it runs on its own, "--https-"
    names inside kelsim.py, where --https turns it on."""
    pre = "--" if standalone else "--https-"
    g = parser.add_argument_group("HTTPS face (the card's web server)")
    if not standalone:
        g.add_argument("--https", action="store_true",
                       help="serve HTTPS on the configured address (object 16:2)")
    g.add_argument(pre + "port", dest="https_port", type=int, default=443,
                   help="port to listen on (default 443; 0 picks a free one)")
    g.add_argument(pre + "cert-dir", dest="https_cert_dir", metavar="DIR",
                   help="where ca.pem, card.pem and card.key are made (default: a new "
                        "directory under /tmp)")
    g.add_argument(pre + "cert-mode", dest="https_cert_mode",
                   choices=("ca", "self-signed", "other-name"), default="ca",
                   help="card certificate signed by the throw-away CA for the card's address "
                        "(default), self-signed, or signed by the CA for another name")
    g.add_argument(pre + "cert-name", dest="https_cert_name", metavar="NAME",
                   help="name the certificate is issued for (default: the address)")
    g.add_argument(pre + "user", dest="https_user", default="admin")
    g.add_argument(pre + "password", dest="https_password", default="admin")
    g.add_argument(pre + "sid", dest="https_sid", help="fixed SID instead of a random one")
    g.add_argument(pre + "requests", dest="https_requests", metavar="FILE",
                   help="one JSON line per request: method, path, head, body in hex")
    number = lambda s: int(s, 0)  # noqa: E731
    g.add_argument(pre + "login-rc", dest="https_login_rc", type=number, metavar="RC",
                   help="answer every login with this RC (0x140005 wrong login, "
                        "0x14000c insufficient privilege)")
    g.add_argument(pre + "not-valid", dest="https_not_valid", type=int, default=0, metavar="N",
                   help="a new session stays 'not yet valid' (0x140008) for N answers")
    g.add_argument(pre + "bin-rc", dest="https_bin_rc", type=number, metavar="RC",
                   help="RC of every command answer (0x63: insufficient privilege)")
    g.add_argument(pre + "bin-output", dest="https_bin_output", metavar="TEXT",
                   help="CMDOUTPUT of every command answer")
    g.add_argument(pre + "http-status", dest="https_http_status", type=int, metavar="CODE",
                   help="answer with this HTTP status and no body (403, 404, 407, ...)")
    g.add_argument(pre + "http-match", dest="https_http_match", metavar="TEXT",
                   help="apply the two switches around this one only to paths containing TEXT")
    g.add_argument(pre + "no-content-length", dest="https_no_content_length",
                   action="store_true", help="answer without a Content-Length header or body")
    g.add_argument(pre + "drop-after", dest="https_drop_after", type=int, default=0, metavar="N",
                   help="drop each connection (no close-notify) after its Nth answer")
    g.add_argument(pre + "refuse-block", dest="https_refuse_block", type=int, default=0,
                   metavar="BLOCK", help="answer every copy of DATA BLOCK with the ACK of the "
                   "block before it")
    g.add_argument(pre + "tftp-bad-checksum", dest="https_tftp_bad_checksum",
                   action="store_true", help="wrong checksum byte on every DATA packet answered")


def start(args, address, commands, log):
    """The web server, serving from a thread of its own."""
    server = Server(args, address, commands, log)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                     daemon=True).start()
    log("https: serving https://%s:%d/ (certificates in %s)" % (
        address, server.server_address[1], args.https_cert_dir))
    return server


class Face:
    """kelsim.py's HTTPS face: the web server beside the serial line, on the
    card's configured address and with the card's own object store."""

    def __init__(self, args, sim):
        address = sim.card.objects.get((16, 2, 0), "127.0.0.1")
        self.server = start(args, address, sim.card.commands, sim.log)

    def wanted(self):
        return {}

    def on_event(self, fd, event):
        return False

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def parse_args(argv):
    p = argparse.ArgumentParser(prog="kelsim_https.py",
                                description="The card's web server (HTTPS face of kelsim).")
    p.add_argument("--address", default="127.0.0.1", help="address to listen on")
    p.add_argument("--object", action="append", default=[], metavar="G:O[:I]=VALUE")
    p.add_argument("--log", metavar="FILE", help="readable log (default: stderr)")
    p.add_argument("--timeout-s", type=int, default=600, help="exit after S seconds (0: never)")
    add_arguments(p, standalone=True)
    kelsim_tftp.add_arguments(p)
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    log_file = open(args.log, "a", buffering=1) if args.log else sys.stderr
    log = lambda text: log_file.write("kelsim_https: %s\n" % text)  # noqa: E731
    try:
        server = Server(args, args.address, kelsim.Commands(args.object), log)
    except subprocess.CalledProcessError as e:
        print("kelsim_https: openssl failed: %s" % e.stderr.decode(errors="replace"),
              file=sys.stderr)
        return 2

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.timeout_s:
        timer = threading.Timer(args.timeout_s, server.shutdown)
        timer.daemon = True
        timer.start()
    print("ready %d" % server.server_address[1], flush=True)
    log("serving https://%s:%d/" % server.server_address[:2])
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
