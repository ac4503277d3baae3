"""Connection cuts anywhere in an SMTP session. A loopback server speaks a
complete, correct dialogue for one fixed request and hangs up at a chosen
byte: of what the client sent (the server stops reading and closes right
after byte k) or of its own replies (it sends bytes 0 to j-1 of its reply
stream, the last reply perhaps cut short, then closes). It hangs up with
an ordinary close, with a reset (SO_LINGER 0), or inside TLS with a
close_notify before the close.

Whatever the byte, the run ends by itself at once with status 2 (a cut is
immediate, so no stage deadline may be what ends it); standard output
stays empty and the one run-log line, echoed on standard error, is the
failure text of the exchange the cut fell in; the server got a prefix of
what a complete session sends, so never the end-of-data line of a message
it cut short; and the password is nowhere in the outputs.

On Linux every byte of every dialogue is a cut point, and every byte of the
message once; a message of several hundred KiB is cut around each point
where its data path changes hands, with a stride between. Under Wine a run
costs about a second, so the Windows build takes fewer points
(STRIDES_WINDOWS, edges_of)."""
import base64
import email
import email.policy
import fcntl
import os
import random
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import (LOG_LINE_RE, WINDOWS, binary_path, command, encode_request, native_path,
                      with_system_texts)
from smtp_server import smtp_request
from smtp_server import tls_files  # noqa: F401  (fixture)
from test_smtp_secrets import secret_forms

HOST = socket.gethostname().split(".")[0]
SUCCESS = b"Correo enviado exitosamente!\n"
PASSWORD = "Chaos-pw-canary-71c2"

RUN_BOUND = 20      # seconds a single run may take, Wine's start included
SERVER_WAIT = 30    # seconds any one socket wait may take in the server
WORKERS = 3         # runs at a time

GREETING = b"220 chaos.test ESMTP ready\r\n"
EHLO_LINES = [b"chaos.test greets you", b"8BITMIME", b"SMTPUTF8", b"AUTH LOGIN"]
REPLIES = {
    b"HELO": b"250 chaos.test\r\n",
    b"STARTTLS": b"220 2.0.0 ready to start TLS\r\n",
    b"NOOP": b"250 2.0.0 ok\r\n",
    b"MAIL": b"250 2.1.0 sender ok\r\n",
    b"RCPT": b"250 2.1.5 recipient ok\r\n",
    b"DATA": b"354 end data with <CR><LF>.<CR><LF>\r\n",
    b"RSET": b"250 2.0.0 reset\r\n",
    b"QUIT": b"221 2.0.0 bye\r\n",
}
END_OF_DATA_REPLY = b"250 2.0.0 queued as 27\r\n"
LOGIN_CHALLENGES = [b"334 VXNlcm5hbWU6\r\n", b"334 UGFzc3dvcmQ6\r\n",
                    b"235 2.7.0 authentication successful\r\n"]


# Linux's ioctl for the bytes a TCP socket holds that it has not sent yet
# (linux/sockios.h); Python names only TIOCOUTQ, which counts unacknowledged
# bytes too.
SIOCOUTQNSD = 0x894B


class Cut(Exception):
    """The budget is spent: the server hangs up now."""


class CuttingSmtpServer:
    """One session on 127.0.0.1. cut_in: hang up right after the client's
    byte number cut_in arrived (0: at once, before the greeting); cut_out:
    hang up right after sending cut_out bytes of replies. Bytes are counted
    as the SMTP dialogue sees them: clear text before TLS, plain text inside
    it; handshakes do not count. how: "close", "reset", or "notify" (inside
    TLS a close_notify first, otherwise an ordinary close).

    It records what the client sent (`received`), what it sent itself
    (`sent`) and each exchange: (kind, client bytes [start, end), reply
    bytes [start, end)), the greeting's client range being None."""

    def __init__(self, *, tls=None, implicit_tls=False, cut_in=None, cut_out=None,
                 how="close"):
        self.tls = tls
        self.implicit_tls = implicit_tls
        self.cut_in = cut_in
        self.cut_out = cut_out
        self.how = how
        self.received = bytearray()
        self.sent = bytearray()
        self.exchanges = []
        self.errors = []
        self.hung_up = False
        self._sock = None
        self._buffer = bytearray()
        self._encrypted = False
        self._stop = threading.Event()

    def __enter__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=SERVER_WAIT)
        self._listener.close()
        if self._thread.is_alive():
            self.errors.append("server thread still running")
        return False

    # -- one session -------------------------------------------------------

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
                break
            except socket.timeout:
                continue
            except OSError as exc:
                self.errors.append("accept: %r" % exc)
                return
        else:
            return
        conn.settimeout(SERVER_WAIT)
        # Each reply leaves at once, so that it is on its way before a cut.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock = conn
        try:
            self._session()
        except Cut:
            self.hung_up = True
            self._wait_until_sent()
            if self.how == "notify" and self._encrypted:
                self._send_close_notify()
            elif self.how == "reset":
                # A zero linger time makes the close abortive: a reset, no
                # FIN, whatever is still queued dropped (socket(7)).
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
        except (OSError, ssl.SSLError) as exc:
            self.errors.append(repr(exc))
        finally:
            try:
                self._sock.close()
            except OSError:
                pass

    def _send_close_notify(self):
        # The TLS way to end a connection (RFC 8446 6.1), without waiting
        # for the client's own close_notify: the shutdown sends ours, then
        # finds nothing to read.
        self._sock.setblocking(False)
        try:
            self._sock.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError, OSError):
            pass

    def _wait_until_sent(self):
        # An abortive close drops what the kernel has not sent yet, and the
        # bytes counted as sent must have left.
        give_up = time.monotonic() + SERVER_WAIT
        while time.monotonic() < give_up:
            unsent = fcntl.ioctl(self._sock.fileno(), SIOCOUTQNSD, struct.pack("i", 0))
            if struct.unpack("i", unsent)[0] == 0:
                return
            time.sleep(0.001)
        self.errors.append("replies still unsent at the cut")

    def _session(self):
        if self.cut_in == 0:
            raise Cut()
        if self.implicit_tls:
            self._start_tls()
        self._reply("greeting", None, GREETING)
        login_step = None
        while True:
            start = len(self.received) - len(self._buffer)
            line = self._read_line()
            if line is None:
                return
            span = (start, len(self.received) - len(self._buffer))
            if login_step is not None:
                kind = ("auth-user", "auth-password")[login_step]
                login_step += 1
                reply = LOGIN_CHALLENGES[login_step]
                self._reply(kind, span, reply)
                if login_step == 2:
                    login_step = None
                continue
            verb = line.split(b" ", 1)[0].upper()
            if verb == b"EHLO":
                kind = "ehlo-tls" if self._encrypted and not self.implicit_tls else "ehlo"
                lines = list(EHLO_LINES)
                if self.tls is not None and not self._encrypted:
                    lines.insert(1, b"STARTTLS")
                reply = b"".join((b"250 " if i == len(lines) - 1 else b"250-") + text + b"\r\n"
                                 for i, text in enumerate(lines))
                self._reply(kind, span, reply)
            elif line.upper() == b"AUTH LOGIN":
                self._reply("auth", span, LOGIN_CHALLENGES[0])
                login_step = 0
            elif verb in REPLIES:
                kind = verb.decode().lower()
                if verb == b"NOOP" and any(e[0] == "content" for e in self.exchanges):
                    kind = "noop-after"
                if verb == b"RCPT":
                    kind = "rcpt-%d" % sum(e[0].startswith("rcpt") for e in self.exchanges)
                self._reply(kind, span, REPLIES[verb])
                if verb == b"STARTTLS":
                    self._start_tls()
                elif verb == b"DATA":
                    start = len(self.received) - len(self._buffer)
                    if not self._read_content():
                        return
                    span = (start, len(self.received) - len(self._buffer))
                    self._reply("content", span, END_OF_DATA_REPLY)
                elif verb == b"QUIT":
                    return
            else:
                self._reply("unknown", span, b"500 5.5.2 command not recognized\r\n")

    def _start_tls(self):
        ctx = self.tls.server_context()
        self._sock = ctx.wrap_socket(self._sock, server_side=True)
        self._sock.settimeout(SERVER_WAIT)
        self._encrypted = True
        self._buffer.clear()  # nothing may be pending: the client waits for the 220

    def _reply(self, kind, span, reply):
        start = len(self.sent)
        if self.cut_out is not None:
            reply = reply[:self.cut_out - len(self.sent)]
        if reply:
            self._sock.sendall(reply)
            self.sent += reply
        self.exchanges.append((kind, span, (start, len(self.sent))))
        if self.cut_out is not None and len(self.sent) == self.cut_out:
            raise Cut()

    def _receive(self):
        room = 65536
        if self.cut_in is not None:
            room = min(room, self.cut_in - len(self.received))
        chunk = self._sock.recv(room)
        self.received += chunk
        self._buffer += chunk
        if self.cut_in is not None and len(self.received) == self.cut_in:
            raise Cut()
        return chunk

    def _read_line(self):
        while b"\n" not in self._buffer:
            if not self._receive():
                return None
        end = self._buffer.index(b"\n") + 1
        line = bytes(self._buffer[:end]).rstrip(b"\r\n")
        del self._buffer[:end]
        return line

    def _read_content(self):
        # Up to and with the end-of-data line (RFC 5321 4.1.1.4).
        searched = 0
        while True:
            if self._buffer.startswith(b".\r\n"):
                end = 3
                break
            pos = self._buffer.find(b"\r\n.\r\n", max(0, searched - 4))
            if pos >= 0:
                end = pos + 5
                break
            searched = len(self._buffer)
            if not self._receive():
                return False
        del self._buffer[:end]
        return True


# -- the request and the complete session --------------------------------------

# A line of each kind the body can give: plain text, a leading dot (stuffed
# on the wire), quoted-printable escapes, and a line long enough for a soft
# line break.
BODY = "Hola,\n.punto al inicio\nse\u00f1al = 100%\n" + "x" * 90 + "\n"
SMALL_ATTACHMENT = 300       # bytes: five Base64 lines and a short one

SESSIONS = {
    "clear": {"server": "127.0.0.1", "tls": False, "implicit": False, "login": False},
    # LOGIN in clear text is allowed to 127.0.0.1.
    "clear-login": {"server": "127.0.0.1", "tls": False, "implicit": False, "login": True},
    "starttls": {"server": "localhost", "tls": True, "implicit": False, "login": False},
    "implicit-login": {"server": "127.0.0.1", "tls": True, "implicit": True, "login": True},
}

MAIL = b"MAIL FROM:<ana@example.com> BODY=8BITMIME SMTPUTF8\r\n"
RCPTS = [b"RCPT TO:<bob@example.net>\r\n", b"RCPT TO:<carla@example.org>\r\n"]
LOGIN_LINES = [b"AUTH LOGIN\r\n", base64.b64encode(b"ana@example.com") + b"\r\n",
               base64.b64encode(PASSWORD.encode()) + b"\r\n"]


def expected_dialogue(session):
    """(kind, line) for each exchange of a complete session; the content's
    line is None."""
    ehlo = b"EHLO %s\r\n" % HOST.encode()
    dialogue = [("greeting", b""), ("ehlo", ehlo)]
    if session["tls"] and not session["implicit"]:
        dialogue += [("starttls", b"STARTTLS\r\n"), ("ehlo-tls", ehlo)]
    if session["login"]:
        dialogue += list(zip(["auth", "auth-user", "auth-password"], LOGIN_LINES))
    dialogue += [("noop", b"NOOP\r\n"), ("mail", MAIL), ("rcpt-0", RCPTS[0]),
                 ("rcpt-1", RCPTS[1]), ("data", b"DATA\r\n"), ("content", None),
                 ("noop-after", b"NOOP\r\n"), ("rset", b"RSET\r\n"), ("quit", b"QUIT\r\n")]
    return dialogue


def attachment_bytes(size):
    return random.Random(size).randbytes(size)


def request_for(port, session, attachment):
    doc = smtp_request(port, server=session["server"], cc="carla@example.org",
                       ssl=session["implicit"], login=session["login"], body=BODY,
                       files=[native_path(attachment)], **{"pass": PASSWORD})
    return encode_request(doc)


class Run:
    def __init__(self, cut, server, proc, elapsed, workdir):
        self.cut = cut
        self.server = server
        self.returncode = proc.returncode if proc else None
        self.stdout = proc.stdout if proc else b""
        self.stderr = proc.stderr if proc else b""
        self.elapsed = elapsed
        path = workdir / "quillrelay.log"
        self.log = path.read_bytes() if path.is_file() else None


class Setting:
    """One session kind with its request, trust and attachment, run as often
    as the cut points ask, each run in a directory of its own."""

    def __init__(self, tmp_path, tls_files, session, attachment_size):
        self.name = session
        self.session = SESSIONS[session]
        self.tls = tls_files if self.session["tls"] else None
        self.env = tls_files.client_env() if self.session["tls"] else {}
        self.tmp_path = tmp_path
        self.attachment = tmp_path / "informe.bin"
        self.attachment_data = attachment_bytes(attachment_size)
        self.attachment.write_bytes(self.attachment_data)

    def run(self, name, **cut):
        workdir = self.tmp_path / name
        workdir.mkdir()
        with CuttingSmtpServer(tls=self.tls, implicit_tls=self.session["implicit"],
                               **cut) as srv:
            argv, launch_env = command(binary_path(),
                                       [request_for(srv.port, self.session, self.attachment)])
            start = time.monotonic()
            try:
                proc = subprocess.run(argv, cwd=workdir,
                                      env={**os.environ, **self.env, **launch_env},
                                      capture_output=True, timeout=RUN_BOUND,
                                      stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                proc = None  # the child is killed by now
            elapsed = time.monotonic() - start
        return Run(cut, srv, proc, elapsed, workdir)

    def run_all(self, cuts):
        """cuts: (name, keyword arguments of CuttingSmtpServer)."""
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            return list(pool.map(lambda c: self.run(c[0], **c[1]), cuts))


class Reference:
    """The complete session, checked against what it must be, with the
    places that differ from run to run: the Date and Message-ID values and
    the multipart boundary, each of a fixed length."""

    def __init__(self, setting):
        run = setting.run("complete")
        srv = run.server
        assert run.returncode == 0, (run.stderr, srv.errors)
        assert run.stdout == SUCCESS
        assert run.stderr == b""
        assert run.log == b""
        assert not srv.errors, srv.errors
        self.session = setting.name
        self.tls = setting.session["tls"]
        self.encrypted_from = None  # the first exchange inside TLS
        if self.tls:
            self.encrypted_from = "greeting" if setting.session["implicit"] else "ehlo-tls"
        self.received = bytes(srv.received)
        self.sent = bytes(srv.sent)
        self.exchanges = srv.exchanges
        dialogue = expected_dialogue(setting.session)
        assert [e[0] for e in self.exchanges] == [kind for kind, _ in dialogue]
        for (kind, line), (_, span, _) in zip(dialogue, self.exchanges):
            if line:
                assert self.received[span[0]:span[1]] == line, kind
        self.content_start, self.content_end = self.span("content")
        content = self.received[self.content_start:self.content_end]
        assert content.endswith(b"\r\n.\r\n")
        msg = email.message_from_bytes(content[:-3].replace(b"\r\n..", b"\r\n."),
                                       policy=email.policy.default)
        body, attachment = list(msg.iter_parts())
        assert body.get_content().replace("\r\n", "\n") == BODY
        assert attachment.get_payload(decode=True) == setting.attachment_data

        self.masks = []
        date = re.search(rb"\r\nDate: ([A-Za-z0-9 ,:+-]{31})\r\n", self.received)
        msgid = re.search(rb"\r\nMessage-ID: <([A-Za-z0-9._]{22})@", self.received)
        boundary = re.search(rb"\r\n boundary=([0-9a-f]{60})\r\n", self.received)
        assert date and msgid and boundary, content[:600]
        self.masks.append((date.span(1), rb"[A-Za-z0-9 ,:+-]"))
        self.masks.append((msgid.span(1), rb"[A-Za-z0-9._]"))
        for m in re.finditer(re.escape(boundary.group(1)), self.received):
            self.masks.append((m.span(), rb"[0-9a-f]"))
        self.message_id_at = msgid.start(1) - 1

    def span(self, kind):
        return next(e[1] for e in self.exchanges if e[0] == kind)

    def prefix_problem(self, received):
        """Why `received` is no prefix of the complete session, or None."""
        if len(received) > len(self.received):
            return "%d bytes, more than a complete session's %d" % (
                len(received), len(self.received))
        norm = bytearray(received)
        for (start, end), allowed in self.masks:
            end = min(end, len(norm))
            if start >= end:
                continue
            if not re.fullmatch(allowed + rb"*", norm[start:end]):
                return "%r at %d is not the generated value's form" % (
                    bytes(norm[start:end]), start)
            norm[start:end] = self.received[start:end]
        if norm != self.received[:len(norm)]:
            at = next(i for i, (a, b) in enumerate(zip(norm, self.received)) if a != b)
            return "differs from the complete session at byte %d: %r, not %r" % (
                at, bytes(received[at:at + 40]), self.received[at:at + 40])
        return None


# -- what a cut must give ------------------------------------------------------

# The failure text of each exchange, after "EnviarCorreo() Error: error al
# enviar el correo: ". {net} is an error of the connection (net_texts),
# {dial} one of the connection or of its opening (dial_texts), {id} the
# Message-ID. A cut refuses every command still sent: MAIL is followed
# by RSET, every recipient is tried before RSET, each adding its own error,
# and the connection checks report "not connected" whatever the cause.
FAILURES = {
    "greeting": "dial failed: {dial}",
    "ehlo": "dial failed: {dial}",  # HELO's error, after EHLO's
    "starttls": "dial failed: {net}",
    "ehlo-tls": "dial failed: {dial}",  # the handshake comes first
    "auth": "dial failed: SMTP AUTH failed: {net}",
    "auth-user": "dial failed: SMTP AUTH failed: {net}",
    "auth-password": "dial failed: SMTP AUTH failed: {net}",
    "noop": "send failed: checking SMTP connection: not connected to SMTP server",
    "mail": "send failed: sending SMTP MAIL FROM command: {net}, {net}",
    "rcpt-0": "send failed: sending SMTP RCPT TO command: {net}, {net}, {net}, "
              "affected recipient(s): bob@example.net, carla@example.org",
    "rcpt-1": "send failed: sending SMTP RCPT TO command: {net}, {net}, "
              "affected recipient(s): carla@example.org",
    "data": "send failed: sending SMTP DATA command: {net}",
    # Written, or refused on the way; either way no reply comes.
    "content": "send failed: {content}: {net}, affected message ID: {id}",
    "noop-after": "send failed: sending SMTP RESET command: not connected to SMTP server, "
                  "affected message ID: {id}",
    "rset": "send failed: sending SMTP RESET command: failed to send RSET to SMTP client: "
            "{net}, affected message ID: {id}",
    # After the end-of-data 250 the server has the message, yet the run
    # fails.
    "quit": "failed to close connection: failed to close SMTP client: {net}",
}


def net_texts(port):
    """The connection's errors, as regular expressions: the end of the
    stream, and a reset seen by a read or a write. Windows words the latter
    by its error code: WSAECONNRESET, or WSAECONNABORTED once its own stack
    has given up on the connection."""
    peer = re.escape("127.0.0.1:") + r"\d+" + re.escape("->127.0.0.1:%d: " % port)
    texts = [re.escape("connection closed by server")]
    if WINDOWS:
        reset = "(?:%s|%s)" % (re.escape(with_system_texts("{system:10054}")),
                               re.escape(with_system_texts("{system:10053}")))
        texts += ["(?:read|write) tcp " + peer + reset]
    else:
        texts += ["read tcp " + peer + "connection reset by peer",
                  "write tcp " + peer + "(?:broken pipe|connection reset by peer)"]
    return texts


def dial_texts(port):
    """Errors of the opening besides the connection's: a reset that comes
    before the connect has been seen through, and a handshake cut short."""
    reset = with_system_texts("{system:10054}") if WINDOWS else "connection reset by peer"
    return net_texts(port) + [
        re.escape("dial tcp 127.0.0.1:%d: connect: %s" % (port, reset)),
        re.escape("tls: handshake failed: connection closed by peer"),
    ]


def expected_failure(kind, port):
    """The run-log message for a cut in exchange `kind`, as a regular
    expression whose group "id" is the Message-ID."""
    out = re.escape("EnviarCorreo() Error: error al enviar el correo: ")
    for part in re.split(r"(\{\w+\})", FAILURES[kind]):
        if part in ("{net}", "{dial}"):
            texts = dial_texts(port) if part.startswith("{dial") else net_texts(port)
            out += "(?:%s)" % "|".join(texts)
        elif part == "{content}":
            out += "(?:sending message content|closing SMTP DATA writer)"
        elif part == "{id}":
            out += r"(?P<id><[A-Za-z0-9._]{22}@%s>)" % re.escape(HOST)
        else:
            out += re.escape(part)
    return out


def exchange_at(reference, direction, at):
    """The exchange a cut at byte `at` falls in: for the client's bytes, the
    one whose command the cut reaches into, or takes whole, so that no reply
    comes (byte 0: the greeting); for the server's, the one whose reply it
    leaves unsent, or sends part of. None: the whole session went through."""
    for kind, client, server in reference.exchanges:
        if direction == "client":
            if client is None and at == 0:
                return kind
            if client is not None and client[0] < at <= client[1]:
                return kind
        elif server[0] <= at < server[1]:
            return kind
    return None


def problems_of(run, reference, direction, at):
    """What is wrong with one run's outcome, as short texts: the invariants
    of the module's docstring."""
    found = []
    kind = exchange_at(reference, direction, at)
    srv = run.server
    if run.returncode is None:
        return ["still running after %d s" % RUN_BOUND]
    if srv.errors:
        found.append("server: %s" % srv.errors)
    outputs = {"stdout": run.stdout, "stderr": run.stderr, "log": run.log or b""}
    for form in secret_forms(PASSWORD):
        found += ["%s shows the password (%r)" % (name, form)
                  for name, text in outputs.items() if form in text]
    if kind is None:
        if (run.returncode, run.stdout, run.stderr, run.log) != (0, SUCCESS, b"", b""):
            found.append("a complete session must succeed: status %r, stdout %r, log %r" % (
                run.returncode, run.stdout, run.log))
        return found

    if not srv.hung_up:
        found.append("the server never came to its cut")
    if run.returncode != 2:
        found.append("status %r, not 2" % run.returncode)
    if run.stdout != b"":
        found.append("stdout %r" % run.stdout)
    log = (run.log or b"").decode("utf-8", "replace")
    pattern = LOG_LINE_RE + expected_failure(kind, srv.port) + "\n"
    m = re.fullmatch(pattern, log)
    if not m:
        found.append("%s: log %r" % (kind, log))
    elif run.stderr != run.log:
        found.append("stderr %r is not the log line" % run.stderr)

    received = bytes(srv.received)
    if direction == "client" and len(received) != at:
        found.append("server got %d bytes, not %d" % (len(received), at))
    if direction == "server" and len(srv.sent) != at:
        found.append("server sent %d bytes, not %d" % (len(srv.sent), at))
    problem = reference.prefix_problem(received)
    if problem:
        found.append(problem)
    if (len(received) < reference.content_end and
            received.find(b"\r\n.\r\n", reference.content_start) >= 0):
        found.append("the end-of-data line arrived in a message cut short")
    if m and m.groupdict().get("id"):
        # As far as the server got it, the same Message-ID.
        sent_id = received[reference.message_id_at:reference.message_id_at + len(m["id"])]
        if not m["id"].encode().startswith(sent_id):
            found.append("log names %s, the message carried %r" % (m["id"], sent_id))
    return found


def assert_no_problems(runs, reference, direction):
    failed = []
    for run in runs:
        at = run.cut["cut_in" if direction == "client" else "cut_out"]
        for problem in problems_of(run, reference, direction, at):
            failed.append("byte %d (%s): %s" % (at, exchange_at(reference, direction, at),
                                               problem))
    slowest = max(run.elapsed for run in runs)
    assert not failed, "%d problems in %d runs (slowest %.1f s):\n%s" % (
        len(failed), len(runs), slowest, "\n".join(failed[:40]))


# -- where to cut --------------------------------------------------------------

# Strides over the bytes of each part of the session, by direction and way
# of hanging up: 1 takes every byte, n every n-th, None none beyond the
# edges (edges_of). "clear" is the dialogue outside TLS, "tls" inside it;
# "message" the DATA content in the session "clear", "message-again" the
# same message in the others.
# Linux: every byte of every dialogue; every byte of the message once, with
# an ordinary close in clear text (a cut inside a line leaves unread data
# behind, so the close resets the connection too). A close_notify changes
# nothing before TLS: there, the edges only.
STRIDES_LINUX = {
    ("client", "close"): {"clear": 1, "tls": 1, "message": 1, "message-again": 11},
    ("client", "reset"): {"clear": 1, "tls": 1, "message": 11, "message-again": 29},
    ("client", "notify"): {"clear": None, "tls": 1, "message": None, "message-again": 29},
    ("server", "close"): {"clear": 1, "tls": 3},
    ("server", "reset"): {"clear": 1, "tls": 3},
    ("server", "notify"): {"clear": None, "tls": 3},
}
# Windows: a run under Wine costs about a second (a third of one, three at a
# time), so every byte of the client's clear-text dialogue and a stride of
# 97 over the message in the session "clear" with an ordinary close, a
# stride of 7 over the clear-text replies, and elsewhere the edges alone:
# about 650 runs, three to four minutes.
STRIDES_WINDOWS = {
    ("client", "close"): {"clear": 1, "tls": None, "message": 97, "message-again": None},
    ("client", "reset"): {"clear": None, "tls": None, "message": None, "message-again": None},
    ("client", "notify"): {"clear": None, "tls": None, "message": None, "message-again": None},
    ("server", "close"): {"clear": 7, "tls": None},
    ("server", "reset"): {"clear": None, "tls": None},
    ("server", "notify"): {"clear": None, "tls": None},
}


def strides_for(session, direction, how):
    if not WINDOWS:
        return STRIDES_LINUX[direction, how]
    strides = dict(STRIDES_WINDOWS[direction, how])
    if session != "clear":
        strides = dict.fromkeys(strides)
    return strides


def edges_of(start, end, direction, how):
    """The cut points always taken in one exchange, whose command (client)
    or reply (server) is the bytes [start, end). A command: its first byte,
    half of it and all of it; a reply: none of it, one byte, half of it, all
    but its last byte. Windows keeps a cut inside and the boundary: for a
    command the first byte and all of it, for a reply none of it and one
    byte; and with a reset only the whole command, since a close inside one
    leaves unread bytes and so resets the connection too."""
    if direction == "client":
        if WINDOWS:
            return {end} if how == "reset" else {start + 1, end}
        return {start + 1, (start + end + 1) // 2, end}
    if WINDOWS:
        return {start, start + 1}
    return {start, start + 1, (start + end) // 2, end - 1}


def part_of(reference, direction, kind):
    kinds = [e[0] for e in reference.exchanges]
    encrypted = (reference.encrypted_from is not None and
                 kinds.index(kind) >= kinds.index(reference.encrypted_from))
    if kind == "content" and direction == "client":
        return "message" if reference.session == "clear" else "message-again"
    return "tls" if encrypted else "clear"


def exchange_points(reference, direction, how, strides):
    """The cut points of every exchange: its edges and what the strides
    pick."""
    points = set()
    for kind, client, server in reference.exchanges:
        stride = strides.get(part_of(reference, direction, kind))
        if direction == "client" and client is None:
            points.add(0)  # before the greeting
            continue
        start, end = client if direction == "client" else server
        points |= edges_of(start, end, direction, how)
        if stride and direction == "client":
            points |= set(range(start + 1, end + 1, stride))
        elif stride:
            points |= set(range(start, end, stride))
    if direction == "server":
        points.add(len(reference.sent))  # no cut: the whole session, which succeeds
    return points


def check_cuts(setting, reference, direction, how, points):
    key = "cut_in" if direction == "client" else "cut_out"
    runs = setting.run_all([("cut-%d" % at, {key: at, "how": how}) for at in sorted(points)])
    assert_no_problems(runs, reference, direction)


GROUPS = [(session, direction, how) for session in SESSIONS
          for direction in ("client", "server") for how in ("close", "reset", "notify")
          if how != "notify" or SESSIONS[session]["tls"]]


@pytest.mark.parametrize("session, direction, how", GROUPS, ids=["-".join(g) for g in GROUPS])
def test_cut_anywhere_in_the_session(tmp_path, tls_files, session, direction, how):
    setting = Setting(tmp_path, tls_files, session, SMALL_ATTACHMENT)
    reference = Reference(setting)
    points = exchange_points(reference, direction, how, strides_for(session, direction, how))
    check_cuts(setting, reference, direction, how, points)


# Where the data path of a large attachment changes hands. The message
# writer passes on a block of Base64 lines after each read of the file: as
# many lines of 78 bytes as fill the connection's preferred write, 1050
# where it states none (Linux, clear text), 420 over OpenSSL (two TLS
# records), 13,443 on Windows (1 MiB). The DATA writer sends the text
# before them from its own buffer, 64 KiB, or 16 KiB over OpenSSL.
def writer_block(tls):
    if WINDOWS:
        return 13443 * 78
    return (420 if tls else 1050) * 78


def data_buffer(tls):
    return 16 * 1024 if tls and not WINDOWS else 64 * 1024


@pytest.mark.parametrize("session, how", [("clear", "close"), ("clear", "reset"),
                                          ("implicit-login", "close")])
def test_cut_around_the_blocks_of_a_large_attachment(tmp_path, tls_files, session, how):
    tls = SESSIONS[session]["tls"]
    block = writer_block(tls)
    # Four blocks of lines and a short one (57 bytes of file to a line).
    setting = Setting(tmp_path, tls_files, session, (4 * block + block // 3) // 78 * 57)
    reference = Reference(setting)
    start, end = reference.content_start, reference.content_end
    lines = re.search(rb'Content-Type: [^\r]*; name="informe.bin"\r\n\r\n',
                      reference.received).end()
    assert end - lines > 4 * block  # several blocks, the last one short
    edges = {at for at in exchange_points(reference, "client", how, {})
             if not start < at < end}
    boundaries = set(range(lines + block, end, block))
    boundaries |= set(range(start + data_buffer(tls), lines + block, data_buffer(tls)))
    # Under Wine, the boundaries alone and a coarser stride.
    window = 0 if WINDOWS else 3
    points = {at + d for at in boundaries for d in range(-window, window + 1)}
    points |= set(range(start + 1, end, 400009 if WINDOWS else 4099))
    # The last line, and the end-of-data line cut in its middle or taken whole.
    points |= {end - 5, end - 2, end} if WINDOWS else set(range(end - 5, end + 1))
    check_cuts(setting, reference, "client", how, points | edges)


def test_tls_write_after_a_failed_write_names_the_connection(tmp_path, tls_files):
    # A reset while the first recipient's reply is awaited: that read fails,
    # then the second RCPT's write, then RSET's, each with the connection's
    # own error, as they do in clear text.
    setting = Setting(tmp_path, tls_files, "implicit-login", SMALL_ATTACHMENT)
    reference = Reference(setting)
    at = reference.span("rcpt-0")[0] + 1
    run = setting.run("cut", cut_in=at, how="reset")
    assert run.returncode == 2
    log = (run.log or b"").decode("utf-8", "replace")
    assert re.fullmatch(LOG_LINE_RE + expected_failure("rcpt-0", run.server.port) + "\n",
                        log), log
