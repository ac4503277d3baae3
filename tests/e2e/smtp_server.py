"""A scripted SMTP server for the end-to-end tests.

It listens on loopback TCP or on a Unix-domain socket, in clear text, with
STARTTLS or with TLS from the first byte (certificates from a throwaway
trustme CA), answers every command from a per-verb script, can delay,
drop or hang instead of answering, and keeps a full transcript of what the
client sent. Every socket wait is bounded, and the server thread stops when
the test leaves the `with` block.
"""
import base64
import os
import re
import socket
import ssl
import tempfile
import threading

import pytest
import trustme

from conftest import LOG_LINE_RE, WINDOWS, system_text, trust_on_windows

DROP = "<drop>"  # close the connection instead of answering
HANG = "<hang>"  # never answer; wait until the client gives up

IO_TIMEOUT = 40  # seconds any single socket wait may take in the server

DEFAULT_REPLIES = {
    "HELO": "250 mock.test",
    "STARTTLS": "220 2.0.0 ready to start TLS",
    "*": "501 5.7.0 authentication cancelled",
    "NOOP": "250 2.0.0 ok",
    "MAIL": "250 2.1.0 sender ok",
    "RCPT": "250 2.1.5 recipient ok",
    "DATA": "354 end data with <CR><LF>.<CR><LF>",
    ".": "250 2.0.0 queued as 42",
    "RSET": "250 2.0.0 reset",
    "QUIT": "221 2.0.0 bye",
}


class TlsFiles:
    """A throwaway CA and one server certificate for the given names."""

    def __init__(self, directory, names=("localhost", "127.0.0.1", "::1"), ca=None,
                 not_after=None, send_ca=False):
        """not_after: the server certificate's expiry (a datetime); send_ca:
        the server sends the CA's own certificate after its own, as servers
        that send their whole chain do."""
        self.ca = ca or trustme.CA()
        extra = {"not_after": not_after} if not_after is not None else {}
        self.cert = self.ca.issue_cert(*names, **extra)
        self.ca_path = os.path.join(directory, "ca-%x.pem" % id(self))
        self.ca.cert_pem.write_to_path(self.ca_path)
        self.chain_path = None
        if send_ca:
            self.chain_path = os.path.join(directory, "chain-%x.pem" % id(self))
            with open(self.chain_path, "wb") as f:
                f.write(self.cert.private_key_pem.bytes())
                for pem in self.cert.cert_chain_pems:
                    f.write(pem.bytes())
                f.write(self.ca.cert_pem.bytes())

    def server_context(self, sni_log=None, maximum_version=None, ask_client_cert=False):
        """ask_client_cert: the server asks for a client certificate (one
        from this CA) but goes on without one."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if ask_client_cert:
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(cadata=self.ca.cert_pem.bytes().decode())
        if self.chain_path:
            ctx.load_cert_chain(self.chain_path)
        else:
            self.cert.configure_cert(ctx)
        if maximum_version is not None:
            ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            ctx.maximum_version = maximum_version
        if sni_log is not None:
            ctx.sni_callback = lambda sock, name, context: sni_log.append(name)
        return ctx

    def client_env(self):
        """Environment for the tool: trust this CA only. The Windows build
        trusts its Root store alone, where the CA goes instead (beside the
        prefix's own roots)."""
        if WINDOWS:
            trust_on_windows(self.ca_path)
        return {"SSL_CERT_FILE": self.ca_path, "SSL_CERT_DIR": ""}


class ScriptedSmtpServer:
    """replies: verb -> reply text (str, sent as UTF-8, or bytes), a list of them (used in order, the last
    one repeating), DROP, HANG or a callable(line) returning one of those.
    Verbs are the command's first word in upper case; "AUTH+" answers the
    lines that follow a 334 challenge and "." the end of data. Multi-line
    replies are written in full with "\\n" between lines ("250-a\\n250 b").
    delays: verb (or "greeting") -> seconds to wait before answering."""

    def __init__(self, *, tls=None, implicit_tls=False, starttls=None, unix_path=None,
                 host="127.0.0.1", greeting="220 mock.test ESMTP ready",
                 extensions=("8BITMIME", "SMTPUTF8", "AUTH LOGIN XOAUTH2"),
                 replies=None, delays=None, tls_maximum_version=None,
                 tls_ask_client_cert=False):
        self.tls = tls
        self.implicit_tls = implicit_tls
        self.starttls = (tls is not None and not implicit_tls) if starttls is None else starttls
        self.unix_path = unix_path
        self.host = host
        self.greeting = greeting
        self.extensions = list(extensions)
        self.replies = dict(replies or {})
        self.delays = dict(delays or {})
        self.tls_maximum_version = tls_maximum_version
        self.tls_ask_client_cert = tls_ask_client_cert
        self.client_certs = []  # the client's certificate in each handshake (None: none)
        self.tls_versions = []  # the protocol of each handshake ("TLSv1.2", ...)
        self.sni = []          # server names sent in each TLS handshake (None: none)
        self.commands = []     # every line the client sent, as text
        self.raw_lines = []    # the same lines as bytes
        self.transcript = []   # ("C", line), ("S", reply), ("TLS", ""), ("TLS-FAILED", why),
                               # ("DATA", bytes)
        self.messages = []     # DATA content as received, up to and with ".\r\n"
        self.partial_data = b""  # DATA content of a transfer that never ended
        self.errors = []       # server-side failures (TLS handshakes and the like)
        self.connections = 0
        self.closed = threading.Event()
        self._used = {}
        self._stop = threading.Event()
        self._listener = None
        self._thread = None
        self._login_step = 0

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self):
        if self.unix_path:
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(self.unix_path)
        else:
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            self._listener = socket.socket(family, socket.SOCK_STREAM)
            self._listener.bind((self.host, 0))
        self._listener.listen(4)
        self._port = None if self.unix_path else self._listener.getsockname()[1]
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()
        return False

    @property
    def port(self):
        return self._port

    @property
    def data(self):
        return self.messages[0] if self.messages else None

    def wait_closed(self, timeout=10):
        return self.closed.wait(timeout)

    # -- serving -----------------------------------------------------------

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            try:
                self._session(conn)
            except Exception as exc:  # the tool's side decides; keep the reason
                self.errors.append(repr(exc))
            finally:
                # After a handshake the TLS socket owns the descriptor.
                for sock in (getattr(self, "_sock", None), conn):
                    try:
                        if sock is not None:
                            sock.close()
                    except OSError:
                        pass
                self.closed.set()

    def _sleep(self, seconds):
        self._stop.wait(seconds)

    def _session(self, conn):
        conn.settimeout(IO_TIMEOUT)
        self._sock = conn
        self._buffer = b""
        self._encrypted = False
        if self.implicit_tls:
            if not self._start_tls():
                return
        self._sleep(self.delays.get("greeting", 0))
        if self.greeting == HANG:
            self._hang()
            return
        if self.greeting == DROP:
            return
        self._send(self.greeting)
        auth_pending = False
        while not self._stop.is_set():
            raw = self._readline()
            if raw is None:
                return
            line = raw.decode("latin-1")
            self.raw_lines.append(raw)
            self.commands.append(line)
            self.transcript.append(("C", line))
            verb = "AUTH+" if auth_pending else (line.split(" ", 1)[0].upper() if line else "")
            reply = self._reply_for(verb, line)
            self._sleep(self.delays.get(verb, 0))
            if reply == DROP:
                return
            if reply == HANG:
                self._hang()
                return
            self._send(reply)
            code = reply[:3].decode("latin-1") if isinstance(reply, bytes) else reply[:3]
            if verb == "STARTTLS" and code == "220":
                if not self._start_tls():
                    return
            auth_pending = verb in ("AUTH", "AUTH+") and code == "334"
            if verb == "DATA" and code == "354":
                if not self._receive_data():
                    return
            if verb == "QUIT" and code == "221":
                return

    def _reply_for(self, verb, line):
        scripted = self.replies.get(verb)
        if scripted is not None:
            if callable(scripted):
                return scripted(line)
            if isinstance(scripted, (list, tuple)):
                used = self._used.get(verb, 0)
                self._used[verb] = used + 1
                return scripted[min(used, len(scripted) - 1)]
            return scripted
        if verb == "EHLO":
            lines = ["mock.test greets you"]
            if self.starttls and not self._encrypted:
                lines.append("STARTTLS")
            lines += self.extensions
            return "\n".join(("250 " if i == len(lines) - 1 else "250-") + text
                             for i, text in enumerate(lines))
        if verb == "AUTH":
            self._login_step = 0
            parts = line.split(" ")
            if len(parts) > 1 and parts[1].upper() == "LOGIN":
                return "334 VXNlcm5hbWU6"
            if len(parts) > 2 and parts[1].upper() == "XOAUTH2":
                return "235 2.7.0 authentication successful"
            return "504 5.5.4 unrecognized authentication type"
        if verb == "AUTH+":
            self._login_step += 1
            return "334 UGFzc3dvcmQ6" if self._login_step == 1 else \
                "235 2.7.0 authentication successful"
        if verb == "STARTTLS" and not self.starttls:
            return "502 5.5.1 command not implemented"
        return DEFAULT_REPLIES.get(verb, "500 5.5.2 command not recognized")

    def _start_tls(self):
        try:
            ctx = self.tls.server_context(self.sni, self.tls_maximum_version,
                                          self.tls_ask_client_cert)
            self._sock = ctx.wrap_socket(self._sock, server_side=True)
            self._sock.settimeout(IO_TIMEOUT)
            self.client_certs.append(self._sock.getpeercert(binary_form=True))
            self.tls_versions.append(self._sock.version())
        except (ssl.SSLError, OSError) as exc:
            self.errors.append("tls: %s" % exc)
            self.transcript.append(("TLS-FAILED", str(exc)))
            return False
        self._encrypted = True
        self._buffer = b""
        self.transcript.append(("TLS", ""))
        return True

    def _send(self, reply):
        # Scripts write multi-line replies in full ("250-a\n250 b"); a reply
        # given as bytes goes out as those bytes, UTF-8 or not.
        self.transcript.append(("S", reply))
        if isinstance(reply, bytes):
            self._sock.sendall(b"".join(line + b"\r\n" for line in reply.split(b"\n")))
            return
        wire = "".join(line + "\r\n" for line in reply.split("\n"))
        self._sock.sendall(wire.encode("utf-8"))

    def _recv(self):
        try:
            chunk = self._sock.recv(65536)
        except (socket.timeout, ConnectionResetError, ssl.SSLError, OSError):
            return b""
        return chunk

    def _readline(self):
        while b"\n" not in self._buffer:
            if self._stop.is_set():
                return None
            chunk = self._recv()
            if not chunk:
                return None
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\n", 1)
        return raw[:-1] if raw.endswith(b"\r") else raw

    def _receive_data(self):
        data = self._buffer
        self._buffer = b""
        while True:
            if data.startswith(b".\r\n"):
                end = 3
                break
            pos = data.find(b"\r\n.\r\n")
            if pos >= 0:
                end = pos + 5
                break
            chunk = self._recv()
            if not chunk:
                self.partial_data = data
                return False
            data += chunk
        self.messages.append(data[:end])
        self.transcript.append(("DATA", data[:end]))
        self._buffer = data[end:]
        reply = self._reply_for(".", ".")
        self._sleep(self.delays.get(".", 0))
        if reply in (DROP, HANG):
            if reply == HANG:
                self._hang()
            return False
        self._send(reply)
        return True

    def _hang(self):
        # Read and drop until the client hangs up (or the test ends).
        while not self._stop.is_set():
            try:
                if not self._sock.recv(65536):
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return


# -- request documents and results ---------------------------------------

def smtp_request(port, server="127.0.0.1", **fields):
    """A password-mode request for a server on loopback; `fields` override."""
    doc = {
        "server": server,
        "port": port,
        "oauth": False,
        "ssl": False,
        "login": False,
        "user": "ana@example.com",
        "pass": "app-password",
        "oauthuuid": "",
        "from": "Ana Torres <ana@example.com>",
        "to": "bob@example.net",
        "cc": "",
        "bcc": "",
        "subject": "Informe",
        "body": "Hola,\nel informe.\n",
        "files": [],
    }
    doc.update(fields)
    return doc


def token_request(port, token, server="127.0.0.1", **fields):
    """Token mode without the token service: oauth false, oauthuuid set and
    the document's own AccessToken."""
    doc = smtp_request(port, server=server, oauthuuid="3f1c-uuid", **fields)
    doc["AccessToken"] = token
    return doc


def log_message(result):
    """The message of the run log's single line (date and time removed)."""
    text = (result.log or b"").decode("utf-8")
    m = re.match(LOG_LINE_RE + r"(.*)\n\Z", text, re.S)
    assert m, "run log is not one line: %r" % text
    return m.group(1)


def skip_where_wine_lacks_af_unix(result, path):
    """Wine has no AF_UNIX sockets (Windows has had them since 10 1803): its
    socket() fails with WSAEAFNOSUPPORT. Skips on exactly that failure of
    the dial to `path`; any other outcome is left to the test to judge."""
    if not WINDOWS:
        return
    wine_failure = ("EnviarCorreo() Error: error al enviar el correo: dial failed: dial unix "
                    "%s: socket: %s" % (path, system_text(10047)))
    if result.returncode == 2 and log_message(result) == wine_failure:
        pytest.skip("AF_UNIX on Windows: Wine fails the socket with WSAEAFNOSUPPORT (10047)")


def message_id(data):
    m = re.search(rb"\r\nMessage-ID: (<[^>\r\n]+>)\r\n", data or b"")
    return m.group(1).decode() if m else None


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


# -- fixtures (a test module imports the ones it uses) --------------------

@pytest.fixture(scope="session")
def tls_files():
    with tempfile.TemporaryDirectory(prefix="qr-tls-") as d:
        yield TlsFiles(d)


@pytest.fixture
def unix_dir():
    # sun_path holds ~108 bytes: pytest's tmp_path can be longer.
    with tempfile.TemporaryDirectory(prefix="qr-", dir="/tmp") as d:
        yield d
