"""Libraries a run opens only when it needs them: a password-mode run in
clear text uses neither libcurl nor OpenSSL, and a run that needs one that
cannot be loaded ends with the step's error, not with the dynamic loader
refusing to start the program.

A library is made unloadable by an empty file of its name on
LD_LIBRARY_PATH, which the loader finds first and rejects."""
import re

import pytest

from conftest import LOG_LINE_RE, WINDOWS, encode_request
from smtp_server import ScriptedSmtpServer, log_message, smtp_request, token_request
from smtp_server import tls_files  # noqa: F401  (fixture)
from test_token import URL, token_binary
from test_token import token_request as fetch_request

pytestmark = pytest.mark.skipif(WINDOWS, reason="libcurl and OpenSSL are the Linux clients")

PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
CURL = ("libcurl.so.4",)
OPENSSL = ("libssl.so.3", "libcrypto.so.3")


def unloadable(tmp_path, names):
    """env that makes the libraries `names` fail to load, and their directory."""
    d = tmp_path / "libs"
    d.mkdir()
    for name in names:
        (d / name).write_bytes(b"")
    return {"LD_LIBRARY_PATH": str(d)}, d


def test_clear_text_delivery_loads_neither(run_tool, tmp_path):
    env, _ = unloadable(tmp_path, CURL + OPENSSL)
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port)), env=env)
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert len(srv.messages) == 1


@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit"])
def test_tls_without_openssl_is_a_dial_failure(run_tool, tmp_path, tls_files, implicit):
    env, libs = unloadable(tmp_path, OPENSSL)
    env.update(tls_files.client_env())
    with ScriptedSmtpServer(tls=tls_files, implicit_tls=implicit) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, ssl=implicit, login=True)), env=env)
        srv.wait_closed()
    assert r.returncode == 2
    assert r.stdout == b""
    message = log_message(r)
    assert message.startswith(PREFIX + "dial failed: tls: %s: " % (libs / "libssl.so.3")), message
    # Nothing in clear text after STARTTLS was answered, and no AUTH.
    assert srv.commands == ([] if implicit else [srv.commands[0], "STARTTLS"])
    assert srv.messages == []


def test_token_fetch_without_libcurl_fails_the_token_step(run_tool, tmp_path):
    env, libs = unloadable(tmp_path, CURL)
    r = run_tool(encode_request(fetch_request()), env=env, timeout=30, binary=token_binary())
    assert r.returncode == 2
    assert r.stdout == b""
    log = r.log.decode()
    cause = re.escape('Get "%s": %s: ' % (URL, libs / "libcurl.so.4"))
    assert re.fullmatch(LOG_LINE_RE + "ObtenerAccessToken\\(\\) Error: " + cause + "[^\n]+\n",
                        log), log
    assert r.stderr.decode() == log


def test_token_from_the_document_needs_no_libcurl(run_tool, tmp_path, tls_files):
    # Token mode without a fetch: STARTTLS and XOAUTH2 on OpenSSL alone.
    env, _ = unloadable(tmp_path, CURL)
    env.update(tls_files.client_env())
    with ScriptedSmtpServer(tls=tls_files) as srv:
        r = run_tool(encode_request(token_request(srv.port, "tok-1", server="localhost")), env=env)
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert len(srv.messages) == 1
