#!/usr/bin/python3
"""Loopback servers for bench/startup.sh, bench/data_path.sh and
bench/wine_data_path.sh: three SMTP sinks (one in clear text, one offering
STARTTLS, one speaking TLS from the first byte), the token service behind
an HTTP CONNECT proxy (the end-to-end tests' own, tests/e2e/token_server.py),
a throwaway CA, and a copy of the system's hashed certificate directory with
that CA added.

Prints NAME=value lines for the shell, then "ready", and serves until its
standard input closes. The sinks take any AUTH and any message, and drop
the message data as it arrives, so that a 1 GiB attachment costs the server
no memory. The clear-text sink appends the length of each DATA phase, in
seconds, to DIR/data_phases."""
import argparse
import pathlib
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from token_server import ConnectProxy, Reply, TokenService, issue_cert, make_ca  # noqa: E402

TIMEOUT = 300  # a run under callgrind is slow; no wait is longer than this


class _SmtpSession(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def drain_data(self):
        # Up to and with CRLF.CRLF. The data is received into one buffer used
        # over and over, and only its last four bytes are carried over to
        # find the end: the sink must not be what a benchmark measures.
        pending = b"\r\n" + self.buf
        self.buf = b""
        end = pending.find(b"\r\n.\r\n")
        if end >= 0:
            self.buf = pending[end + 5:]
            return True
        keep = pending[-4:]
        window = bytearray(4 + (1 << 20))
        view = memoryview(window)
        while True:
            window[:len(keep)] = keep
            n = self.sock.recv_into(view[len(keep):])
            if not n:
                return False
            total = len(keep) + n
            end = window.find(b"\r\n.\r\n", 0, total)
            if end >= 0:
                self.buf = bytes(window[end + 5:total])
                return True
            keep = bytes(window[max(0, total - 4):total])

    def handle(self):
        tls = self.server.tls_context
        if self.server.implicit_tls:
            self.sock = tls.wrap_socket(self.sock, server_side=True)
            tls = None  # nothing more to offer
        self.send("220 bench.test ESMTP")
        while True:
            line = self.readline()
            if line is None:
                return
            verb = line.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                ext = ["8BITMIME", "AUTH LOGIN XOAUTH2"]
                if tls is not None and not isinstance(self.sock, ssl.SSLSocket):
                    ext.insert(0, "STARTTLS")
                lines = ["bench.test"] + ext
                for i, text in enumerate(lines):
                    self.send("250%s%s" % ("-" if i < len(lines) - 1 else " ", text))
            elif verb == "STARTTLS" and tls is not None:
                self.send("220 go ahead")
                self.sock = tls.wrap_socket(self.sock, server_side=True)
                self.buf = b""
            elif verb == "AUTH":
                if line.upper().startswith("AUTH LOGIN"):
                    for prompt in ("VXNlcm5hbWU6", "UGFzc3dvcmQ6"):
                        self.send("334 " + prompt)
                        if self.readline() is None:
                            return
                self.send("235 accepted")
            elif verb == "DATA":
                self.send("354 go ahead")
                started = time.perf_counter()
                if not self.drain_data():
                    return
                self.server.record_data_phase(time.perf_counter() - started)
                self.send("250 queued")
            elif verb == "QUIT":
                self.send("221 bye")
                return
            else:
                self.send("250 ok")


class SmtpSink(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tls_context=None, implicit_tls=False, data_phases=None):
        super().__init__(("127.0.0.1", 0), _SmtpSession)
        self.tls_context = tls_context
        self.implicit_tls = implicit_tls
        self.data_phases = data_phases
        self.record_lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def record_data_phase(self, seconds):
        """Appends the time from the 354 reply to the end of the data, a
        line per message, to the data_phases file: what a client's data
        path costs, without its start-up (Wine's, say)."""
        if self.data_phases is None:
            return
        with self.record_lock, open(self.data_phases, "a") as f:
            f.write("%.6f\n" % seconds)


def hashed_directory(ca_pem, target):
    """The system's certificate directory, symbolic links kept, plus the CA,
    re-hashed."""
    shutil.copytree("/etc/ssl/certs", target, symlinks=True)
    shutil.copy(ca_pem, target / "quillrelay-bench-ca.pem")
    rehash = shutil.which("openssl")
    cmd = [rehash, "rehash", str(target)] if rehash else ["c_rehash", str(target)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, type=pathlib.Path)
    args = parser.parse_args()

    ca = make_ca()
    ca_pem = args.dir / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_pem))
    certs = args.dir / "certs"
    hashed_directory(ca_pem, certs)

    smtp_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("localhost", "127.0.0.1").configure_cert(smtp_ctx)
    plain = SmtpSink(data_phases=args.dir / "data_phases")
    starttls = SmtpSink(smtp_ctx)
    implicit = SmtpSink(smtp_ctx, implicit_tls=True)

    service = TokenService(issue_cert(ca)).start()
    service.responder = lambda req, index: Reply(
        200, '{"token_type":"Bearer","access_token":"bench-token","expires_in":3599}')
    proxy = ConnectProxy({"token.quillrelay.test:443": ("127.0.0.1", service.port)}).start()

    print("PLAIN_PORT=%d" % plain.port)
    print("TLS_PORT=%d" % starttls.port)
    print("IMPLICIT_PORT=%d" % implicit.port)
    print("PROXY_URL=%s" % proxy.url)
    print("CA_FILE=%s" % ca_pem)
    print("CERT_DIR=%s" % certs)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
