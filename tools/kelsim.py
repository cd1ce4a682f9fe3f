#!/usr/bin/env python3
"""kelsim: a stand-in for the KEL controller on the serial line.

It creates a pseudo-terminal (or serves a device given with --device), prints
the path the service should open as the first line on standard output, and
answers every framed SPCMP request with exactly one framed response carrying
the request's msgID:

  type 5 (command)     -> type 6: status byte, 3 zero bytes, answer text + NUL
  type 3 (object get)  -> type 4: the same layout
  type 7 (TFTP)        -> type 7: handed to kelsim_tftp.py when it is present,
                          else a TFTP ERROR packet

Commands: "getevents -t N" (scripted event texts, or a held poll that ends
with EVENT="heartbeat";), "getniccfg", "setoid"/"getoid" lines, binary
object reads, "setgmt -u 0x.. -o 0x..". Anything else gets the firmware
status 0x01 (UNKNOWN COMMAND).

Switches inject faults (silence, delay, wrong msgID/checksum/type/length,
unsolicited messages, a line hang-up), for every request or only those
matching --match. A control FIFO (--control) changes them at run time.
Python 3 standard library only; it shares no code with the service.
See tools/README.md.
"""

import argparse
import collections
import errno
import fcntl
import heapq
import itertools
import json
import os
import re
import select
import signal
import sys
import termios
import time
import tty

STX, ETX, ESC = 0x02, 0x03, 0x1B
TYPE_OBJECT_GET, TYPE_COMMAND, TYPE_TFTP = 3, 5, 7
EVENT_WAIT_FLAG = 8
LONGEST_FRAME_DATA = 65535  # nothing longer fits an SPCMP length field

# Firmware status codes the card answers with.
ST_OK = 0x00
ST_UNKNOWN_COMMAND = 0x01
ST_INVALID_ARGUMENT = 0x0C
ST_INVALID_IDENTIFIER = 0x21
ST_INVALID_PACKET_TYPE = 0xE5
ST_INVALID_CHECKSUM = 0xEC
ST_INVALID_SIZE = 0xED

HEARTBEAT = 'EVENT="heartbeat";'
MAX_HOLD_MS = 55000  # the host gives up on an event poll after 60 s
HANGUP_GRACE_MS = 300

NICCFG = ("IPADDR=192.168.0.120 NETMASK=255.255.255.0 GATEWAY=192.168.0.1 "
          "MAC=00:c0:9f:4b:45:4c DHCP=off LINK=up")

DEFAULT_OBJECTS = {
    (16, 2, 0): "192.168.0.120",  # in-band address
    (16, 6, 0): "kelftp",         # FTP user
    (16, 7, 0): "1",              # FTP password type
    (16, 8, 0): "kelftp",         # FTP password
    (17, 2, 0): "",               # host name
    (17, 3, 0): "",               # operating-system name
    (17, 4, 0): "",               # operating-system type
}

RE_GETEVENTS = re.compile(r"getevents(?:\s+-t\s*(-?\d+))?\s*$")
RE_SETOID = re.compile(r'setoid\s+-G\s*(\d+)\s+-O\s*(\d+)(?:\s+-i\s*(\d+))?\s+"(.*)"\s*$', re.S)
RE_GETOID = re.compile(r"getoid\s+-G\s*(\d+)\s+-O\s*(\d+)(?:\s+-i\s*(\d+))?\s*$")
RE_SETGMT = re.compile(r"setgmt\s+-u\s+0x([0-9a-fA-F]+)\s+-o\s+0x([0-9a-fA-F]+)\s*$")
RE_OBJECT_ARG = re.compile(r"(\d+):(\d+)(?::(\d+))?=(.*)$", re.S)


# ---------------------------------------------------------------------------
# SPCMP and framing, written for the simulator alone.

def checksum(data):
    return (-sum(data)) & 0xFF


def build_message(type_flags, msgid, body):
    length = len(body) + 5
    head = bytes([type_flags & 0xFF, length & 0xFF, (length >> 8) & 0xFF, msgid & 0xFF])
    msg = head + bytes(body)
    return msg + bytes([checksum(msg)])


def frame(msg):
    out = bytearray([STX])
    for b in msg:
        if b in (STX, ETX, ESC):
            out.append(ESC)
        out.append(b)
    out.append(ETX)
    return bytes(out)


class Unframer:
    """Takes frames off the byte stream: bytes before an unescaped STX are
    noise (an ESC there escapes the next byte), an unescaped ETX ends the
    frame, an unescaped ESC inside it makes the next byte data."""

    def __init__(self):
        self.collecting = False
        self.escaped = False
        self.data = bytearray()
        self.overlong = False

    def feed(self, chunk):
        frames = []
        for b in chunk:
            if self.escaped:
                self.escaped = False
                if self.collecting:
                    self._keep(b)
            elif b == ESC:
                self.escaped = True
            elif not self.collecting:
                if b == STX:
                    self.collecting = True
                    self.data = bytearray()
                    self.overlong = False
            elif b == ETX:
                self.collecting = False
                frames.append((bytes(self.data), self.overlong))
            else:
                self._keep(b)
        return frames

    def _keep(self, b):
        if len(self.data) < LONGEST_FRAME_DATA:
            self.data.append(b)
        else:
            self.overlong = True


def describe(msg):
    """One readable line for a message: type, flags, msgID, length, body."""
    if len(msg) < 4:
        return "short message (%d bytes) %s" % (len(msg), msg.hex())
    body = msg[4:-1] if len(msg) >= 5 else b""
    head = "type=%d flags=0x%x id=%d len=%d" % (msg[0] >> 4, msg[0] & 0xF, msg[3], msg[1] | msg[2] << 8)
    if msg[0] >> 4 in (4, 6) and len(body) >= 4:
        return "%s status=0x%02x data=%s" % (head, body[0], body_text(body[4:]))
    return "%s body=%s" % (head, body_text(body))


def body_text(body):
    text = body[:-1] if body.endswith(b"\0") else body
    if all(0x20 <= b < 0x7F for b in text):
        return '"%s"%s' % (text.decode("ascii"), "+NUL" if len(text) < len(body) else "")
    return "hex:" + body.hex()


def command_text(body):
    return body.split(b"\0", 1)[0].decode("latin-1").strip()


# ---------------------------------------------------------------------------
# Fault switches

class Faults:
    """The fault switches; with a match text they apply only to requests
    whose readable line (see describe) contains it."""

    def __init__(self, args):
        self.silent = args.silent
        self.delay_ms = args.delay_ms
        self.wrong_msgid = args.wrong_msgid
        self.bad_checksum = args.bad_checksum
        self.wrong_type = args.wrong_type
        self.reply_len = args.reply_len
        self.status = args.status
        self.unsolicited = args.unsolicited
        self.hangup_after = args.hangup_after
        self.match = args.match

    def applies(self, line):
        return self.match is None or self.match in line

    def snapshot(self, line):
        """The switches for one request, fixed when it arrives."""
        if not self.applies(line):
            return None
        return dict(silent=self.silent, delay_ms=self.delay_ms, wrong_msgid=self.wrong_msgid,
                    bad_checksum=self.bad_checksum, wrong_type=self.wrong_type,
                    reply_len=self.reply_len, status=self.status)


WRONG_TYPE = {4: 6, 6: 4, 7: 8}


def fault_note(f):
    if f is None:
        return None
    names = [k for k in ("wrong_type", "wrong_msgid", "bad_checksum") if f[k]]
    if f["reply_len"] is not None:
        names.append("reply_len=%d" % f["reply_len"])
    if f["delay_ms"]:
        names.append("delay=%d" % f["delay_ms"])
    return ", ".join(names) or None


def apply_faults(msg, f):
    """Returns the message as the faults in f make it."""
    if f is None:
        return msg
    m = bytearray(msg)
    if f["wrong_type"]:
        t = m[0] >> 4
        m[0] = (WRONG_TYPE.get(t, (t + 2) & 0xF) << 4) | (m[0] & 0xF)
    if f["wrong_msgid"]:
        m[3] = (m[3] + 1) & 0xFF
    if f["reply_len"] is not None:
        n = max(5, f["reply_len"])
        body = bytes(m[4:-1])
        body = body[:n - 5] + bytes(max(0, n - 5 - len(body)))
        m = bytearray(m[:4]) + body + b"\0"
        m[1], m[2] = n & 0xFF, (n >> 8) & 0xFF
    m[-1] = checksum(m[:-1])
    if f["bad_checksum"]:
        m[-1] = (m[-1] + 1) & 0xFF
    return bytes(m)


# ---------------------------------------------------------------------------
# The serial line

class Line:
    """The card's end of the serial line: the master of a pseudo-terminal
    (whose slave the service opens) or a device given by path. Output is
    queued and written as the line takes it, so the card never blocks."""

    def __init__(self, device):
        self.device = device
        self.slave_fd = -1
        self.fd = -1
        self.path = None
        self.out = bytearray()
        self.retry_at = 0.0
        self.open()

    def open(self):
        if self.device:
            self.fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.path = self.device
        else:
            self.fd, self.slave_fd = os.openpty()
            self.path = os.ttyname(self.slave_fd)
            # Holding a slave descriptor keeps the line up while the service
            # closes and reopens its end; it never reads from it.
        if os.isatty(self.fd):
            tty.setraw(self.fd, termios.TCSANOW)
        flags = fcntl.fcntl(self.fd, fcntl.F_GETFL)
        fcntl.fcntl(self.fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.out = bytearray()

    def close(self):
        for fd in (self.fd, self.slave_fd):
            if fd >= 0:
                os.close(fd)
        self.fd = self.slave_fd = -1

    def read(self):
        """Bytes from the line; b"" when nothing is there. A line without a
        peer (EIO) is left alone for a short while and then tried again."""
        try:
            return os.read(self.fd, 65536)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            self.retry_at = time.monotonic() + 0.05
            return b""

    def flush(self):
        while self.out:
            try:
                n = os.write(self.fd, self.out)
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                self.retry_at = time.monotonic() + 0.05
                return
            del self.out[:n]


# ---------------------------------------------------------------------------
# The card

class Card:
    """What the card keeps: fault switches, object store, events, counters."""

    def __init__(self, args):
        self.faults = Faults(args)
        self.objects = dict(DEFAULT_OBJECTS)
        for setting in args.object:
            self.set_object_arg(setting)
        self.gmt = None
        self.ready_events = collections.deque((text, False) for text in args.event)
        self.script = collections.deque(load_scenario(args.scenario) if args.scenario else [])
        self.script_armed = False
        self.held = []          # event polls waiting: [request, faults]
        self.answers = 0        # answers sent to matching requests
        self.hanging_up = False
        self.unsolicited_sent = False
        module = import_tftp()
        self.tftp = module.Face(args) if module else None

    def set_object_arg(self, setting):
        m = RE_OBJECT_ARG.match(setting)
        if not m:
            raise ValueError("object must be G:O[:I]=VALUE, got %r" % setting)
        self.objects[(int(m.group(1)), int(m.group(2)), int(m.group(3) or 0))] = m.group(4)


def load_scenario(path):
    """Lines "DELAY_MS EVENT_TEXT"; blank lines and lines starting with # are skipped."""
    items = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            delay, _, text = line.partition(" ")
            if not delay.isdigit() or not text.strip():
                raise ValueError("%s:%d: expected DELAY_MS EVENT_TEXT" % (path, number))
            items.append((int(delay), text.strip()))
    return items


_faces = {}


def import_face(name):
    """The module `name` (kelsim_tftp, kelsim_net) beside this file, or False."""
    if name not in _faces:
        sys.dont_write_bytecode = True  # leave no cache files in the tree
        here = os.path.dirname(os.path.abspath(__file__))
        if here not in sys.path:
            sys.path.insert(0, here)
        try:
            _faces[name] = __import__(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            _faces[name] = False
    return _faces[name]


def import_tftp():
    return import_face("kelsim_tftp")


def tftp_error(code, text):
    # TFTP inside SPCMP carries its 16-bit fields little-endian.
    return bytes([5, 0, code & 0xFF, code >> 8]) + text.encode("ascii") + b"\0"


class Simulator:
    def __init__(self, args):
        self.args = args
        self.log_file = open(args.log, "a", buffering=1) if args.log else sys.stderr
        self.jsonl = open(args.jsonl, "a", buffering=1) if args.jsonl else None
        self.card = Card(args)
        self.line = Line(args.device)
        self.unframer = Unframer()
        self.timers = []
        self.seq = itertools.count()
        self.control_fd = -1
        self.control_keep = -1
        self.control_buf = b""
        self.control_created = False
        self.running = True
        self.started = time.monotonic()
        self.parent = os.getppid()
        net = import_face("kelsim_net")
        self.net = net.Face(args, self) if net and args.net else None
        if args.link:
            self.point_link()
        if args.control:
            self.open_control()

    # -- output ------------------------------------------------------------

    def log(self, text):
        self.log_file.write("kelsim: %s\n" % text)

    def record(self, direction, msg, note=None):
        if not self.jsonl:
            return
        entry = {"t": round(time.time(), 6), "dir": direction, "hex": msg.hex()}
        if len(msg) >= 4:
            entry.update(type=msg[0] >> 4, flags=msg[0] & 0xF, id=msg[3],
                         len=msg[1] | msg[2] << 8)
        if note:
            entry["note"] = note
        self.jsonl.write(json.dumps(entry) + "\n")

    def announce(self):
        print(self.line.path, flush=True)

    def point_link(self):
        tmp = self.args.link + ".kelsim-tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.line.path, tmp)
        os.replace(tmp, self.args.link)

    # -- timers ------------------------------------------------------------

    def after(self, ms, callback):
        heapq.heappush(self.timers, (time.monotonic() + ms / 1000.0, next(self.seq), callback))

    def run_due_timers(self):
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, callback = heapq.heappop(self.timers)
            callback()

    # -- sending -----------------------------------------------------------

    def send(self, msg, note=None, counts=False, route=None):
        """Puts one message on the line (and maybe ends the line after it),
        or hands it to `route` when the request came over the network."""
        if route is None and self.line.fd < 0:
            return
        # Logged first: whoever sees the answer on the line finds it in the logs.
        self.log("tx %s%s" % (describe(msg), " (%s)" % note if note else ""))
        self.record("tx", msg, note)
        if route is not None:
            route(msg)
        else:
            self.line.out += frame(msg)
            self.line.flush()
        if counts:
            self.card.answers += 1
            limit = self.card.faults.hangup_after
            if limit is not None and self.card.answers == limit:
                # A hang-up flushes what the host has not read yet: give the
                # last answer time to arrive, and answer nothing meanwhile.
                self.card.hanging_up = True
                self.after(HANGUP_GRACE_MS, self.hang_up)

    def answer(self, request, faults, rtype, body):
        """The one response to a request, with the request's faults applied."""
        # The answer keeps the request's flags nibble: an event poll's answer
        # still carries the event-wait flag, which is how the host tells it
        # apart from the answer to its one ordinary request under way.
        msg = apply_faults(build_message(rtype << 4 | request[0] & 0xF, request[3], body), faults)
        route = getattr(request, "route", None)
        send = lambda: self.send(msg, fault_note(faults), counts=faults is not None, route=route)
        delay = faults["delay_ms"] if faults else 0
        if delay > 0:
            self.after(delay, send)
        else:
            send()

    def status_answer(self, request, faults, status, text):
        if faults is not None and faults["status"] is not None:
            status = faults["status"]
        data = text.encode("latin-1", "replace") + b"\0"
        rtype = (request[0] >> 4) + 1
        self.answer(request, faults, rtype, bytes([status & 0xFF, 0, 0, 0]) + data)

    def send_unsolicited(self, count):
        for _ in range(count):
            self.send(build_message(6 << 4, 0, b"\0\0\0\0UNSOLICITED\0"), "unsolicited")

    def hang_up(self):
        if self.line.fd < 0:
            return
        self.log("hanging up the line")
        self.line.flush()
        self.line.close()
        if self.args.hangup_mode == "relink" and self.args.link:
            self.after(100, self.relink)
        else:
            self.running = False

    def relink(self):
        self.line.open()
        self.unframer = Unframer()
        self.card.answers = 0
        self.card.hanging_up = False
        self.point_link()
        self.log("line up again on %s" % self.line.path)
        print(self.line.path, flush=True)

    # -- receiving ---------------------------------------------------------

    def on_frame(self, msg, overlong):
        line = describe(msg)
        self.log("rx %s" % line)
        self.record("rx", msg, "overlong" if overlong else None)
        faults = self.card.faults.snapshot(line)
        if faults is not None and not self.card.unsolicited_sent and self.card.faults.unsolicited:
            self.card.unsolicited_sent = True
            count = self.card.faults.unsolicited
            self.after(0, lambda: self.send_unsolicited(count))
        if len(msg) < 5:
            self.log("dropped: shorter than 5 bytes")
            return
        if faults is not None and faults["silent"]:
            self.log("silent: no answer to id=%d" % msg[3])
            return
        if self.card.hanging_up:
            self.log("hanging up: no answer to id=%d" % msg[3])
            return
        rtype = msg[0] >> 4
        if overlong or (msg[1] | msg[2] << 8) != len(msg):
            return self.refuse(msg, faults, ST_INVALID_SIZE, "length field differs")
        if checksum(msg) != 0:
            return self.refuse(msg, faults, ST_INVALID_CHECKSUM, "bad checksum")
        if rtype == TYPE_COMMAND:
            self.on_command(msg, faults)
        elif rtype == TYPE_OBJECT_GET:
            self.on_object(msg, faults)
        elif rtype == TYPE_TFTP:
            self.on_tftp(msg, faults)
        else:
            self.answer(msg, faults, (rtype + 1) & 0xF, bytes([ST_INVALID_PACKET_TYPE, 0, 0, 0, 0]))

    def refuse(self, msg, faults, status, why):
        self.log("refused: %s" % why)
        if msg[0] >> 4 == TYPE_TFTP:
            self.answer(msg, faults, TYPE_TFTP, tftp_error(0, why))
        else:
            self.status_answer(msg, faults, status, "")

    def on_command(self, msg, faults):
        text = command_text(msg[4:-1])
        card = self.card
        m = RE_GETEVENTS.match(text)
        if m:
            return self.on_event_poll(msg, faults, int(m.group(1) or 30))
        if text == "getniccfg":
            return self.status_answer(msg, faults, ST_OK, NICCFG)
        m = RE_SETOID.match(text)
        if m:
            key = (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0))
            card.objects[key] = m.group(4)
            return self.status_answer(msg, faults, ST_OK, "OK")
        m = RE_GETOID.match(text)
        if m:
            key = (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0))
            if key not in card.objects:
                return self.status_answer(msg, faults, ST_INVALID_IDENTIFIER, "")
            # Seven blank-separated fields, then the value.
            return self.status_answer(msg, faults, ST_OK, "OID -G %d -O %d -i %d %s" % (
                key + (card.objects[key],)))
        m = RE_SETGMT.match(text)
        if m:
            card.gmt = (int(m.group(1), 16), int(m.group(2), 16))
            self.log("clock set: utc=0x%x offset=0x%x" % card.gmt)
            return self.status_answer(msg, faults, ST_OK, "OK")
        word = text.split(None, 1)[0] if text else ""
        if word in ("getevents", "setoid", "getoid", "setgmt"):
            return self.status_answer(msg, faults, ST_INVALID_ARGUMENT, "")
        self.status_answer(msg, faults, ST_UNKNOWN_COMMAND, "")

    def on_object(self, msg, faults):
        body = msg[4:-1]
        if len(body) < 4:
            return self.status_answer(msg, faults, ST_INVALID_ARGUMENT, "")
        group, index, obj = body[0] & 0x7F, body[1], body[2]
        key = (group, obj, index)
        if body[0] & 0x80:  # read
            if key not in self.card.objects:
                return self.status_answer(msg, faults, ST_INVALID_IDENTIFIER, "")
            return self.status_answer(msg, faults, ST_OK, self.card.objects[key])
        # A write (over TCP): group, index, object, value, NUL.
        self.card.objects[key] = body[3:].split(b"\0", 1)[0].decode("latin-1")
        self.status_answer(msg, faults, ST_OK, "")

    def on_tftp(self, msg, faults):
        body = msg[4:-1]
        if self.card.tftp is None:
            packet = tftp_error(4, "TFTP not available")
        else:
            packet = self.card.tftp.handle(body)
            if packet is None:
                self.log("tftp: no answer to id=%d" % msg[3])
                return
        self.answer(msg, faults, TYPE_TFTP, packet)

    # -- event polls -------------------------------------------------------

    def on_event_poll(self, msg, faults, seconds):
        card = self.card
        if not card.script_armed:
            card.script_armed = True
            self.arm_script()
        # The host has one poll out at a time: an older held poll is stale.
        for old in card.held:
            self.status_answer(old[0], old[1], ST_OK, HEARTBEAT)
        card.held = []
        if card.ready_events:
            text, scripted = card.ready_events.popleft()
            return self.hand_out(msg, faults, text, scripted)
        hold = self.args.hold_ms if self.args.hold_ms is not None else seconds * 1000
        hold = max(0, min(hold, MAX_HOLD_MS))
        entry = [msg, faults]
        card.held.append(entry)
        self.after(hold, lambda: self.end_hold(entry))
        self.log("holding event poll id=%d for %d ms" % (msg[3], hold))

    def end_hold(self, entry):
        if entry in self.card.held:
            self.card.held.remove(entry)
            self.status_answer(entry[0], entry[1], ST_OK, HEARTBEAT)

    def hand_out(self, msg, faults, text, scripted):
        self.status_answer(msg, faults, ST_OK, text)
        if scripted:
            self.arm_script()

    def arm_script(self):
        """The next scripted text becomes ready its delay after the previous
        one was handed out (the first: its delay after the first event poll)."""
        if self.card.script:
            self.after(self.card.script[0][0], self.script_due)

    def script_due(self):
        _, text = self.card.script.popleft()
        self.add_event(text, scripted=True)

    def add_event(self, text, scripted=False):
        card = self.card
        if card.held:
            entry = card.held.pop(0)
            self.hand_out(entry[0], entry[1], text, scripted)
        else:
            card.ready_events.append((text, scripted))

    # -- control -----------------------------------------------------------

    def open_control(self):
        path = self.args.control
        if not os.path.exists(path):
            os.mkfifo(path, 0o600)
            self.control_created = True
        self.control_fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        # Our own writer keeps the FIFO from reading as ended between writers.
        self.control_keep = os.open(path, os.O_WRONLY | os.O_NONBLOCK)

    def on_control_input(self):
        try:
            chunk = os.read(self.control_fd, 4096)
        except BlockingIOError:
            return
        self.control_buf += chunk
        while b"\n" in self.control_buf:
            raw, self.control_buf = self.control_buf.split(b"\n", 1)
            command = raw.decode("utf-8", "replace").strip()
            if command:
                self.control(command)

    def control(self, command):
        self.log("control: %s" % command)
        word, _, rest = command.partition(" ")
        rest = rest.strip()
        f = self.card.faults
        flags = {"silent": "silent", "wrong-msgid": "wrong_msgid",
                 "bad-checksum": "bad_checksum", "wrong-type": "wrong_type"}
        numbers = {"delay": "delay_ms", "reply-len": "reply_len", "status": "status",
                   "hangup-after": "hangup_after"}
        try:
            if word in flags and rest in ("on", "off"):
                setattr(f, flags[word], rest == "on")
            elif word in numbers:
                value = None if rest == "off" else int(rest, 0)
                setattr(f, numbers[word], 0 if value is None and word == "delay" else value)
            elif word == "match":
                f.match = None if rest == "off" else rest
            elif word == "event" and rest:
                self.add_event(rest)
            elif word == "unsolicited":
                self.send_unsolicited(int(rest or "1"))
            elif word == "object":
                self.card.set_object_arg(rest)
            elif word == "hold":
                self.args.hold_ms = int(rest)
            elif word == "hangup":
                self.hang_up()
            elif word == "quit":
                self.running = False
            else:
                self.log("control: unknown command %r" % command)
        except ValueError as e:
            self.log("control: %s" % e)

    # -- main loop ---------------------------------------------------------

    def loop(self):
        poller = select.poll()
        registered = {}
        while self.running:
            now = time.monotonic()
            if self.args.timeout_s and now - self.started > self.args.timeout_s:
                self.log("time limit of %d s reached" % self.args.timeout_s)
                break
            if os.getppid() != self.parent:
                self.log("parent went away")
                break
            wanted = {}
            if self.line.fd >= 0 and now >= self.line.retry_at:
                wanted[self.line.fd] = select.POLLIN | (select.POLLOUT if self.line.out else 0)
            if self.control_fd >= 0:
                wanted[self.control_fd] = select.POLLIN
            if self.net:
                wanted.update(self.net.wanted())
            for fd in list(registered):
                if fd not in wanted:
                    poller.unregister(fd)
                    del registered[fd]
            for fd, mask in wanted.items():
                if registered.get(fd) != mask:
                    poller.register(fd, mask)
                    registered[fd] = mask
            wait = 0.2
            if self.timers:
                wait = max(0.0, min(wait, self.timers[0][0] - now))
            for fd, event in poller.poll(int(wait * 1000) + 1):
                if fd == self.control_fd:
                    self.on_control_input()
                elif self.net and self.net.on_event(fd, event):
                    pass
                elif fd == self.line.fd:
                    if event & select.POLLOUT:
                        self.line.flush()
                    if event & (select.POLLIN | select.POLLHUP | select.POLLERR):
                        chunk = self.line.read()
                        if not chunk and not event & select.POLLIN:
                            self.line.retry_at = now + 0.05  # no peer: look again shortly
                        for msg, overlong in self.unframer.feed(chunk):
                            self.on_frame(msg, overlong)
                            if self.line.fd < 0:
                                break
            self.run_due_timers()

    def close(self):
        if self.net:
            self.net.close()
        if self.line.fd >= 0:
            self.line.flush()
        self.line.close()
        for fd in (self.control_fd, self.control_keep):
            if fd >= 0:
                os.close(fd)
        if self.control_created:
            os.unlink(self.args.control)
        if self.args.link and os.path.islink(self.args.link):
            os.unlink(self.args.link)
        if self.jsonl:
            self.jsonl.close()
        if self.log_file is not sys.stderr:
            self.log_file.close()


# ---------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="kelsim.py", description="Stands in for the KEL controller on a serial line.")
    line = p.add_argument_group("line")
    line.add_argument("--device", metavar="PATH",
                      help="serve this device instead of a new pseudo-terminal")
    line.add_argument("--link", metavar="PATH",
                      help="make PATH a symbolic link to the line (printed instead of the pty)")
    line.add_argument("--control", metavar="FIFO",
                      help="read control lines from this FIFO (made when missing)")
    line.add_argument("--timeout-s", type=int, default=600, metavar="S",
                      help="exit after S seconds (0: never; default 600)")
    logs = p.add_argument_group("logs")
    logs.add_argument("--log", metavar="FILE",
                      help="readable line per message received and sent (default: stderr)")
    logs.add_argument("--jsonl", metavar="FILE",
                      help="one JSON line per message received (rx) and sent (tx), raw bytes in hex")
    card = p.add_argument_group("card")
    card.add_argument("--event", action="append", default=[], metavar="TEXT",
                      help="event text for an event poll, e.g. 'EVENT=\"quiesce\";' (repeatable)")
    card.add_argument("--scenario", metavar="FILE",
                      help='lines "DELAY_MS EVENT_TEXT": each text becomes ready DELAY_MS after '
                           "the previous one was handed out (the first: after the first poll)")
    card.add_argument("--hold-ms", type=int, default=None, metavar="MS",
                      help="hold an event poll with nothing to tell this long "
                           "(default: its -t value in seconds, at most %d ms)" % MAX_HOLD_MS)
    card.add_argument("--object", action="append", default=[], metavar="G:O[:I]=VALUE",
                      help="set an object of the store (repeatable)")
    faults = p.add_argument_group("faults (all requests, or those matching --match)")
    faults.add_argument("--match", metavar="TEXT",
                        help="apply the faults only to requests whose log line contains TEXT, "
                             "e.g. getniccfg or type=3")
    faults.add_argument("--silent", action="store_true", help="never answer")
    faults.add_argument("--delay-ms", type=int, default=0, metavar="MS", help="wait before each answer")
    faults.add_argument("--wrong-msgid", action="store_true", help="answer with msgID + 1")
    faults.add_argument("--bad-checksum", action="store_true", help="answer with a wrong checksum")
    faults.add_argument("--wrong-type", action="store_true",
                        help="answer with a wrong packet type (4<->6, 7->8)")
    faults.add_argument("--reply-len", type=int, default=None, metavar="N",
                        help="pad or cut each answer to N bytes in all (length and checksum fixed)")
    faults.add_argument("--status", type=lambda s: int(s, 0), default=None, metavar="N",
                        help="status byte of every command and object answer")
    faults.add_argument("--unsolicited", type=int, default=0, metavar="N",
                        help="send N unsolicited responses (msgID 0) after the first request")
    faults.add_argument("--hangup-after", type=int, default=None, metavar="N",
                        help="hang up the line after N answers")
    faults.add_argument("--hangup-mode", choices=("exit", "relink"), default="exit",
                        help="after a hang-up: exit, or (with --link) open a new pty, point the "
                             "link at it and print its path (default: exit)")
    for face in ("kelsim_tftp", "kelsim_net"):
        module = import_face(face)
        if module:
            module.add_arguments(p)
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        sim = Simulator(args)
    except (ValueError, OSError) as e:
        print("kelsim: %s" % e, file=sys.stderr)
        return 2

    def stop(signum, frame):
        sim.running = False
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        sim.announce()
        sim.log("serving %s" % sim.line.path)
        sim.loop()
    finally:
        sim.log("exiting")
        sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
