"""Network face of the controller simulator: SPCMP over TCP after a CHAP login.

With --net the card listens on its configured address (object 16:2 of the
store) on ports 5869 and 5860. Every connection must log in first, the way
RFC 1994 CHAP with MD5 goes on this card:

  host -> card   03 05 C2 23 05          (authentication protocol: CHAP, MD5)
  card -> host   01 id LEN(2) vsize value name
  host -> card   02 id LEN(2) 16 digest user      digest = MD5(id | MD5(password) | value)
  card -> host   03 id 00 04   (success)  or  04 id 00 04 (failure, then it hangs up)

Numbers in these packets are big-endian. The identifier and the challenge
value are random. The card's name ends the challenge: one ending in
"ZOVA4_01" (--net-xml) tells a host that the card also speaks XML over HTTPS.

After the login the card takes one SPCMP message (unframed, length from its
header), answers it from the same object store and command answers as the
serial face (all the serial face's fault switches apply), and closes the
connection once the answer is out. A host that only probes (sends the
opening option, reads the challenge and hangs up) is fine too.

kelsim.py imports this module when it is present:
    add_arguments(parser)    adds the switches below
    face = Face(args, sim)   when --net is given
    face.wanted()            {fd: poll mask} for the simulator's loop
    face.on_event(fd, ev)    True when fd was one of the face's
Python 3 standard library only; it shares no code with the product.
"""

import errno
import hashlib
import os
import random
import socket

OPENING_OPTION = bytes([0x03, 0x05, 0xC2, 0x23, 0x05])
CHAP_CHALLENGE, CHAP_RESPONSE, CHAP_SUCCESS, CHAP_FAILURE = 1, 2, 3, 4
PORTS = (5869, 5860)
PLAIN_NAME = b"KELCARD-01"
XML_NAME = b"KELCARD-ZOVA4_01"
POLL_IN, POLL_OUT = 0x001, 0x004


def add_arguments(parser):
    g = parser.add_argument_group("network face (SPCMP over TCP, CHAP login)")
    g.add_argument("--net", action="store_true",
                   help="listen on the configured address (object 16:2) on ports 5869 and 5860")
    g.add_argument("--net-user", default="admin", metavar="NAME", help="login user (default admin)")
    g.add_argument("--net-password", default="admin", metavar="TEXT",
                   help="login password (default admin)")
    g.add_argument("--net-xml", action="store_true",
                   help='end the challenge with a name ending in "ZOVA4_01" (card speaks HTTPS)')
    g.add_argument("--net-wrong-password", action="store_true",
                   help="check logins against another password: every login fails")
    g.add_argument("--net-wrong-result-id", action="store_true",
                   help="answer a good login with the challenge identifier + 1")
    g.add_argument("--net-value-size", type=int, default=16, metavar="N",
                   help="challenge value size (default 16; the host refuses over 63)")
    g.add_argument("--net-silent-login", action="store_true",
                   help="accept connections but never send the challenge")
    g.add_argument("--net-cut", type=int, default=None, metavar="N",
                   help="send only the first N bytes of each answer, then hang up")
    g.add_argument("--net-log-chap", action="store_true",
                   help="log every CHAP packet in hex")
    g.add_argument("--net-older", action="store_true",
                   help="a card of the older kind: listen on port 5860 only")


def chap_digest(identifier, password, value):
    secret = hashlib.md5(password).digest()
    return hashlib.md5(bytes([identifier]) + secret + value).digest()


class Request(bytes):
    """An SPCMP request that came over TCP: the simulator sends its answer
    back through `route` instead of putting it on the serial line."""
    route = None


class Connection:
    def __init__(self, face, sock, peer):
        self.face = face
        self.sock = sock
        self.peer = peer
        self.inbox = bytearray()
        self.out = bytearray()
        self.state = "option"
        self.identifier = 0
        self.value = b""
        self.close_after_send = False
        self.closed = False

    # -- output ------------------------------------------------------------

    def queue(self, data, then_close=False):
        self.out += data
        self.close_after_send = self.close_after_send or then_close
        self.flush()

    def flush(self):
        while self.out:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.face.drop(self)
                return
            del self.out[:n]
        if self.close_after_send:
            self.face.drop(self)

    def answer(self, msg):
        cut = self.face.args.net_cut
        if cut is not None:
            self.face.sim.log("net: answer cut to %d of %d bytes" % (cut, len(msg)))
            msg = msg[:cut]
        self.queue(msg, then_close=True)

    # -- input -------------------------------------------------------------

    def on_input(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.face.drop(self)
            return
        self.inbox += chunk
        while self.face.owns_connection(self) and self.step():
            pass

    def take(self, n):
        data = bytes(self.inbox[:n])
        del self.inbox[:n]
        return data

    def step(self):
        """Handles one complete packet from the inbox; False when more input is needed."""
        if self.state == "option":
            if len(self.inbox) < len(OPENING_OPTION):
                return False
            option = self.take(len(OPENING_OPTION))
            self.chap_log("rx", option)
            if option != OPENING_OPTION:
                self.face.sim.log("net: %s: not the CHAP option, hanging up" % self.peer)
                self.face.drop(self)
                return False
            self.send_challenge()
            return True
        if self.state == "response":
            if len(self.inbox) < 4:
                return False
            length = self.inbox[2] << 8 | self.inbox[3]
            if len(self.inbox) < max(length, 4):
                return False
            self.check_response(self.take(max(length, 4)))
            return True
        if self.state == "message":
            if len(self.inbox) < 3:
                return False
            length = self.inbox[1] | self.inbox[2] << 8
            if len(self.inbox) < max(length, 5):
                return False
            msg = Request(self.take(max(length, 5)))
            msg.route = self.answer
            self.state = "answering"
            self.face.sim.on_frame(msg, False)
            return True
        return False  # answering: anything more is ignored

    def chap_log(self, direction, packet):
        if self.face.args.net_log_chap:
            self.face.sim.log("net: chap %s %s" % (direction, packet.hex()))

    def send_challenge(self):
        args = self.face.args
        if args.net_silent_login:
            self.face.sim.log("net: %s: silent, no challenge" % self.peer)
            self.state = "silent"
            return
        self.identifier = random.randrange(256)
        size = max(0, min(args.net_value_size, 255))
        self.value = os.urandom(size)
        name = XML_NAME if args.net_xml else PLAIN_NAME
        length = 5 + size + len(name)
        packet = bytes([CHAP_CHALLENGE, self.identifier, length >> 8, length & 0xFF, size])
        packet += self.value + name
        self.chap_log("tx", packet)
        self.state = "response"
        self.queue(packet)

    def check_response(self, packet):
        args = self.face.args
        self.chap_log("rx", packet)
        password = args.net_password + ("-not" if args.net_wrong_password else "")
        expected = chap_digest(self.identifier, password.encode("latin-1"), self.value)
        user = packet[21:].decode("latin-1", "replace")
        good = (packet[0] == CHAP_RESPONSE and packet[1] == self.identifier and
                len(packet) >= 21 and packet[4] == 16 and packet[5:21] == expected and
                user == args.net_user)
        identifier = self.identifier
        if good and args.net_wrong_result_id:
            identifier = (identifier + 1) & 0xFF
        result = bytes([CHAP_SUCCESS if good else CHAP_FAILURE, identifier, 0, 4])
        self.chap_log("tx", result)
        self.face.sim.log("net: %s: login of %r %s" % (self.peer, user, "accepted" if good
                                                        else "refused"))
        if good:
            self.state = "message"
            self.queue(result)
        else:
            self.state = "refused"
            self.queue(result, then_close=True)


class Face:
    def __init__(self, args, sim):
        self.args = args
        self.sim = sim
        address = sim.card.objects.get((16, 2, 0), "127.0.0.1")
        self.listeners = {}
        ports = PORTS[1:] if args.net_older else PORTS
        for port in ports:
            # The card listens on its IPv6 address as on an IPv4 one.
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(16)
            s.setblocking(False)
            self.listeners[s.fileno()] = s
        self.connections = {}
        sim.log("net: listening on %s ports %s" % (address, ", ".join(map(str, ports))))

    def wanted(self):
        fds = {fd: POLL_IN for fd in self.listeners}
        for fd, c in self.connections.items():
            fds[fd] = POLL_IN | (POLL_OUT if c.out else 0)
        return fds

    def owns_connection(self, c):
        return not c.closed

    def on_event(self, fd, event):
        if fd in self.listeners:
            self.accept(self.listeners[fd])
            return True
        c = self.connections.get(fd)
        if c is None:
            return False
        if event & POLL_OUT:
            c.flush()
        if self.owns_connection(c) and event & ~POLL_OUT:
            c.on_input()
        return True

    def accept(self, listener):
        try:
            sock, peer = listener.accept()
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.ECONNABORTED):
                return
            raise
        sock.setblocking(False)
        peer = "%s:%d" % peer[:2]
        self.connections[sock.fileno()] = Connection(self, sock, peer)
        self.sim.log("net: connection from %s on port %d" % (peer, listener.getsockname()[1]))

    def drop(self, c):
        if c.closed:
            return
        c.closed = True
        self.connections.pop(c.sock.fileno(), None)
        try:
            c.sock.close()
        except OSError:
            pass

    def close(self):
        for c in list(self.connections.values()):
            self.drop(c)
        for s in self.listeners.values():
            s.close()
        self.listeners = {}
