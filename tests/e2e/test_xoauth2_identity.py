"""The XOAUTH2 identity end to end. With "oauth": true the tool fetches the
token and authenticates as the sender: the address of `from`, not its
whole text (a display name in "user=" makes real servers refuse the
login). With a token in the document instead ("oauth": false), `user` is
the identity as written.

Token-service runs use test_token.py's set-up (token test copy, CONNECT
proxy, HTTPS service, throwaway CA); the scripted SMTP server takes
STARTTLS with a certificate from the same CA.
"""
import base64
import socket

import pytest

from conftest import encode_request
from smtp_server import ScriptedSmtpServer, TlsFiles
from smtp_server import tls_files  # noqa: F401  (fixture)
from smtp_server import token_request as document_token_request
from test_token import (TOKEN, ca, ca_file, proxy, run_token, script, service,  # noqa: F401
                        service_cert, token_body, token_request)
from token_server import Reply

EHLO = "EHLO " + socket.gethostname().split(".")[0]


def auth_payload(srv):
    """The decoded initial response of the one AUTH XOAUTH2 command."""
    [line] = [c for c in srv.commands if c.startswith("AUTH ")]
    mechanism, initial = line.split(" ")[1:]
    assert mechanism == "XOAUTH2"
    return base64.b64decode(initial)


def xoauth2(user, token):
    return b"user=" + user.encode() + b"\x01auth=Bearer " + token.encode() + b"\x01\x01"


# name -> (from, identity the server must see)
FETCHED_TOKEN_CASES = {
    "display name with accents": ("Jos\u00e9 P\u00e9rez <remitente@example.test>",
                                  "remitente@example.test"),
    "quoted display name": ('"P\u00e9rez, Jos\u00e9" <remitente@example.test>',
                            "remitente@example.test"),
    "bare address": ("remitente@example.test", "remitente@example.test"),
}


@pytest.mark.parametrize("name", list(FETCHED_TOKEN_CASES))
def test_fetched_token_authenticates_as_the_sender_address(run_token, service, ca, tmp_path,
                                                           name):
    sender, identity = FETCHED_TOKEN_CASES[name]
    service.responder = script(Reply(200, token_body()))
    with ScriptedSmtpServer(tls=TlsFiles(str(tmp_path), ca=ca)) as srv:
        r = run_token(token_request(port=srv.port, user="ignorado@example.test",
                                    **{"from": sender}))
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.stderr == b"" and r.log == b""
    assert srv.commands[:3] == [EHLO, "STARTTLS", EHLO]
    assert auth_payload(srv) == xoauth2(identity, TOKEN)
    # The same address as the envelope's sender.
    assert "MAIL FROM:<%s> BODY=8BITMIME SMTPUTF8" % identity in srv.commands


def test_document_token_authenticates_as_user_as_written(run_tool, tls_files):
    token = "doc-tok-71e2-SECRET"
    doc = document_token_request(0, token, user="cuenta@example.test",
                                 **{"from": "Jos\u00e9 P\u00e9rez <remitente@example.test>"})
    with ScriptedSmtpServer(tls=tls_files) as srv:
        doc["port"] = srv.port
        r = run_tool(encode_request(doc), env=tls_files.client_env())
    assert token.encode() not in r.stdout + r.stderr + (r.log or b"")
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert auth_payload(srv) == xoauth2("cuenta@example.test", token)
