"""The password and the access token never reach stdout, stderr or the run
log, whatever way the session fails: canary values are driven through every
failure scenario, and the outputs are searched for them and for their
Base64 forms."""
import base64

import pytest

from conftest import encode_request
from smtp_server import DROP, ScriptedSmtpServer, TlsFiles, smtp_request, token_request

from smtp_server import tls_files  # noqa: F401  (fixture)
from test_smtp_session import FAILURES

PASSWORD = "Pw-canary-93b1"
TOKEN = "ya29.token-canary-5d7e"


def secret_forms(secret):
    """The secret as it may be written: raw, and in Base64 at each of the
    three alignments it can have inside a longer payload (XOAUTH2 puts it
    after "user=...\\x01auth=Bearer ")."""
    forms = {secret.encode()}
    for offset in range(3):
        encoded = base64.b64encode(b"x" * offset + secret.encode())
        # Drop the groups that mix in bytes around the secret.
        start = 4 if offset else 0
        forms.add(encoded[start:-4])
    forms.add(base64.b64encode(secret.encode()))
    return forms


def assert_no_secret(result):
    outputs = {"stdout": result.stdout, "stderr": result.stderr, "log": result.log or b""}
    for secret in (PASSWORD, TOKEN):
        for form in secret_forms(secret):
            for name, text in outputs.items():
                assert form not in text, "%s shows %r" % (name, form)


EXTRA = [
    ("success", {}),
    ("quit-not-221", {"replies": {"QUIT": "500 5.5.1 no"}}),
    ("auth-refused-for-now", {"replies": {"AUTH": "454 4.7.0 try later"}}),
    ("auth-dropped", {"replies": {"AUTH": DROP}}),
    ("auth-continuation-dropped", {"replies": {"AUTH+": DROP}}),
]
SCENARIOS = [(f[0], f[2]) for f in FAILURES] + EXTRA


@pytest.mark.parametrize("mode", ["login", "token"])
@pytest.mark.parametrize("settings", [s[1] for s in SCENARIOS], ids=[s[0] for s in SCENARIOS])
def test_secrets_stay_out_of_every_output(run_tool, tls_files, settings, mode):
    settings = dict(settings)
    settings.pop("tls", None)
    if mode == "token":
        settings["tls"] = tls_files  # token mode insists on STARTTLS
    with ScriptedSmtpServer(**settings) as srv:
        if mode == "token":
            doc = token_request(srv.port, TOKEN, server="localhost", **{"pass": PASSWORD})
        else:
            doc = smtp_request(srv.port, server="localhost", login=True, **{"pass": PASSWORD})
        r = run_tool(encode_request(doc), env=tls_files.client_env())
        srv.wait_closed()
    assert r.returncode in (0, 2)
    assert_no_secret(r)


@pytest.mark.parametrize("mode", ["token-starttls", "login-starttls", "login-implicit"])
def test_secrets_stay_out_of_certificate_failures(run_tool, tls_files, tmp_path, mode):
    other = TlsFiles(str(tmp_path))  # a CA the tool does not trust
    with ScriptedSmtpServer(tls=other, implicit_tls=mode.endswith("implicit")) as srv:
        if mode.startswith("token"):
            doc = token_request(srv.port, TOKEN, server="localhost", **{"pass": PASSWORD})
        else:
            doc = smtp_request(srv.port, server="localhost", login=True,
                               ssl=mode.endswith("implicit"), **{"pass": PASSWORD})
        r = run_tool(encode_request(doc), env=tls_files.client_env())
        srv.wait_closed()
    assert r.returncode == 2
    assert_no_secret(r)
    assert not any(c.startswith("AUTH") for c in srv.commands)


def test_secret_forms_cover_the_wire_payloads():
    # The forms must match what the session really sends.
    login = base64.b64encode(PASSWORD.encode())
    xoauth2 = base64.b64encode(b"user=ana@example.com\x01auth=Bearer " + TOKEN.encode() +
                               b"\x01\x01")
    assert any(form in login for form in secret_forms(PASSWORD))
    assert any(form in xoauth2 for form in secret_forms(TOKEN))
