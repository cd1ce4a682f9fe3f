"""TFTP face of the controller simulator.

The card carries files as TFTP packets inside SPCMP messages of type 7: one
packet per request, one packet per answer.  The packets are those of RFC 1350
with three differences: every 16-bit field is little-endian, a DATA packet
carries up to 2048 bytes, and the mode is always "octet".

Uploads land in --tftp-dir, downloads are served from it.  Switches make the
card misbehave the way the host has to cope with: acknowledge a block behind,
repeat a data block, stay silent, answer with an error packet.  With
--tftp-log every packet received and answered is written as one JSON line,
so a test can see exactly what reached the card.

kelsim.py imports this module when it is present:
    add_arguments(parser)      adds the switches below
    face = Face(args)          keeps the state of the transfer under way
    face.handle(body)          one TFTP packet in -> the packet to answer,
                               or None to stay silent
"""

import json
import os
import struct
import sys
import time

OP_RRQ, OP_WRQ, OP_DATA, OP_ACK, OP_ERROR = 1, 2, 3, 4, 5
OP_NAMES = {OP_RRQ: "RRQ", OP_WRQ: "WRQ", OP_DATA: "DATA", OP_ACK: "ACK", OP_ERROR: "ERROR"}
BLOCK_SIZE = 2048

# RFC 1350 error codes.
ERR_NOT_FOUND = 1
ERR_ACCESS = 2
ERR_ILLEGAL = 4
ERR_UNKNOWN_TID = 5


def add_arguments(parser):
    g = parser.add_argument_group("TFTP face (type-7 requests)")
    g.add_argument("--tftp-dir", default=".", metavar="DIR",
                   help="directory that receives uploads and serves downloads (default: .)")
    g.add_argument("--tftp-log", metavar="FILE",
                   help="append one JSON line per TFTP packet received (dir in) and answered (dir out)")
    g.add_argument("--tftp-silent", action="store_true",
                   help="never answer a TFTP packet")
    g.add_argument("--tftp-ack-behind", type=int, default=0, metavar="N",
                   help="answer DATA block --tftp-ack-behind-at (first copy) with ACK of the block N behind")
    g.add_argument("--tftp-ack-behind-at", type=int, default=0, metavar="BLOCK",
                   help="the block whose first copy is acknowledged behind (default: N + 2)")
    g.add_argument("--tftp-repeat-data", type=int, default=0, metavar="BLOCK",
                   help="during a download, answer the ACK of BLOCK with DATA BLOCK again")
    g.add_argument("--tftp-repeat-times", type=int, default=1, metavar="K",
                   help="how many extra copies of --tftp-repeat-data are sent (default 1)")
    g.add_argument("--tftp-error", type=int, default=None, metavar="CODE",
                   help="answer with an ERROR packet of CODE: every WRQ and RRQ, or with "
                        "--tftp-error-block only the DATA/ACK of that block")
    g.add_argument("--tftp-error-block", type=int, default=0, metavar="BLOCK",
                   help="see --tftp-error")
    g.add_argument("--tftp-delay-ms", type=int, default=0, metavar="MS",
                   help="wait MS before each TFTP answer")
    g.add_argument("--tftp-final", choices=["ack", "silent"], default="ack",
                   help="answer to the ACK of the last block of a download: an ACK of the same "
                        "block (default; the serial card answers every request once) or nothing")


def u16(value):
    return struct.pack("<H", value & 0xFFFF)


def ack(block):
    return u16(OP_ACK) + u16(block)


def data(block, payload):
    return u16(OP_DATA) + u16(block) + payload


def error(code, text):
    return u16(OP_ERROR) + u16(code) + text.encode("ascii") + b"\0"


def parse_request(body):
    """Name and mode of an RRQ/WRQ, or None when the packet is malformed."""
    parts = body[2:].split(b"\0")
    if len(parts) < 3:
        return None
    return parts[0].decode("latin-1"), parts[1].decode("latin-1")


class Face:
    def __init__(self, args):
        self.args = args
        self.dir = getattr(args, "tftp_dir", ".") or "."
        self.log_path = getattr(args, "tftp_log", None)
        self.upload = None        # file object of the upload under way
        self.download = None      # bytes of the file being served
        self.acked_behind = False
        self.repeats_left = args.tftp_repeat_times if args.tftp_repeat_data else 0

    # -- logging -----------------------------------------------------------

    def _log(self, direction, packet):
        if not self.log_path:
            return
        entry = {"t": round(time.time(), 6), "dir": direction, "len": len(packet)}
        op = struct.unpack("<H", packet[:2])[0] if len(packet) >= 2 else None
        entry["op"] = OP_NAMES.get(op, op)
        if op in (OP_RRQ, OP_WRQ):
            req = parse_request(packet)
            if req:
                entry["name"], entry["mode"] = req
        elif op in (OP_DATA, OP_ACK, OP_ERROR) and len(packet) >= 4:
            entry["block" if op != OP_ERROR else "code"] = struct.unpack("<H", packet[2:4])[0]
            if op == OP_DATA:
                entry["size"] = len(packet) - 4
        with open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    # -- the face ------------------------------------------------------------

    def handle(self, body):
        self._log("in", body)
        if self.args.tftp_silent:
            return None
        answer = self._answer(body)
        if answer is not None:
            if self.args.tftp_delay_ms:
                time.sleep(self.args.tftp_delay_ms / 1000.0)
            self._log("out", answer)
        return answer

    def _answer(self, body):
        if len(body) < 4:
            return error(ERR_ILLEGAL, "Illegal TFTP operation")
        op, block = struct.unpack("<HH", body[:4])
        if self.args.tftp_error is not None:
            if op in (OP_RRQ, OP_WRQ) and not self.args.tftp_error_block:
                return error(self.args.tftp_error, "Refused by the card")
            if op in (OP_DATA, OP_ACK) and block == self.args.tftp_error_block:
                return error(self.args.tftp_error, "Refused by the card")
        if op == OP_WRQ:
            return self._write_request(body)
        if op == OP_RRQ:
            return self._read_request(body)
        if op == OP_DATA:
            return self._data(block, body[4:])
        if op == OP_ACK:
            return self._ack(block)
        return error(ERR_ILLEGAL, "Illegal TFTP operation")

    def _path(self, body):
        req = parse_request(body)
        if req is None or req[1].lower() != "octet":
            return None
        name = req[0]
        if not name or "/" in name or name in (".", ".."):
            return None
        return os.path.join(self.dir, name)

    def _close_upload(self):
        if self.upload is not None:
            self.upload.close()
            self.upload = None

    def _write_request(self, body):
        self._close_upload()
        self.download = None
        path = self._path(body)
        if path is None:
            return error(ERR_ACCESS, "Access violation")
        try:
            self.upload = open(path, "wb")
        except OSError:
            return error(ERR_ACCESS, "Access violation")
        self.acked_behind = False
        return ack(0)

    def _read_request(self, body):
        self._close_upload()
        path = self._path(body)
        if path is None:
            return error(ERR_ACCESS, "Access violation")
        try:
            with open(path, "rb") as f:
                self.download = f.read()
        except OSError:
            self.download = None
            return error(ERR_NOT_FOUND, "File not found")
        return self._block(1)

    def _data(self, block, payload):
        if self.upload is None or block == 0:
            return error(ERR_UNKNOWN_TID, "Unknown transfer ID")
        # Blocks are placed by number, so a block sent again lands where it belongs.
        self.upload.seek((block - 1) * BLOCK_SIZE)
        self.upload.write(payload)
        if len(payload) < BLOCK_SIZE:
            self.upload.truncate()
        self.upload.flush()
        behind = self.args.tftp_ack_behind
        at = self.args.tftp_ack_behind_at or behind + 2
        if behind and block == at and not self.acked_behind:
            self.acked_behind = True
            return ack(block - behind)
        return ack(block)

    def _blocks(self):
        # The last block is always short, empty when the size is a multiple of 2048.
        return len(self.download) // BLOCK_SIZE + 1

    def _block(self, block):
        start = (block - 1) * BLOCK_SIZE
        return data(block, self.download[start:start + BLOCK_SIZE])

    def _ack(self, block):
        if self.download is None:
            return error(ERR_UNKNOWN_TID, "Unknown transfer ID")
        if block == self.args.tftp_repeat_data and self.repeats_left > 0:
            self.repeats_left -= 1
            return self._block(block)
        if block >= self._blocks():
            return ack(block) if self.args.tftp_final == "ack" else None
        return self._block(block + 1)


if __name__ == "__main__":
    sys.exit("kelsim_tftp is a module of kelsim.py; run kelsim.py")
