"""gzip token replies end to end: the request asks for gzip, the tool reads
a gzip body itself and refuses one that is broken inside its compressed
stream even when the HTTP framing around it is whole (Content-Length right
for the bytes sent, or a proper last chunk). The run set-up is
test_token.py's: the token test copy, a loopback CONNECT proxy, an HTTPS
token service with a certificate from a throwaway CA.

A refused body ends the run at ObtenerAccessToken: its reason on standard
output and in the run log, and no SMTP connection at all. A readable one
is checked by delivering with its token over XOAUTH2.
"""
import base64
import gzip

import pytest

from smtp_server import ScriptedSmtpServer, TlsFiles
from test_token import (LIMIT, TOKEN, assert_failed, ca, ca_file, padded_body,  # noqa: F401
                        proxy, routes_to, run_token, script, service, service_cert, token_body,
                        token_request)
from token_server import ChunkedTokenService, Reply

GZIP = [("Content-Encoding", "gzip")]


def gz(data):
    return gzip.compress(data.encode() if isinstance(data, str) else data)


def flip(data, at):
    """`data` with one bit of the byte at `at` changed."""
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


def assert_asked_for_gzip(service):
    [req] = service.requests
    values = [value for name, value in req.headers if name.lower() == "accept-encoding"]
    assert values == ["gzip"], req.headers


TOKEN_GZ = gz(token_body())
HEADER_SIZE, TRAILER_SIZE = 10, 8  # of a gzip.compress member: no name, no extra
MIDDLE = HEADER_SIZE + (len(TOKEN_GZ) - HEADER_SIZE - TRAILER_SIZE) // 2

# name -> (reply, cause after "reading token reply: ")
REFUSED = {
    "cut inside the deflate data": (
        Reply(200, TOKEN_GZ[:MIDDLE], GZIP), "gzip: unexpected end of compressed data"),
    "cut right after the header": (
        Reply(200, TOKEN_GZ[:HEADER_SIZE], GZIP), "gzip: unexpected end of compressed data"),
    "cut before the trailer": (
        Reply(200, TOKEN_GZ[:-TRAILER_SIZE], GZIP), "gzip: unexpected end of compressed data"),
    "cut inside the trailer": (
        Reply(200, TOKEN_GZ[:-3], GZIP), "gzip: unexpected end of compressed data"),
    "wrong CRC": (Reply(200, flip(TOKEN_GZ, len(TOKEN_GZ) - 8), GZIP), "gzip: checksum mismatch"),
    "wrong length": (Reply(200, flip(TOKEN_GZ, len(TOKEN_GZ) - 4), GZIP), "gzip: length mismatch"),
    "trailing bytes": (Reply(200, TOKEN_GZ + b"\r\n", GZIP),
                       "gzip: trailing data after the compressed stream"),
    "a second member": (Reply(200, TOKEN_GZ + gz("{}"), GZIP),
                        "gzip: trailing data after the compressed stream"),
    "not gzip at all": (Reply(200, token_body(), GZIP), "gzip: invalid header"),
    "one byte over the bound once decoded": (
        Reply(200, gz(padded_body(LIMIT + 1)), GZIP), "body exceeds 1048576 bytes"),
    # Made when the test runs, not when the suite is collected.
    "64 MiB of blanks in 64 KiB": (
        lambda: Reply(200, gz(b"{" + b" " * (64 << 20)), GZIP), "body exceeds 1048576 bytes"),
    "brotli, which was not asked for": (
        Reply(200, b"\x1b\x03\x00\xf8", [("Content-Encoding", "br")]),
        'unsupported Content-Encoding "br"'),
    "gzip twice": (Reply(200, gz(TOKEN_GZ), [("Content-Encoding", "gzip, gzip")]),
                   'unsupported Content-Encoding "gzip, gzip"'),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_broken_gzip_reply_is_refused(run_token, service, name):
    reply, cause = REFUSED[name]
    service.responder = script(reply() if callable(reply) else reply)
    with ScriptedSmtpServer() as srv:
        r = run_token(token_request(port=srv.port))
    message = "reading token reply: " + cause
    assert_failed(r, message, (message + "\n").encode())
    assert_asked_for_gzip(service)
    assert srv.connections == 0


def test_cut_gzip_reply_in_whole_chunked_framing_is_refused(run_token, service_cert, proxy):
    chunked = ChunkedTokenService(service_cert, chunk_size=16).start()
    try:
        proxy.routes = routes_to(chunked)
        chunked.responder = script(Reply(200, TOKEN_GZ[:MIDDLE], GZIP))
        with ScriptedSmtpServer() as srv:
            r = run_token(token_request(port=srv.port))
        message = "reading token reply: gzip: unexpected end of compressed data"
        assert_failed(r, message, (message + "\n").encode())
        assert_asked_for_gzip(chunked)
        assert srv.connections == 0
    finally:
        chunked.stop()


def xoauth2_line(token):
    return "AUTH XOAUTH2 " + base64.b64encode(
        b"user=sender@example.com\x01auth=Bearer " + token.encode() + b"\x01\x01").decode()


# name -> reply whose body holds TOKEN once read
READABLE = {
    "gzip": Reply(200, TOKEN_GZ, GZIP),
    "GZIP in upper case": Reply(200, TOKEN_GZ, [("Content-Encoding", "GZIP")]),
    "x-gzip": Reply(200, TOKEN_GZ, [("Content-Encoding", "x-gzip")]),
    "identity and gzip": Reply(200, TOKEN_GZ, [("Content-Encoding", "identity, gzip")]),
    "identity, not decoded": Reply(200, token_body(), [("Content-Encoding", "identity")]),
    "at the bound once decoded": Reply(200, gz(padded_body(LIMIT)), GZIP),
}


@pytest.mark.parametrize("name", list(READABLE))
def test_readable_reply_delivers_its_token(run_token, service, ca, tmp_path, name):
    service.responder = script(READABLE[name])
    with ScriptedSmtpServer(tls=TlsFiles(str(tmp_path), ca=ca)) as srv:
        r = run_token(token_request(port=srv.port))
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.stderr == b"" and r.log == b""
    assert_asked_for_gzip(service)
    # The token decoded whole: exactly it goes out as the XOAUTH2 secret.
    assert xoauth2_line(TOKEN) in srv.commands
    assert len(srv.messages) == 1


def test_gzip_reply_in_chunks_delivers_its_token(run_token, service_cert, proxy, ca, tmp_path):
    chunked = ChunkedTokenService(service_cert, chunk_size=7).start()
    try:
        proxy.routes = routes_to(chunked)
        chunked.responder = script(Reply(200, TOKEN_GZ, GZIP))
        with ScriptedSmtpServer(tls=TlsFiles(str(tmp_path), ca=ca)) as srv:
            r = run_token(token_request(port=srv.port))
        assert r.returncode == 0, (r.stderr, srv.errors)
        assert r.stdout == b"Correo enviado exitosamente!\n"
        assert_asked_for_gzip(chunked)
        assert xoauth2_line(TOKEN) in srv.commands
    finally:
        chunked.stop()
