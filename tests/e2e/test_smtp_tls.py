"""TLS on the SMTP connection: STARTTLS and implicit TLS against a throwaway
CA, certificate checks by name and by address, SNI, the protocol floor, and
never a fall-back to clear text."""
import datetime
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import WINDOWS, encode_request
from smtp_server import (ScriptedSmtpServer, TlsFiles, b64, log_message,
                         smtp_request, token_request)
from smtp_server import tls_files  # noqa: F401  (fixture)

HOST = socket.gethostname().split(".")[0]
EHLO = "EHLO " + HOST
PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
TAIL = ["NOOP", "MAIL FROM:<ana@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<bob@example.net>", "DATA", "NOOP", "RSET", "QUIT"]
LOGIN = ["AUTH LOGIN", b64("ana@example.com"), b64("app-password")]
# SSL_CERT_FILE and SSL_CERT_DIR steer OpenSSL's trust; the Schannel client
# trusts the Root store alone, so on Windows no other store can be chosen.
ROOT_STORE_ONLY = "the Windows build trusts its Root store alone: no SSL_CERT_FILE/SSL_CERT_DIR"


def _loopback_alias_available(address):
    try:
        with socket.socket() as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


def test_starttls_then_login(run_tool, tls_files):
    with ScriptedSmtpServer(tls=tls_files) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="localhost", login=True)),
                     env=tls_files.client_env())
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert srv.commands == [EHLO, "STARTTLS", EHLO] + LOGIN + TAIL
    assert srv.sni == ["localhost"]


def test_implicit_tls_to_an_ip_address(run_tool, tls_files):
    # The certificate names 127.0.0.1 as an IP address; no SNI for a literal.
    with ScriptedSmtpServer(tls=tls_files, implicit_tls=True) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, ssl=True, login=True)),
                     env=tls_files.client_env())
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert srv.commands == [EHLO] + LOGIN + TAIL
    assert srv.transcript[0] == ("TLS", "")
    assert srv.sni == [None]


@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit"])
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, None], ids=["tls1.2", "newest"])
def test_server_that_asks_for_an_optional_client_certificate(run_tool, tls_files, implicit,
                                                              version):
    # The CertificateRequest is answered with no certificate, and the
    # session goes on as with any other server.
    with ScriptedSmtpServer(tls=tls_files, implicit_tls=implicit, tls_maximum_version=version,
                            tls_ask_client_cert=True) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="localhost", ssl=implicit,
                                                 login=True)),
                     env=tls_files.client_env())
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert srv.client_certs == [None]
    if version is not None:
        assert srv.tls_versions == ["TLSv1.2"]
    assert srv.commands == ([EHLO] if implicit else [EHLO, "STARTTLS", EHLO]) + LOGIN + TAIL
    assert len(srv.messages) == 1


@pytest.mark.skipif(WINDOWS, reason=ROOT_STORE_ONLY)
def test_trust_from_a_certificate_directory(run_tool, tls_files, tmp_path):
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("openssl command not installed")
    subject_hash = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", tls_files.ca_path],
                                  capture_output=True, text=True, timeout=10,
                                  check=True).stdout.strip()
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(tls_files.ca_path, certs / (subject_hash + ".0"))
    with ScriptedSmtpServer(tls=tls_files) as srv:
        r = run_tool(encode_request(token_request(srv.port, "tok-123", server="localhost")),
                     env={"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(certs)})
    assert r.returncode == 0, (r.stderr, srv.errors)


def _other_ca_files(tmp_path, names):
    return TlsFiles(str(tmp_path), names=names)


@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit"])
@pytest.mark.parametrize("case", ["untrusted", "untrusted-ca-sent", "expired", "wrong-name",
                                  "wrong-address", "system-store"])
def test_certificate_failures_end_the_opening(run_tool, tls_files, tmp_path, case, implicit):
    server = "127.0.0.1" if case == "wrong-address" else "localhost"
    env = tls_files.client_env()
    if case == "untrusted":
        files = _other_ca_files(tmp_path, ("localhost", "127.0.0.1"))
        reason = "unable to get local issuer certificate"
    elif case == "untrusted-ca-sent":
        # The server's chain ends in a root the client does not trust.
        files = TlsFiles(str(tmp_path), names=("localhost",), send_ca=True)
        reason = "self-signed certificate in certificate chain"
    elif case == "expired":
        files = TlsFiles(str(tmp_path), names=("localhost",), ca=tls_files.ca,
                         not_after=datetime.datetime(2021, 1, 1))
        reason = "certificate has expired"
    elif case == "system-store":
        if WINDOWS:
            pytest.skip(ROOT_STORE_ONLY)
        files = tls_files
        env = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}
        reason = "unable to get local issuer certificate"
    else:
        files = TlsFiles(str(tmp_path), names=("mail.quillrelay.test",), ca=tls_files.ca)
        reason = "certificate is not valid for " + server
    with ScriptedSmtpServer(tls=files, implicit_tls=implicit) as srv:
        doc = smtp_request(srv.port, server=server, login=True, ssl=implicit)
        r = run_tool(encode_request(doc), env=env)
        srv.wait_closed()
    # Nothing after the failed handshake: no clear-text fall-back, no AUTH.
    commands = [] if implicit else [EHLO, "STARTTLS"]
    assert r.returncode == 2
    assert r.stdout == b""
    assert log_message(r) == PREFIX + "dial failed: tls: failed to verify certificate: " + reason
    assert srv.commands == commands


def test_implicit_tls_against_a_clear_text_server(run_tool):
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, ssl=True)), timeout=25)
    assert r.returncode == 2
    message = log_message(r)
    assert message.startswith(PREFIX + "dial failed: tls: handshake failed: "), message
    assert "MAIL" not in " ".join(srv.commands)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLSv1_1, on purpose
def test_protocol_below_tls_1_2_is_refused(run_tool, tls_files):
    with ScriptedSmtpServer(tls=tls_files, tls_maximum_version=ssl.TLSVersion.TLSv1_1) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="localhost", login=True)),
                     env=tls_files.client_env())
        srv.wait_closed()
    assert r.returncode == 2
    assert log_message(r).startswith(PREFIX + "dial failed: tls: handshake failed: ")
    assert srv.commands == [EHLO, "STARTTLS"]


@pytest.mark.skipif(not _loopback_alias_available("127.0.0.2"), reason="no 127.0.0.2")
def test_login_needs_encryption_away_from_localhost(run_tool, tmp_path, tls_files):
    # 127.0.0.2 is loopback to the kernel but not one of the names LOGIN
    # trusts in clear text.
    with ScriptedSmtpServer(host="127.0.0.2") as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="127.0.0.2", login=True)))
    assert r.returncode == 2
    assert log_message(r) == PREFIX + "dial failed: SMTP AUTH failed: unencrypted connection"
    assert srv.commands == [EHLO, "QUIT"]

    files = TlsFiles(str(tmp_path), names=("127.0.0.2",), ca=tls_files.ca)
    second = tmp_path / "second-run"  # a run log of its own
    second.mkdir()
    with ScriptedSmtpServer(host="127.0.0.2", tls=files) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="127.0.0.2", login=True)),
                     env=files.client_env(), cwd=second)
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert srv.commands == [EHLO, "STARTTLS", EHLO] + LOGIN + TAIL
