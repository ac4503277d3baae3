"""The SMTP session end to end: the real binary against the scripted server,
checking what reaches the wire, the exit status, stdout and the run log."""
import email
import email.policy
import re
import socket

import pytest

from conftest import WINDOWS, encode_request, native_path, with_system_texts
from smtp_server import (DROP, ScriptedSmtpServer, b64, log_message,
                         message_id, skip_where_wine_lacks_af_unix, smtp_request,
                         token_request)
from smtp_server import tls_files, unix_dir  # noqa: F401  (fixtures)

HOST = socket.gethostname().split(".")[0]
EHLO = "EHLO " + HOST
MAIL = "MAIL FROM:<ana@example.com> BODY=8BITMIME SMTPUTF8"
RCPT = "RCPT TO:<bob@example.net>"
PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
XOAUTH2_LINE = "AUTH XOAUTH2 " + b64("user=ana@example.com\x01auth=Bearer tok-123\x01\x01")


def test_successful_session_command_sequence(run_tool):
    doc = smtp_request(0, cc="Carla <carla@example.org>, dan@example.org",
                       bcc="eve@example.com", body="uno\ndos\n")
    with ScriptedSmtpServer() as srv:
        doc["port"] = srv.port
        r = run_tool(encode_request(doc))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.stderr == b""
    assert r.log == b""
    assert srv.commands == [
        EHLO, "NOOP", MAIL, RCPT, "RCPT TO:<carla@example.org>", "RCPT TO:<dan@example.org>",
        "RCPT TO:<eve@example.com>", "DATA", "NOOP", "RSET", "QUIT"]
    data = srv.data
    assert data.endswith(b"\r\n.\r\n")
    assert b"\n" not in data.replace(b"\r\n", b"")  # CR LF line ends only
    assert b"eve@example.com" not in data  # Bcc stays in the envelope
    msg = email.message_from_bytes(data[:-3], policy=email.policy.default)
    assert msg["Subject"] == "Informe"
    assert msg["To"] == "bob@example.net"
    assert msg.get_content().replace("\r\n", "\n") == "uno\ndos\n"


def test_dot_stuffing_on_the_wire(run_tool):
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, body="line\n.\n..two\n.end")))
    assert r.returncode == 0, r.stderr
    assert srv.data.endswith(b"\r\n\r\nline\r\n..\r\n...two\r\n..end\r\n.\r\n")
    unstuffed = srv.data[:-3].replace(b"\r\n..", b"\r\n.")
    body = email.message_from_bytes(unstuffed, policy=email.policy.default).get_content()
    # The transparency rule completed the last line.
    assert body.replace("\r\n", "\n") == "line\n.\n..two\n.end\n"


def test_xoauth2_initial_response_on_the_wire(run_tool, tls_files):
    with ScriptedSmtpServer(tls=tls_files) as srv:
        r = run_tool(encode_request(token_request(srv.port, "tok-123", server="localhost")),
                     env=tls_files.client_env())
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert srv.commands == [EHLO, "STARTTLS", EHLO, XOAUTH2_LINE, "NOOP", MAIL, RCPT, "DATA",
                            "NOOP", "RSET", "QUIT"]
    assert srv.raw_lines[3] == (
        b"AUTH XOAUTH2 dXNlcj1hbmFAZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTEyMwEB")
    # The handshake came right after the 220 to STARTTLS, before the token.
    i = srv.transcript.index(("C", "STARTTLS"))
    assert srv.transcript[i + 1][1].startswith("220")
    assert srv.transcript[i + 2:i + 4] == [("TLS", ""), ("C", EHLO)]


def test_login_exchange_on_the_wire(run_tool):
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="localhost", login=True)))
    assert r.returncode == 0, r.stderr
    assert srv.commands[:4] == [EHLO, "AUTH LOGIN", b64("ana@example.com"), b64("app-password")]
    assert srv.commands[4:] == ["NOOP", MAIL, RCPT, "DATA", "NOOP", "RSET", "QUIT"]


def test_password_mode_without_login_never_authenticates(run_tool):
    with ScriptedSmtpServer() as srv:  # offers AUTH LOGIN XOAUTH2
        r = run_tool(encode_request(smtp_request(srv.port)))
    assert r.returncode == 0
    assert not any(c.startswith("AUTH") for c in srv.commands)


@pytest.mark.parametrize("recipient_replies, message, rcpts", [
    (["250 2.1.5 ok", "550 5.1.1 <carla@example.org>: user unknown", "250 2.1.5 ok"],
     "send failed: sending SMTP RCPT TO command: 550 5.1.1 <carla@example.org>: user unknown, "
     "affected recipient(s): carla@example.org", 3),
    (["550 5.1.1 no such user", "250 2.1.5 ok", "452 4.2.2 mailbox full"],
     "send failed: sending SMTP RCPT TO command: 550 5.1.1 no such user, 452 4.2.2 mailbox "
     "full, affected recipient(s): bob@example.net, eve@example.com", 3),
], ids=["one-of-three", "two-of-three"])
def test_refused_recipients(run_tool, recipient_replies, message, rcpts):
    with ScriptedSmtpServer(replies={"RCPT": recipient_replies}) as srv:
        r = run_tool(encode_request(smtp_request(
            srv.port, cc="carla@example.org", bcc="eve@example.com")))
    assert r.returncode == 2
    assert r.stdout == b""
    assert log_message(r) == PREFIX + message
    assert srv.commands == [EHLO, "NOOP", MAIL, RCPT, "RCPT TO:<carla@example.org>",
                            "RCPT TO:<eve@example.com>", "RSET", "QUIT"]
    assert srv.messages == []


def test_quit_not_answered_with_221(run_tool):
    with ScriptedSmtpServer(replies={"QUIT": "250 2.0.0 not quite"}) as srv:
        r = run_tool(encode_request(smtp_request(srv.port)))
    assert r.returncode == 2
    assert r.stdout == b""
    assert log_message(r) == PREFIX + (
        "failed to close connection: failed to close SMTP client: 250 2.0.0 not quite")
    assert len(srv.messages) == 1  # the server had taken the message


@pytest.mark.parametrize("mode, message, commands", [
    ("password", None,
     [EHLO, "HELO " + HOST, "NOOP", "MAIL FROM:<ana@example.com>", RCPT, "DATA", "NOOP",
      "RSET", "QUIT"]),
    ("login", "dial failed: server does not support SMTP AUTH", [EHLO, "HELO " + HOST]),
    ("token", 'dial failed: STARTTLS mode set to: "TLSMandatory", but target host does not '
              "support STARTTLS", [EHLO, "HELO " + HOST]),
])
def test_ehlo_refused_helo_accepted(run_tool, tls_files, mode, message, commands):
    with ScriptedSmtpServer(tls=tls_files, replies={"EHLO": "502 5.5.1 EHLO not supported"}) \
            as srv:
        if mode == "token":
            doc = token_request(srv.port, "tok-123", server="localhost")
        else:
            doc = smtp_request(srv.port, server="localhost", login=mode == "login")
        r = run_tool(encode_request(doc), env=tls_files.client_env())
    assert srv.commands == commands
    if message is None:
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"Correo enviado exitosamente!\n"
    else:
        assert r.returncode == 2
        assert log_message(r) == PREFIX + message


ROUND = [EHLO, "NOOP", MAIL, RCPT, "DATA"]

# (id, mode, server settings, expected message after the prefix, commands)
FAILURES = [
    ("greeting-refused", "password", {"greeting": "554 5.3.2 mock.test no service"},
     "dial failed: 554 5.3.2 mock.test no service", []),
    ("greeting-dropped", "password", {"greeting": DROP},
     "dial failed: connection closed by server", []),
    ("greeting-malformed", "password", {"greeting": "hello there"},
     'dial failed: invalid response code: "hello there"', []),
    ("greeting-multiline", "password", {"greeting": "421-4.3.2 busy\n421 4.3.2 try later"},
     "dial failed: 421 4.3.2 busy\n4.3.2 try later", []),
    ("ehlo-and-helo-refused", "password",
     {"replies": {"EHLO": "502 5.5.1 no", "HELO": "501 5.5.4 syntax error"}},
     "dial failed: 501 5.5.4 syntax error", [EHLO, "HELO " + HOST]),
    ("token-without-starttls", "token", {},
     'dial failed: STARTTLS mode set to: "TLSMandatory", but target host does not support '
     "STARTTLS", [EHLO]),
    ("starttls-refused", "password",
     {"tls": True, "replies": {"STARTTLS": "454 4.7.0 TLS not available"}},
     "dial failed: 454 4.7.0 TLS not available", [EHLO, "STARTTLS"]),
    ("ehlo-after-starttls-refused", "password",
     {"tls": True, "replies": {"EHLO": ["250-mock.test\n250 STARTTLS", "554 5.7.0 go away"]}},
     "dial failed: 554 5.7.0 go away", [EHLO, "STARTTLS", EHLO]),
    ("auth-not-offered", "login", {"extensions": ["8BITMIME"]},
     "dial failed: server does not support SMTP AUTH", [EHLO]),
    ("login-not-offered", "login", {"extensions": ["AUTH PLAIN CRAM-MD5"]},
     "dial failed: server does not support SMTP AUTH type: LOGIN", [EHLO]),
    ("xoauth2-not-offered", "token", {"tls": True, "extensions": ["AUTH PLAIN LOGIN"]},
     "dial failed: server does not support SMTP AUTH type: XOAUTH2", [EHLO, "STARTTLS", EHLO]),
    ("login-refused", "login",
     {"replies": {"AUTH+": ["334 UGFzc3dvcmQ6", "535 5.7.8 credentials invalid"]}},
     "dial failed: SMTP AUTH failed: 535 5.7.8 credentials invalid",
     [EHLO, "AUTH LOGIN", b64("ana@example.com"), b64("app-password"), "*", "QUIT"]),
    ("login-refused-at-once", "login", {"replies": {"AUTH": "504 5.5.4 not now"}},
     "dial failed: SMTP AUTH failed: 504 5.5.4 not now", [EHLO, "AUTH LOGIN", "*", "QUIT"]),
    ("login-third-challenge", "login",
     {"replies": {"AUTH+": ["334 UGFzc3dvcmQ6", "334 " + b64("Otra vez:")]}},
     "dial failed: SMTP AUTH failed: unexpected server response: Otra vez:",
     [EHLO, "AUTH LOGIN", b64("ana@example.com"), b64("app-password"), "*", "QUIT"]),
    ("login-challenge-not-base64", "login", {"replies": {"AUTH": "334 not base64!"}},
     "dial failed: SMTP AUTH failed: illegal base64 data at input byte 3",
     [EHLO, "AUTH LOGIN", "*", "QUIT"]),
    ("xoauth2-challenge", "token",
     {"tls": True, "replies": {"AUTH": "334 " + b64('{"status":"401","schemes":"bearer"}'),
                               "AUTH+": "535 5.7.8 token not accepted"}},
     "dial failed: SMTP AUTH failed: 535 5.7.8 token not accepted",
     [EHLO, "STARTTLS", EHLO, XOAUTH2_LINE, "", "QUIT"]),
    ("xoauth2-refused", "token", {"tls": True, "replies": {"AUTH": "535 5.7.8 bad token"}},
     "dial failed: SMTP AUTH failed: 535 5.7.8 bad token",
     [EHLO, "STARTTLS", EHLO, XOAUTH2_LINE, "QUIT"]),
    ("noop-refused", "password", {"replies": {"NOOP": "421 4.3.2 shutting down"}},
     "send failed: checking SMTP connection: not connected to SMTP server",
     [EHLO, "NOOP", "QUIT"]),
    ("mail-refused", "password", {"replies": {"MAIL": "550 5.7.1 sender rejected"}},
     "send failed: sending SMTP MAIL FROM command: 550 5.7.1 sender rejected",
     [EHLO, "NOOP", MAIL, "RSET", "QUIT"]),
    ("mail-and-rset-refused", "password",
     {"replies": {"MAIL": "550-5.7.1 sender\n550 5.7.1 rejected", "RSET": "421 4.7.0 closing"}},
     "send failed: sending SMTP MAIL FROM command: 550 5.7.1 sender\n5.7.1 rejected, "
     "421 4.7.0 closing", [EHLO, "NOOP", MAIL, "RSET", "QUIT"]),
    ("data-refused", "password", {"replies": {"DATA": "554 5.5.1 no valid recipients"}},
     "send failed: sending SMTP DATA command: 554 5.5.1 no valid recipients", ROUND + ["QUIT"]),
    ("end-of-data-refused", "password", {"replies": {".": "554 5.7.1 looks like spam"}},
     "send failed: closing SMTP DATA writer: 554 5.7.1 looks like spam, affected message ID: "
     "{msgid}", ROUND + ["QUIT"]),
    ("end-of-data-dropped", "password", {"replies": {".": DROP}},
     "send failed: closing SMTP DATA writer: connection closed by server, affected message "
     "ID: {msgid}", ROUND),
    ("noop-after-message-refused", "password",
     {"replies": {"NOOP": ["250 2.0.0 ok", "421 4.4.2 idle too long"]}},
     "send failed: sending SMTP RESET command: not connected to SMTP server, affected message "
     "ID: {msgid}", ROUND + ["NOOP", "QUIT"]),
    ("rset-after-message-refused", "password",
     {"replies": {"RSET": "502 5.5.1 RSET not implemented"}},
     "send failed: sending SMTP RESET command: failed to send RSET to SMTP client: 502 5.5.1 "
     "RSET not implemented, affected message ID: {msgid}", ROUND + ["NOOP", "RSET", "QUIT"]),
]


@pytest.mark.parametrize("mode, settings, message, commands",
                         [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failure_scenarios(run_tool, tls_files, mode, settings, message, commands):
    settings = dict(settings)
    if settings.pop("tls", False):
        settings["tls"] = tls_files
    with ScriptedSmtpServer(**settings) as srv:
        if mode == "token":
            doc = token_request(srv.port, "tok-123", server="localhost")
        else:
            doc = smtp_request(srv.port, server="localhost", login=mode == "login")
        r = run_tool(encode_request(doc), env=tls_files.client_env())
        srv.wait_closed()
    # Cases where the server takes STARTTLS and the session goes on inside
    # TLS: a build without a TLS client stops right after STARTTLS.
    handshake = "STARTTLS" in commands[:-1]
    assert r.returncode == 2
    assert r.stdout == b""
    msgid = message_id(srv.data or srv.partial_data)
    expected = PREFIX + message.replace("{msgid}", str(msgid))
    assert log_message(r) == expected
    assert r.stderr.decode().endswith(expected + "\n")
    assert srv.commands == commands


@pytest.mark.parametrize("ahead", ["long-body", "attachment"])
def test_content_failure_abandons_without_end_of_data(run_tool, workdir, ahead):
    # A directory passes the attachment check at composition but cannot be
    # read when the message is written. What goes ahead of it (a long body,
    # or an attachment) makes sure part of the message is already on the
    # wire when that happens.
    folder = workdir / "carpeta"
    folder.mkdir()
    files = [native_path(folder)]
    if ahead == "long-body":
        if WINDOWS:
            pytest.skip("Windows caps a command line at 32767 characters, below this body's "
                        "Base64 (the attachment case covers it)")
        body = "linea de relleno\n" * 4800  # under the 128 KiB argument limit
    else:
        body = "Hola\n"
        padding = workdir / "relleno.bin"
        padding.write_bytes(bytes(range(256)) * 400)  # 100 KiB, 133 KiB in Base64
        files.insert(0, native_path(padding))
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, body=body, files=files)))
        assert srv.wait_closed()
    assert r.returncode == 2
    assert r.stdout == b""
    msgid = message_id(srv.partial_data)
    assert msgid
    assert re.fullmatch(
        re.escape(PREFIX + "send failed: sending message content: ") + r".*bodyWriter function: .*is a directory" +
        re.escape(", affected message ID: " + msgid), log_message(r), re.S), log_message(r)
    assert len(srv.partial_data) >= 65536  # one full buffer went out
    assert srv.messages == []  # the end-of-data line never came
    assert srv.commands == ROUND  # and neither did QUIT


def test_unix_socket_delivery(run_tool, unix_dir):
    path = unix_dir + "/smtp.sock"
    with ScriptedSmtpServer(unix_path=path) as srv:
        r = run_tool(encode_request(smtp_request(587, server="unix://" + path)))
    skip_where_wine_lacks_af_unix(r, path)
    assert r.returncode == 0, r.stderr
    assert srv.commands == [EHLO, "NOOP", MAIL, RCPT, "DATA", "NOOP", "RSET", "QUIT"]


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# (id, server, port, message on Linux, message on Windows where it differs).
# Windows texts name the system's text by its code, {system:N}: Windows 10
# refuses a connect to a missing AF_UNIX path with WSAECONNREFUSED.
CONNECTION_FAILURES = [
    ("refused", "127.0.0.1", "closed",
     "error al enviar el correo: dial failed: dial tcp 127.0.0.1:{port}: connect: connection "
     "refused",
     "error al enviar el correo: dial failed: dial tcp 127.0.0.1:{port}: connect: "
     "{system:10061}"),
    ("ipv6-without-brackets", "::1", 25,
     "error al enviar el correo: dial failed: dial tcp: address ::1:25: too many colons in "
     "address", None),
    ("unix-path-missing", "unix:///nonexistent/qr-smtp.sock", 25,
     "error al enviar el correo: dial failed: dial unix /nonexistent/qr-smtp.sock: connect: no "
     "such file or directory",
     "error al enviar el correo: dial failed: dial unix /nonexistent/qr-smtp.sock: connect: "
     "{system:10061}"),
    ("port-too-large", "127.0.0.1", 65536,
     "error al crear cliente SMTP: failed to apply option: invalid port number", None),
    ("port-negative", "127.0.0.1", -1,
     "error al crear cliente SMTP: failed to apply option: invalid port number", None),
    ("unix-empty-path", "unix://", 25,
     "error al crear cliente SMTP: hostname for client cannot be empty", None),
]


@pytest.mark.parametrize("server, port, message, windows_message",
                         [c[1:] for c in CONNECTION_FAILURES],
                         ids=[c[0] for c in CONNECTION_FAILURES])
def test_connection_and_creation_failures(run_tool, server, port, message, windows_message):
    if port == "closed":
        port = _closed_port()
    r = run_tool(encode_request(smtp_request(port, server=server, ssl=True, login=True)))
    if server.startswith("unix:///"):
        skip_where_wine_lacks_af_unix(r, server[len("unix://"):])
    if WINDOWS and windows_message is not None:
        message = with_system_texts(windows_message)
    assert r.returncode == 2
    assert r.stdout == b""
    assert log_message(r) == "EnviarCorreo() Error: " + message.replace("{port}", str(port))


# A local part that is no Dot-string goes out quoted, so an address cannot
# end its path early or smuggle in a DSN parameter; the headers keep their
# form.
@pytest.mark.parametrize("fields, mail, rcpts, header", [
    ({"to": '"a@evil.test> ORCPT=rfc822;b"@victim.test'},
     MAIL, ['RCPT TO:<"a@evil.test> ORCPT=rfc822;b"@victim.test>'],
     ("To", b'To: <"a@evil.test> ORCPT=rfc822;b"@victim.test>\r\n')),
    ({"from": '"x@evil.test> RET=FULL ENVID=z"@victim.test'},
     'MAIL FROM:<"x@evil.test> RET=FULL ENVID=z"@victim.test> BODY=8BITMIME SMTPUTF8', [RCPT],
     ("From", b'From: <"x@evil.test> RET=FULL ENVID=z"@victim.test>\r\n')),
    ({"cc": '"ana maria"@x.test, Dan <first.last@x.test>'},
     MAIL, [RCPT, 'RCPT TO:<"ana maria"@x.test>', "RCPT TO:<first.last@x.test>"],
     ("Cc", b'Cc: <"ana maria"@x.test>, "Dan" <first.last@x.test>\r\n')),
    ({"bcc": r'"back\\slash \"q\""@x.test'},
     MAIL, [RCPT, r'RCPT TO:<"back\\slash \"q\""@x.test>'], None),
])
def test_envelope_paths_on_the_wire(run_tool, fields, mail, rcpts, header):
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, **fields)))
    assert r.returncode == 0, r.stderr
    assert srv.commands == [EHLO, "NOOP", mail] + rcpts + ["DATA", "NOOP", "RSET", "QUIT"]
    if header:
        name, line = header
        assert b"\r\n" + line in srv.data
    else:
        assert b"x.test" not in srv.data  # Bcc stays in the envelope


def test_mailbox_without_a_path_is_refused_before_connecting(run_tool):
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, cc='"a\tb"@x.test')))
    assert r.returncode == 2
    assert r.stdout == b""
    assert srv.commands == []
    assert log_message(r) == (
        'EnviarCorreo() Error: failed to parse mail address "\\"a\\tb\\"@x.test": smtp: '
        'control character in local part in envelope address "a\\tb@x.test"')
