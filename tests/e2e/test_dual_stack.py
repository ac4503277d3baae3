"""A server name with an IPv6 and an IPv4 address, the IPv6 one silent (a
route that drops every SYN), as a dual-stack client must survive it: the
run gets its own /etc/hosts in a user and mount namespace, ::1 has a
listener whose accept queue is full (the kernel drops further SYNs), and
the SMTP server listens on 127.0.0.1 at the same port.

The Windows build runs under Wine in the same namespace; Wine's resolver is
the host's getaddrinfo, which reads the namespace's /etc/hosts."""
import errno
import socket
import time

import pytest

from conftest import binary_path, encode_request
from dual_stack import SilentListener, launcher_with_hosts, namespace_or_skip
from smtp_server import ScriptedSmtpServer, log_message, smtp_request

PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
DUAL = "dual.quillrelay.test"
SILENT_ONLY = "silent.quillrelay.test"
SENT = b"Correo enviado exitosamente!\n"


def server_beside_ipv6(silent):
    """A scripted SMTP server on 127.0.0.1:P and, at [::1]:P, a silent
    listener (silent=True) or nothing at all. Returns (server, listener)."""
    for _ in range(20):
        srv = ScriptedSmtpServer().__enter__()
        port = srv.port
        if not silent:
            # Refused: make sure nothing listens on [::1]:port.
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                if s.connect_ex(("::1", port)) == errno.ECONNREFUSED:
                    return srv, None
        else:
            try:
                listener = SilentListener(port)
            except OSError:
                listener = None
            if listener is not None:
                if listener.fill():
                    return srv, listener
                listener.close()
                srv.__exit__(None, None, None)
                pytest.skip("a full accept queue on ::1 still answers SYNs here: no silent "
                            "address to test with")
        srv.__exit__(None, None, None)
    pytest.fail("no port free on both 127.0.0.1 and ::1")


def run_in_namespace(run_tool, tmp_path, doc, timeout):
    launcher = launcher_with_hosts(tmp_path, {DUAL: ["::1", "127.0.0.1"],
                                              SILENT_ONLY: ["::1"]})
    start = time.monotonic()
    r = run_tool(encode_request(doc), binary=launcher,
                 env={"QUILLRELAY_REAL_BIN": str(binary_path())}, timeout=timeout)
    return r, time.monotonic() - start


@pytest.mark.parametrize("ipv6", ["silent", "refusing"])
def test_ipv4_delivers_when_ipv6_does_not_answer(run_tool, tmp_path, ipv6):
    namespace_or_skip()
    srv, listener = server_beside_ipv6(silent=ipv6 == "silent")
    try:
        r, elapsed = run_in_namespace(run_tool, tmp_path, smtp_request(srv.port, server=DUAL),
                                      timeout=40)
    finally:
        srv.__exit__(None, None, None)
        if listener:
            listener.close()
    assert r.returncode == 0, (r.stderr, r.log)
    assert r.stdout == SENT
    assert r.log == b""
    assert srv.commands[-1] == "QUIT", srv.commands
    assert len(srv.messages) == 1
    # Not the 15 seconds a silent address used to take alone.
    assert elapsed < 10, elapsed


def test_only_address_silent_fails_at_the_limit_with_its_text(run_tool, tmp_path):
    namespace_or_skip()
    srv, listener = server_beside_ipv6(silent=True)
    try:
        r, elapsed = run_in_namespace(run_tool, tmp_path,
                                      smtp_request(srv.port, server=SILENT_ONLY), timeout=40)
    finally:
        srv.__exit__(None, None, None)
        listener.close()
    assert r.returncode == 2
    assert r.stdout == b""
    assert log_message(r) == PREFIX + "dial failed: dial tcp [::1]:%d: i/o timeout" % srv.port
    assert 14.5 <= elapsed < 25, elapsed
    assert srv.connections == 0
