#!/usr/bin/env python3
"""The controller simulator seen from the host's end of the line.

A small client of its own (framing and checksum written here, not taken from
the simulator or the service) opens the pseudo-terminal the simulator
prints, writes framed requests and reads the framed answers. Every wait is
bounded and every simulator started is ended by its PID.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KELSIM = os.path.join(HERE, "..", "..", "tools", "kelsim.py")

STX, ETX, ESC = 2, 3, 0x1B


def message(type_flags, msgid, body):
    n = len(body) + 5
    m = bytes([type_flags, n & 0xFF, n >> 8, msgid]) + body
    return m + bytes([(256 - sum(m) % 256) % 256])


def framed(msg):
    out = bytearray([STX])
    for b in msg:
        out += bytes([ESC, b]) if b in (STX, ETX, ESC) else bytes([b])
    return bytes(out + bytes([ETX]))


def command(msgid, text, flags=0):
    return message(0x50 | flags, msgid, text.encode() + b"\0")


def status_of(answer):
    return answer[4]


def text_of(answer):
    data = answer[8:-1]
    assert data.endswith(b"\0"), data
    return data[:-1].decode()


class Sim:
    """One simulator process and the host's end of its line."""

    def __init__(self, directory, *args):
        self.dir = directory
        self.jsonl = os.path.join(self.dir, "card.jsonl")
        self.log = os.path.join(self.dir, "card.log")
        self.proc = subprocess.Popen(
            [sys.executable, KELSIM, "--jsonl", self.jsonl, "--log", self.log,
             "--timeout-s", "120"] + list(args),
            stdout=subprocess.PIPE, cwd=self.dir)
        self.path = self.next_path(10)
        self.fd = -1
        self.pending = bytearray()
        self.open_line()

    def next_path(self, seconds):
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        if not ready:
            raise AssertionError("simulator printed no path")
        return self.proc.stdout.readline().decode().strip()

    def open_line(self, path=None):
        self.fd = os.open(path or self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.pending = bytearray()

    def send(self, msg, noise=b""):
        os.write(self.fd, noise + framed(msg))

    def receive(self, timeout=3.0):
        """The next framed message, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            got = self._take_frame()
            if got is not None:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return None
                if not chunk:
                    return None
                self.pending += chunk

    def _take_frame(self):
        start = None
        i = 0
        while i < len(self.pending):
            b = self.pending[i]
            if b == ESC:
                i += 2
                continue
            if start is None and b == STX:
                start = i
            elif start is not None and b == ETX:
                raw = self.pending[start + 1:i]
                del self.pending[:i + 1]
                out = bytearray()
                j = 0
                while j < len(raw):
                    if raw[j] == ESC:
                        j += 1
                    out.append(raw[j])
                    j += 1
                return bytes(out)
            i += 1
        return None

    def ask(self, msg, timeout=3.0):
        self.send(msg)
        return self.receive(timeout)

    def records(self, direction):
        with open(self.jsonl) as f:
            return [json.loads(line) for line in f if json.loads(line)["dir"] == direction]

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def control(self, fifo, line):
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (line + "\n").encode())
        os.close(fd)

    def stop(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.proc.stdout.close()


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelsim-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, *args):
        sim = Sim(tempfile.mkdtemp(dir=self.tmp), *args)
        self.addCleanup(sim.stop)
        return sim

    def assertWellFormed(self, answer, request, rtype):
        self.assertIsNotNone(answer, "no answer")
        self.assertEqual(answer[0] >> 4, rtype)
        self.assertEqual(answer[1] | answer[2] << 8, len(answer))
        self.assertEqual(answer[3], request[3])
        self.assertEqual(sum(answer) % 256, 0)


class CommandsTest(SimTestCase):
    def test_getniccfg(self):
        sim = self.start()
        req = command(7, "getniccfg")
        answer = sim.ask(req)
        self.assertWellFormed(answer, req, 6)
        self.assertEqual(answer[4:8], b"\0\0\0\0")
        self.assertIn("IPADDR=", text_of(answer))

    def test_getoid_setoid_and_binary_reads_share_one_store(self):
        sim = self.start("--object", "16:9=preset")
        cases = [
            # request, expected status, expected text (None: not checked)
            (command(1, "getoid -G 16 -O 2"), 0, "OID -G 16 -O 2 -i 0 192.168.0.120"),
            (command(2, "getoid -G16 -O9"), 0, "OID -G 16 -O 9 -i 0 preset"),
            (command(3, 'setoid -G 17 -O 2 "my host"'), 0, None),
            (command(4, 'setoid -G 17 -O 2 -i 3 "abc"'), 0, None),
            (command(5, "getoid -G 17 -O 2"), 0, "OID -G 17 -O 2 -i 0 my host"),
            (command(6, "getoid -G 17 -O 2 -i 3"), 0, "OID -G 17 -O 2 -i 3 abc"),
            (message(0x30, 8, bytes([0x90, 0, 2, 0])), 0, "192.168.0.120"),
            (message(0x30, 9, bytes([0x91, 3, 2, 0])), 0, "abc"),
            (message(0x30, 10, bytes([0x91, 0, 4, 0])), 0, ""),
            (command(11, "getoid -G 99 -O 1"), 0x21, ""),
            (message(0x30, 12, bytes([0xE3, 0, 1, 0])), 0x21, ""),
            (command(13, "getoid -G x"), 0x0C, ""),
            (command(14, "reboot now"), 0x01, ""),
            (command(15, "setgmt -u 0x5f5e1000 -o 0xffffb9b0"), 0, None),
        ]
        for req, status, text in cases:
            with self.subTest(req=req.hex()):
                answer = sim.ask(req)
                self.assertWellFormed(answer, req, (req[0] >> 4) + 1)
                self.assertEqual(status_of(answer), status)
                if text is not None:
                    self.assertEqual(text_of(answer), text)
        self.assertIn("clock set: utc=0x5f5e1000 offset=0xffffb9b0", sim.log_text())

    def test_setgmt_answer_fits_the_library_room(self):
        # The library reads this answer into 16 bytes of room: at most 12 data bytes.
        sim = self.start()
        answer = sim.ask(command(1, "setgmt -u 0x1 -o 0x0"))
        self.assertLessEqual(len(answer) - 9, 12)
        self.assertGreater(len(answer), 9)

    def test_other_packet_types_and_broken_requests(self):
        sim = self.start()
        bad_sum = bytearray(command(4, "getniccfg"))
        bad_sum[-1] ^= 0xFF
        bad_len = bytearray(command(5, "getniccfg"))
        bad_len[1] += 1
        bad_len[-1] = (bad_len[-1] - 1) % 256
        cases = [
            ("unknown type", message(0x10, 3, b"x"), 2, 0xE5),
            ("bad checksum", bytes(bad_sum), 6, 0xEC),
            ("length field", bytes(bad_len), 6, 0xED),
        ]
        for name, req, rtype, status in cases:
            with self.subTest(name):
                answer = sim.ask(req)
                self.assertWellFormed(answer, req, rtype)
                self.assertEqual(status_of(answer), status)

    def test_tftp_request_is_answered_with_type_7(self):
        sim = self.start()
        req = message(0x70, 42, bytes([9, 0, 0, 0]))  # no such TFTP opcode
        answer = sim.ask(req)
        self.assertWellFormed(answer, req, 7)
        self.assertEqual(answer[4:6], bytes([5, 0]))  # ERROR, little-endian

    def test_noise_before_the_frame_is_skipped(self):
        sim = self.start()
        req = command(9, "getniccfg")
        sim.send(req, noise=bytes([0x41, ETX, ESC, STX, 0x42]))
        self.assertWellFormed(sim.receive(), req, 6)

    def test_every_request_and_answer_is_logged_byte_for_byte(self):
        sim = self.start()
        reqs = [command(1, "getniccfg"), message(0x30, 2, bytes([0x90, 0, 2, 0]))]
        answers = [sim.ask(r) for r in reqs]
        self.assertEqual([r["hex"] for r in sim.records("rx")], [r.hex() for r in reqs])
        self.assertEqual([r["hex"] for r in sim.records("tx")], [a.hex() for a in answers])
        log = sim.log_text()
        self.assertIn('rx type=5 flags=0x0 id=1 len=15 body="getniccfg"+NUL', log)
        self.assertIn("rx type=3 flags=0x0 id=2 len=9 body=hex:90000200", log)

    def test_the_line_survives_the_host_closing_and_reopening_it(self):
        sim = self.start()
        req = command(1, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)
        os.close(sim.fd)
        time.sleep(0.2)
        sim.open_line()
        req = command(2, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)


class EventsTest(SimTestCase):
    def test_queued_event_then_held_poll_ends_in_heartbeat(self):
        sim = self.start("--event", 'EVENT="quiesce";', "--hold-ms", "300")
        req = command(1, "getevents -t30", flags=8)
        answer = sim.ask(req)
        self.assertWellFormed(answer, req, 6)
        self.assertEqual(text_of(answer), 'EVENT="quiesce";')
        started = time.monotonic()
        answer = sim.ask(command(2, "getevents -t30", flags=8), timeout=5)
        held = time.monotonic() - started
        self.assertEqual(text_of(answer), 'EVENT="heartbeat";')
        self.assertGreaterEqual(held, 0.25)
        self.assertLess(held, 3)

    def test_default_hold_follows_the_poll_time_out(self):
        sim = self.start()
        started = time.monotonic()
        answer = sim.ask(command(1, "getevents -t1", flags=8), timeout=5)
        self.assertEqual(text_of(answer), 'EVENT="heartbeat";')
        self.assertGreaterEqual(time.monotonic() - started, 0.9)

    def test_other_requests_are_answered_while_a_poll_is_held(self):
        sim = self.start("--hold-ms", "1500")
        sim.send(command(1, "getevents -t30", flags=8))
        started = time.monotonic()
        answer = sim.ask(command(2, "getniccfg"))
        self.assertEqual(answer[3], 2)
        self.assertLess(time.monotonic() - started, 1.0)
        answer = sim.receive(timeout=5)
        self.assertEqual(answer[3], 1)
        self.assertEqual(text_of(answer), 'EVENT="heartbeat";')

    def test_scenario_delays_count_from_the_previous_event(self):
        path = self.path("scenario")
        with open(path, "w") as f:
            f.write('# a comment\n400 EVENT="chkhostinfo";\n\n0 EVENT="restart";\n')
        sim = self.start("--hold-ms", "5000", "--scenario", path)
        started = time.monotonic()
        first = sim.ask(command(1, "getevents -t30", flags=8), timeout=5)
        self.assertEqual(text_of(first), 'EVENT="chkhostinfo";')
        self.assertGreaterEqual(time.monotonic() - started, 0.35)
        started = time.monotonic()
        second = sim.ask(command(2, "getevents -t30", flags=8), timeout=5)
        self.assertEqual(text_of(second), 'EVENT="restart";')
        self.assertLess(time.monotonic() - started, 1.0)

    def test_control_event_ends_a_held_poll(self):
        fifo = self.path("control")
        sim = self.start("--hold-ms", "10000", "--control", fifo)
        sim.send(command(1, "getevents -t30", flags=8))
        time.sleep(0.2)
        sim.control(fifo, 'event EVENT="shutdown";')
        answer = sim.receive(timeout=3)
        self.assertEqual(text_of(answer), 'EVENT="shutdown";')


class FaultsTest(SimTestCase):
    def test_answer_faults(self):
        cases = [
            # switches, check(answer, request)
            (["--wrong-msgid"], lambda a, r: self.assertEqual(a[3], r[3] + 1)),
            (["--bad-checksum"], lambda a, r: self.assertNotEqual(sum(a) % 256, 0)),
            (["--wrong-type"], lambda a, r: self.assertEqual(a[0] >> 4, 4)),
            (["--status", "0x63"], lambda a, r: self.assertEqual(a[4], 0x63)),
            (["--reply-len", "9"], lambda a, r: (
                self.assertEqual(len(a), 9), self.assertEqual(a[1], 9),
                self.assertEqual(sum(a) % 256, 0))),
            (["--reply-len", "300"], lambda a, r: (
                self.assertEqual(len(a), 300), self.assertEqual(a[1] | a[2] << 8, 300),
                self.assertEqual(sum(a) % 256, 0))),
        ]
        for switches, check in cases:
            with self.subTest(switches=switches):
                sim = self.start(*switches)
                req = command(5, "getniccfg")
                answer = sim.ask(req)
                self.assertIsNotNone(answer)
                check(answer, req)
                sim.stop()

    def test_wrong_type_for_object_reads_and_tftp(self):
        sim = self.start("--wrong-type")
        self.assertEqual(sim.ask(message(0x30, 1, bytes([0x90, 0, 2, 0])))[0] >> 4, 6)
        self.assertEqual(sim.ask(message(0x70, 2, bytes([9, 0, 0, 0])))[0] >> 4, 8)

    def test_silent_never_answers(self):
        sim = self.start("--silent")
        self.assertIsNone(sim.ask(command(1, "getniccfg"), timeout=0.7))
        self.assertIn("rx type=5", sim.log_text())

    def test_delay_holds_each_answer(self):
        sim = self.start("--delay-ms", "400")
        started = time.monotonic()
        self.assertIsNotNone(sim.ask(command(1, "getniccfg"), timeout=3))
        self.assertGreaterEqual(time.monotonic() - started, 0.35)

    def test_match_limits_faults_to_matching_requests(self):
        sim = self.start("--silent", "--match", "getniccfg")
        self.assertIsNone(sim.ask(command(1, "getniccfg"), timeout=0.7))
        req = command(2, "getoid -G 16 -O 2")
        self.assertWellFormed(sim.ask(req), req, 6)

    def test_unsolicited_follow_the_first_answer(self):
        sim = self.start("--unsolicited", "3")
        req = command(9, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)
        extra = [sim.receive(timeout=2) for _ in range(3)]
        for msg in extra:
            self.assertIsNotNone(msg)
            self.assertEqual(msg[3], 0)
            self.assertEqual(msg[1] | msg[2] << 8, len(msg))
            self.assertEqual(sum(msg) % 256, 0)
        self.assertIsNone(sim.receive(timeout=0.3))
        req = command(10, "getniccfg")  # only after the first request
        self.assertWellFormed(sim.ask(req), req, 6)
        self.assertIsNone(sim.receive(timeout=0.3))

    def test_hangup_after_drops_the_line_and_exits(self):
        sim = self.start("--hangup-after", "2")
        for msgid in (1, 2):
            req = command(msgid, "getniccfg")
            self.assertWellFormed(sim.ask(req), req, 6)
        self.assertEqual(sim.proc.wait(5), 0)
        with self.assertRaises(OSError):  # the host's end fails: EIO
            os.write(sim.fd, framed(command(3, "getniccfg")))

    def test_hangup_relink_brings_a_new_line_behind_the_link(self):
        link = self.path("ttyKEL")
        sim = self.start("--link", link, "--hangup-after", "1", "--hangup-mode", "relink")
        self.assertEqual(os.path.realpath(link), os.path.realpath(sim.path))
        req = command(1, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)
        new_path = sim.next_path(5)
        self.assertEqual(os.path.realpath(link), os.path.realpath(new_path))
        os.close(sim.fd)
        sim.open_line(link)
        req = command(2, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)

    def test_control_switches_faults_at_run_time(self):
        fifo = self.path("control")
        sim = self.start("--control", fifo)
        sim.control(fifo, "silent on")
        time.sleep(0.3)
        self.assertIsNone(sim.ask(command(1, "getniccfg"), timeout=0.7))
        sim.control(fifo, "silent off")
        sim.control(fifo, "unsolicited 2")
        time.sleep(0.3)
        self.assertEqual([sim.receive(timeout=2)[3] for _ in range(2)], [0, 0])
        req = command(2, "getniccfg")
        self.assertWellFormed(sim.ask(req), req, 6)

    def test_sigterm_ends_it_and_removes_its_link(self):
        link = self.path("ttyKEL")
        sim = self.start("--link", link)
        self.assertTrue(os.path.islink(link))
        os.kill(sim.proc.pid, signal.SIGTERM)
        self.assertEqual(sim.proc.wait(5), 0)
        self.assertFalse(os.path.lexists(link))

    def test_time_limit_ends_it(self):
        sim = self.start("--timeout-s", "1")
        self.assertEqual(sim.proc.wait(5), 0)


if __name__ == "__main__":
    unittest.main()
