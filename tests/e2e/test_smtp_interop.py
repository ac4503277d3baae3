"""Interoperability with a real SMTP server implementation: aiosmtpd on
loopback, requiring STARTTLS and AUTH LOGIN. What it receives parses back,
with Python's email package, to the request's content."""
import email
import email.policy
import socket

import pytest

from conftest import encode_request, native_path
from smtp_server import smtp_request
from smtp_server import tls_files  # noqa: F401  (fixture)

aiosmtpd_controller = pytest.importorskip("aiosmtpd.controller")
aiosmtpd_smtp = pytest.importorskip("aiosmtpd.smtp")


class Recorder:
    def __init__(self):
        self.envelopes = []
        self.logins = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 2.0.0 OK"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        self.logins.append((mechanism, auth_data.login, auth_data.password))
        ok = auth_data.login == b"ana@example.com" and auth_data.password == b"app-password"
        return aiosmtpd_smtp.AuthResult(success=ok)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def aiosmtpd_server(tls_files):
    recorder = Recorder()
    controller = aiosmtpd_controller.Controller(
        recorder, hostname="127.0.0.1", port=_free_port(),
        tls_context=tls_files.server_context(), require_starttls=True,
        auth_required=True, auth_require_tls=True, authenticator=recorder.authenticate,
        ready_timeout=10)
    controller.start()
    try:
        yield controller, recorder
    finally:
        controller.stop()


def test_message_received_by_aiosmtpd_parses_back(run_tool, workdir, tls_files,
                                                  aiosmtpd_server):
    controller, recorder = aiosmtpd_server
    attachment = workdir / "informe final.pdf"
    content = bytes(range(256)) * 40 + b"\r\n.\r\nend"
    attachment.write_bytes(content)
    body = "Hola Bob,\n.una línea con punto\n..y otra\nAdiós\n"
    doc = smtp_request(controller.port, server="localhost", login=True,
                       cc="Carla Ruiz <carla@example.org>, dan@example.org",
                       bcc="eve@example.com", subject="Informe de señales ✓", body=body,
                       files=[native_path(attachment), native_path(workdir / "missing.txt")])
    r = run_tool(encode_request(doc), env=tls_files.client_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.log == b""

    assert recorder.logins == [("LOGIN", b"ana@example.com", b"app-password")]
    (envelope,) = recorder.envelopes
    assert envelope.mail_from == "ana@example.com"
    assert envelope.rcpt_tos == ["bob@example.net", "carla@example.org", "dan@example.org",
                                 "eve@example.com"]
    assert "BODY=8BITMIME" in envelope.mail_options

    msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    assert msg["Subject"] == "Informe de señales ✓"
    assert msg["From"].addresses[0].display_name == "Ana Torres"
    assert msg["From"].addresses[0].addr_spec == "ana@example.com"
    assert [a.addr_spec for a in msg["To"].addresses] == ["bob@example.net"]
    assert [(a.display_name, a.addr_spec) for a in msg["Cc"].addresses] == [
        ("Carla Ruiz", "carla@example.org"), ("", "dan@example.org")]
    assert msg["Bcc"] is None
    assert msg.get_content_type() == "multipart/mixed"
    text, pdf = list(msg.iter_parts())
    assert text.get_content().replace("\r\n", "\n") == body
    assert pdf.get_filename() == "informe final.pdf"
    assert pdf.get_content_type() == "application/pdf"
    assert pdf.get_content() == content


class OptionRecorder(Recorder):
    """Records the options of each RCPT TO as well."""

    def __init__(self):
        super().__init__()
        self.rcpt_options = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        self.rcpt_options.append(rcpt_options)
        return "250 2.1.5 OK"


def test_quoted_local_parts_read_by_aiosmtpd(run_tool, tls_files):
    # What a real server parses from the paths: the quoted addresses whole,
    # and none of the parameters written inside the quotes.
    recorder = OptionRecorder()
    controller = aiosmtpd_controller.Controller(
        recorder, hostname="127.0.0.1", port=_free_port(),
        tls_context=tls_files.server_context(), ready_timeout=10)
    controller.start()
    try:
        doc = smtp_request(controller.port, server="localhost",
                           **{"from": '"x@evil.test> RET=FULL ENVID=z"@victim.test',
                              "to": '"a@evil.test> ORCPT=rfc822;b"@victim.test',
                              "cc": '"ana maria"@x.test'})
        r = run_tool(encode_request(doc), env=tls_files.client_env())
    finally:
        controller.stop()
    assert r.returncode == 0, r.stderr
    (envelope,) = recorder.envelopes
    assert envelope.mail_from == '"x@evil.test> RET=FULL ENVID=z"@victim.test'
    assert [o for o in envelope.mail_options if "RET" in o or "ENVID" in o] == []
    assert envelope.rcpt_tos == ['"a@evil.test> ORCPT=rfc822;b"@victim.test',
                                 '"ana maria"@x.test']
    assert recorder.rcpt_options == [[], []]
