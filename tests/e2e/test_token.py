"""The token request end to end: the test copy of the binary (service base
https://token.quillrelay.test) goes through a loopback CONNECT proxy to a
loopback HTTPS token service whose certificate comes from a throwaway CA.

Most tests stop at delivery: a fetched token shows as the run getting as far
as EnviarCorreo, whose SMTP server is a closed loopback port. The last one
delivers with the fetched token over XOAUTH2.
"""
import base64
import gzip
import os
import pathlib
import re
import socket
import time

import pytest

from conftest import (LOG_LINE_RE, ROOT, WINDOWS, command, encode_request, system_text,
                      trust_on_windows)
from dual_stack import SilentListener, launcher_with_hosts, namespace_or_skip
from smtp_server import ScriptedSmtpServer, TlsFiles
from token_server import (TOKEN_HOST, ConnectProxy, Reply, TokenService,
                          client_hello_offers, issue_cert, make_ca)

TOKEN = "tok-3f9a1c-SECRET-b7"
UUID = "4f1c2b7e-0d3a-4c55-9e2b-8a1d2c3b4e5f"
URL = "https://%s/token?uuid=%s" % (TOKEN_HOST, UUID)
# ERROR_WINHTTP_SECURE_CHANNEL_ERROR, Wine's code for every refused certificate.
WINE_SECURE_CHANNEL_ERROR = 12157
RUN_TIMEOUT = 45  # above the tool's own 30-second connection limit
PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
              "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy")


def token_binary():
    configured = os.environ.get("QUILLRELAY_TOKEN_BIN")
    if WINDOWS and not configured:
        pytest.fail("no Windows token test copy: QUILLRELAY_TOKEN_BIN names none (the "
                    "Windows build's quillrelay_token_e2e.exe, which asks https://%s)"
                    % TOKEN_HOST)
    path = pathlib.Path(configured or ROOT / "build" / "quillrelay_token_e2e")
    if not path.is_file():
        if configured:
            pytest.fail("QUILLRELAY_TOKEN_BIN=%s does not exist" % configured)
        pytest.skip("token test copy not built: %s" % path)
    return path


@pytest.fixture(scope="module")
def ca():
    return make_ca()


@pytest.fixture(scope="module")
def ca_file(ca, tmp_path_factory):
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return path


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def service_cert(ca):
    return issue_cert(ca)


@pytest.fixture
def service(service_cert):
    s = TokenService(service_cert).start()
    yield s
    s.stop()


def routes_to(service):
    return {"%s:443" % TOKEN_HOST: ("127.0.0.1", service.port)}


@pytest.fixture
def proxy(service):
    p = ConnectProxy(routes_to(service)).start()
    yield p
    p.stop()


def token_request(uuid=UUID, **fields):
    doc = {"server": "127.0.0.1", "port": free_port(), "oauth": True,
           "oauthuuid": uuid, "from": "sender@example.com", "to": "rcpt@example.com"}
    doc.update(fields)
    return doc


@pytest.fixture
def run_token(run_tool, ca_file, proxy):
    """Runs the test copy with a clean proxy environment pointing at `proxy`
    and the throwaway CA as the only trust; `env` overrides."""

    def run(doc=None, env=None):
        doc = doc or token_request()
        full_env = {name: "" for name in PROXY_VARS}
        full_env.update({"SSL_CERT_FILE": str(ca_file), "SSL_CERT_DIR": "",
                         "HTTPS_PROXY": proxy.url})
        if WINDOWS:
            # The Windows build trusts the system's Root store alone.
            trust_on_windows(ca_file)
            full_env = one_variable_per_name(full_env, env or {})
        else:
            full_env.update(env or {})
        r = run_tool(encode_request(doc), env=full_env,
                     timeout=RUN_TIMEOUT, binary=token_binary())
        everything = r.stdout + r.stderr + (r.log or b"")
        assert TOKEN.encode() not in everything
        return r

    return run


# Windows environment names ignore case: HTTPS_PROXY and https_proxy are one
# variable there, so a test that sets the two spellings apart has nothing to
# check on Windows.
CASE_BLIND_NAMES = ("Windows environment names ignore case: HTTPS_PROXY and https_proxy "
                    "(NO_PROXY and no_proxy) are one variable")


def one_variable_per_name(defaults, overrides):
    """`defaults` with `overrides` as a Windows program sees them: each
    upper- and lower-case pair holds one value, whichever spelling set it."""
    merged = dict(defaults)
    merged.update({k: v for k, v in overrides.items() if k.upper() not in PROXY_VARS})
    for upper in PROXY_VARS[::2]:
        lower = upper.lower()
        given = {overrides[name] for name in (upper, lower) if name in overrides}
        if len(given) > 1:
            pytest.skip(CASE_BLIND_NAMES)
        value = given.pop() if given else defaults.get(upper, "")
        merged[upper] = merged[lower] = value
    return merged


def script(*replies):
    """A responder that answers the n-th request with replies[n] (the last
    one again after that)."""
    return lambda req, index: replies[min(index, len(replies) - 1)]


def origin_form(target):
    """The request target as the service reads it. Wine's WinHTTP names it in
    absolute form even inside a proxy's tunnel, which a server has to accept
    (RFC 9112 3.2.2); Windows and the Linux build send the origin form."""
    absolute = "https://%s:443" % TOKEN_HOST
    if WINDOWS and target.startswith(absolute + "/"):
        return target[len(absolute):]
    return target


def assert_token_fetched(r):
    log = r.log.decode()
    assert re.fullmatch(LOG_LINE_RE + r"EnviarCorreo\(\) Error: [^\n]*\n", log), log
    assert r.stderr.decode() == log
    assert r.returncode == 2


def assert_failed_somehow(r, address):
    """A transport failure for `address` whose cause is the system's own."""
    log = r.log.decode()
    assert re.fullmatch(LOG_LINE_RE + re.escape('ObtenerAccessToken() Error: Get "%s": ' % address)
                        + r"[^\n]+\n", log), log
    assert r.stderr.decode() == log
    assert r.stdout == b""
    assert r.returncode == 2


def assert_failed(r, message, stdout=b""):
    log = r.log.decode()
    assert re.fullmatch(LOG_LINE_RE + re.escape("ObtenerAccessToken() Error: " + message) + "\n",
                        log), log
    assert r.stderr.decode() == log
    assert r.stdout == stdout
    assert r.returncode == 2


def token_body(token=TOKEN):
    return '{"token_type":"Bearer","access_token":"%s","expires_in":3599}' % token


def padded_body(size):
    """A JSON object with the token, exactly `size` bytes long."""
    head, tail = '{"access_token":"%s","pad":"' % TOKEN, '"}'
    return (head + "x" * (size - len(head) - len(tail)) + tail).encode()


MISSING = "la respuesta del servicio de token no contiene access_token"
LIMIT = 1048576

# (replies, log message after the prefix or None for a fetched token, stdout)
SCENARIOS = {
    "500 with a token": ([Reply(500, token_body())], None, b""),
    "401 without a token": ([Reply(401, '{"error":"invalid_client"}')], MISSING, b""),
    "HTML error page": ([Reply(502, "<!DOCTYPE html><html>Bad gateway</html>",
                               [("Content-Type", "text/html")])],
                        "invalid character '<' looking for beginning of value", b""),
    "empty body": ([Reply(200, "")], "unexpected end of JSON input", b""),
    "null": ([Reply(200, "null")], MISSING, b""),
    "array": ([Reply(200, '[{"access_token":"x"}]')],
              "json: cannot unmarshal array into value of type map", b""),
    "number": ([Reply(200, "42")], "json: cannot unmarshal number into value of type map", b""),
    "trailing data": ([Reply(200, token_body() + "}")],
                      "invalid character '}' after top-level value", b""),
    "number token": ([Reply(200, '{"access_token":12345}')], MISSING, b""),
    "null token": ([Reply(200, '{"access_token":null}')], MISSING, b""),
    "object token": ([Reply(200, '{"access_token":{"value":"%s"}}' % TOKEN)], MISSING, b""),
    "differently cased name": ([Reply(200, '{"Access_Token":"%s"}' % TOKEN)], MISSING, b""),
    "empty-string token": ([Reply(200, '{"access_token":""}')], None, b""),
    "gzip": ([Reply(200, gzip.compress(token_body().encode()),
                    [("Content-Encoding", "gzip")])], None, b""),
    "redirect without Location is final": ([Reply(302, token_body())], None, b""),
    "redirect with empty Location is final": ([Reply(301, token_body(), [("Location", "")])],
                                              None, b""),
    "body cut off": ([Reply(200, padded_body(100)[:40], length=100, cut=True)],
                     "reading token reply: transfer closed with 60 bytes remaining to read",
                     b"reading token reply: transfer closed with 60 bytes remaining to read\n"),
    "body at the bound": ([Reply(200, padded_body(LIMIT))], None, b""),
    "body over the bound": ([Reply(200, padded_body(LIMIT + 1))],
                            "reading token reply: body exceeds 1048576 bytes",
                            b"reading token reply: body exceeds 1048576 bytes\n"),
    "gzip body over the bound once decoded": (
        [Reply(200, gzip.compress(padded_body(2 * LIMIT)), [("Content-Encoding", "gzip")])],
        "reading token reply: body exceeds 1048576 bytes",
        b"reading token reply: body exceeds 1048576 bytes\n"),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_reply_scenarios(run_token, service, name):
    replies, message, stdout = SCENARIOS[name]
    service.responder = script(*replies)
    r = run_token()
    if message is None:
        assert_token_fetched(r)
        assert r.stdout == b""
    else:
        assert_failed(r, message, stdout)
    assert len(service.requests) == 1


def test_request_as_the_service_and_proxy_see_it(run_token, service, proxy):
    service.responder = script(Reply(200, token_body()))
    assert_token_fetched(run_token(token_request(uuid="a b&c")))

    [req] = service.requests
    assert req.method == "GET"
    # One query member: the blank and the ampersand are encoded.
    assert origin_form(req.target) == "/token?uuid=a%20b%26c"
    headers = {name.lower(): value for name, value in req.headers}
    assert headers["host"] == TOKEN_HOST
    assert headers["accept-encoding"] == "gzip"
    assert re.fullmatch(r"quillrelay/\d+\.\d+\.\d+", headers["user-agent"])
    assert "cookie" not in headers and "authorization" not in headers

    assert proxy.connects == ["CONNECT %s:443 HTTP/1.1" % TOKEN_HOST]
    [hello] = proxy.client_hellos
    assert client_hello_offers(hello)["sni"] == TOKEN_HOST


@pytest.mark.skipif(WINDOWS, reason="Wine's WinHTTP offers no HTTP/2 (its ClientHello carries no "
                    "ALPN) and Wine's Schannel offers TLS 1.2 alone")
def test_handshake_offers_http2_and_tls_12_and_13_only(run_token, service, proxy):
    service.responder = script(Reply(200, token_body()))
    assert_token_fetched(run_token())
    [hello] = proxy.client_hellos
    offers = client_hello_offers(hello)
    assert offers["alpn"] == ["h2", "http/1.1"]
    assert sorted(offers["versions"]) == [0x0303, 0x0304]  # TLS 1.2 and 1.3 only


def test_redirects_are_followed_with_get_and_without_cookies(run_token, service):
    service.responder = script(
        Reply(301, "", [("Location", "https://%s/hop/1" % TOKEN_HOST),
                        ("Set-Cookie", "session=abc; Path=/")]),
        Reply(302, "moved", [("Location", "/hop/2")]),
        Reply(303, "", [("Location", "3")]),
        Reply(307, "", [("Location", "/hop/4?x=%20y")]),
        Reply(308, "", [("Location", "/hop/5")]),
        Reply(200, token_body()),
    )
    assert_token_fetched(run_token())
    assert [origin_form(req.target) for req in service.requests] == [
        "/token?uuid=" + UUID, "/hop/1", "/hop/2", "/hop/3", "/hop/4?x=%20y", "/hop/5"]
    for req in service.requests:
        assert req.method == "GET"
        assert "cookie" not in {name.lower() for name, _ in req.headers}


def test_endless_redirects_stop_after_ten_requests(run_token, service):
    service.responder = lambda req, index: Reply(
        302, "", [("Location", "/loop/%d" % (index + 1))])
    r = run_token()
    assert_failed(r, 'Get "/loop/10": stopped after 10 redirects')
    assert len(service.requests) == 10


def test_redirect_to_plain_http_is_refused(run_token, service):
    service.responder = script(Reply(302, "", [("Location", "http://%s/t" % TOKEN_HOST)]))
    r = run_token()
    cause = 'Protocol "http" not supported' + ("" if WINDOWS else " or disabled in libcurl")
    assert_failed(r, 'Get "http://%s/t": %s' % (TOKEN_HOST, cause))
    assert len(service.requests) == 1


def test_unreachable_service(run_token, service, proxy):
    proxy.routes = {"%s:443" % TOKEN_HOST: ("127.0.0.1", free_port())}
    r = run_token()
    if WINDOWS:
        # WinHTTP does not say that the proxy refused the tunnel: Wine's
        # goes on to the TLS handshake regardless and fails there. The
        # cause is the system's text for whatever code it gave.
        assert_failed_somehow(r, URL)
    else:
        assert_failed(r, 'Get "%s": CONNECT tunnel failed, response 502' % URL)
    assert service.requests == []


def test_stalled_handshake_is_given_up_after_its_limit(run_token, proxy):
    # A service that takes the connection and never answers the ClientHello.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        proxy.routes = {"%s:443" % TOKEN_HOST: silent.getsockname()}
        proxy.idle_timeout = RUN_TIMEOUT  # the tunnel outlasts the tool's limit
        started = time.monotonic()
        r = run_token()
        elapsed = time.monotonic() - started
    if WINDOWS and "Connection timed out" in r.log.decode():
        # Wine's WinHTTP reports the connection as made only once its TLS
        # handshake is done, so there the connection's 30 seconds bound the
        # handshake as well (Windows reports it before the handshake).
        assert re.fullmatch(LOG_LINE_RE + re.escape('ObtenerAccessToken() Error: Get "%s": ' % URL)
                            + r"Connection timed out after 3\d{4} milliseconds\n",
                            r.log.decode()), r.log
        assert r.returncode == 2 and r.stdout == b""
        assert 29.5 < elapsed < RUN_TIMEOUT, elapsed
        return
    assert_failed(r, 'Get "%s": TLS handshake timeout' % URL)
    # The handshake's own 10 seconds, well before the exchange's 60.
    assert 9.5 < elapsed < 30, elapsed


@pytest.mark.parametrize("case", ["certificate for another host", "unknown CA", "system store"])
def test_certificate_is_verified(run_token, ca, proxy, case):
    env = None
    if case == "certificate for another host":
        other = TokenService(issue_cert(ca, "other.quillrelay.test")).start()
        cause = ("SSL: no alternative certificate subject name matches target host name '%s'"
                 % TOKEN_HOST)
    elif case == "unknown CA":
        other = TokenService(issue_cert(make_ca())).start()
        cause = "SSL certificate problem: unable to get local issuer certificate"
    else:
        # No SSL_* variable: the system's store, which lacks the test CA,
        # looked up issuer by issuer, then its bundle.
        if WINDOWS:
            pytest.skip("the Windows build trusts its Root store alone: no SSL_CERT_FILE/SSL_CERT_DIR")
        other = TokenService(issue_cert(ca)).start()
        cause = "SSL certificate problem: unable to get local issuer certificate"
        env = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}
    try:
        proxy.routes = routes_to(other)
        other.responder = script(Reply(200, token_body()))
        r = run_token(env=env)
        if WINDOWS and r.log.decode().endswith(": %s\n" % system_text(WINE_SECURE_CHANNEL_ERROR)):
            # Wine's WinHTTP refuses the certificate (its log says which
            # fault it found) but tells the program only "secure channel
            # error", without the fault flags that Windows hands over and
            # the build words as on Linux (unit tests cover that wording).
            assert_failed(r, 'Get "%s": %s' % (URL, system_text(WINE_SECURE_CHANNEL_ERROR)))
        else:
            assert_failed(r, 'Get "%s": %s' % (URL, cause))
        assert other.requests == []
    finally:
        other.stop()


@pytest.fixture
def second_proxy(service):
    p = ConnectProxy(routes_to(service)).start()
    yield p
    p.stop()


# Which proxy carries the request: "first" (the run_token proxy), "second",
# or None for a direct connection (which cannot resolve the test host).
PROXY_ENV_CASES = [
    ({"HTTPS_PROXY": "{first}", "https_proxy": "{second}"}, "first"),
    ({"HTTPS_PROXY": "", "https_proxy": "{second}"}, "second"),
    ({"HTTPS_PROXY": "", "HTTP_PROXY": "{first}", "ALL_PROXY": "{second}"}, None),
    ({"NO_PROXY": TOKEN_HOST}, None),
    ({"NO_PROXY": "quillrelay.test"}, None),
    ({"NO_PROXY": ".quillrelay.test"}, None),
    ({"NO_PROXY": "*"}, None),
    ({"NO_PROXY": "other.example, %s:443" % TOKEN_HOST}, None),
    ({"NO_PROXY": "%s:8443" % TOKEN_HOST}, "first"),
    ({"NO_PROXY": "quillrelay.test.example"}, "first"),
    # NO_PROXY wins over no_proxy, which counts only when NO_PROXY is empty.
    ({"NO_PROXY": "other.example", "no_proxy": TOKEN_HOST}, "first"),
    ({"NO_PROXY": "", "no_proxy": TOKEN_HOST}, None),
]


@pytest.mark.parametrize("env,used", PROXY_ENV_CASES,
                         ids=[" ".join("%s=%s" % kv for kv in e.items()) for e, _ in PROXY_ENV_CASES])
def test_proxy_from_environment(run_token, service, proxy, second_proxy, env, used):
    service.responder = script(Reply(200, token_body()))
    env = {k: v.format(first=proxy.url, second=second_proxy.url) for k, v in env.items()}
    r = run_token(env=env)
    if used is None:
        # Direct: nothing in the test world resolves the service's name (the
        # cause's wording is the resolver's, which differs between machines).
        assert_failed_somehow(r, URL)
        assert proxy.connects == [] and second_proxy.connects == []
    else:
        assert_token_fetched(r)
        chosen, other = (proxy, second_proxy) if used == "first" else (second_proxy, proxy)
        assert len(chosen.connects) == 1 and other.connects == []


def test_service_not_asked_when_oauth_is_false(run_token, service, proxy):
    service.responder = script(Reply(200, token_body()))
    doc = token_request(oauth=False, user="u", **{"pass": "p"})
    r = run_token(doc)
    log = r.log.decode()
    assert re.fullmatch(LOG_LINE_RE + r"EnviarCorreo\(\) Error: [^\n]*\n", log), log
    assert proxy.connects == []
    assert service.requests == [] and service.handshake_failures == 0


def test_fetched_token_is_delivered_with_xoauth2(run_token, service, ca, tmp_path):
    service.responder = script(Reply(200, token_body()))
    with ScriptedSmtpServer(tls=TlsFiles(str(tmp_path), ca=ca)) as srv:
        r = run_token(token_request(port=srv.port, user="ignored@example.com"))
    assert r.returncode == 0, (r.stderr, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.stderr == b"" and r.log == b""
    assert len(service.requests) == 1
    auth = "AUTH XOAUTH2 " + base64.b64encode(
        b"user=sender@example.com\x01auth=Bearer " + TOKEN.encode() + b"\x01\x01").decode()
    # The token travels only after STARTTLS, as the sender's XOAUTH2 secret.
    assert srv.commands[1:4] == ["STARTTLS", srv.commands[0], auth]
    assert srv.transcript.index(("TLS", "")) < srv.transcript.index(("C", auth))
    assert srv.messages and srv.messages[0].endswith(b"\r\n.\r\n")


def test_silent_ipv6_address_of_the_service_costs_no_more_than_a_moment(run_tool, ca_file,
                                                                      service_cert, tmp_path):
    # The service's name resolves to ::1, silent, before 127.0.0.1, where
    # the service is; both at port 443, as the name carries no port. No
    # proxy: the client connects itself.
    namespace_or_skip()
    try:
        service = TokenService(service_cert, port=443)
    except OSError as e:
        pytest.skip("port 443 on 127.0.0.1 is not ours to listen on: %s" % e)
    try:
        listener = SilentListener(443)
    except OSError as e:
        service.server_close()
        pytest.skip("port 443 on ::1 is not ours to listen on: %s" % e)
    if not listener.fill():
        service.server_close()
        listener.close()
        pytest.skip("a full accept queue on ::1 still answers SYNs here: no silent address to "
                    "test with")
    service.start()
    try:
        service.responder = lambda req, index: Reply(200, token_body())
        launcher = launcher_with_hosts(tmp_path, {TOKEN_HOST: ["::1", "127.0.0.1"]})
        argv, launch_env = command(token_binary())
        env = {name: "" for name in PROXY_VARS}
        env.update(launch_env)
        env.update({"SSL_CERT_FILE": str(ca_file), "SSL_CERT_DIR": "",
                    "QUILLRELAY_REAL_BIN": argv[0]})
        if WINDOWS:
            trust_on_windows(ca_file)
        start = time.monotonic()
        r = run_tool(encode_request(token_request()), env=env, timeout=RUN_TIMEOUT,
                     binary=launcher)
        elapsed = time.monotonic() - start
    finally:
        service.stop()
        listener.close()
    assert_token_fetched(r)
    assert len(service.requests) == 1
    # Not the connect stage's 30 seconds on the silent address.
    assert elapsed < 10, elapsed


# Wine's WinHTTP refuses the root-dotted name (error 12157, its code for
# every refused certificate); whether Windows' own does is not known here.
@pytest.mark.skipif(WINDOWS, reason="WinHTTP decides the token request's names itself")
def test_root_dotted_service_host_is_the_same_host(run_tool, ca_file, service):
    # A redirect to the service's own name written with its root dot: the
    # certificate for the name without it is valid (RFC 6125 compares names
    # without the dot), and SNI carries the name without it (RFC 6066
    # section 3), as for SMTP. The proxy takes the CONNECT either way.
    dotted = TOKEN_HOST + "."
    routes = {"%s:443" % host: ("127.0.0.1", service.port) for host in (TOKEN_HOST, dotted)}
    service.responder = script(Reply(302, "", [("Location", "https://%s/hop" % dotted)]),
                               Reply(200, token_body()))
    proxy = ConnectProxy(routes).start()
    try:
        env = {name: "" for name in PROXY_VARS}
        env.update({"SSL_CERT_FILE": str(ca_file), "SSL_CERT_DIR": "", "HTTPS_PROXY": proxy.url})
        r = run_tool(encode_request(token_request()), binary=token_binary(), env=env,
                     timeout=RUN_TIMEOUT)
        hellos = list(proxy.client_hellos)
        connects = list(proxy.connects)
    finally:
        proxy.stop()
    assert_token_fetched(r)
    assert [origin_form(req.target) for req in service.requests] == ["/token?uuid=" + UUID, "/hop"]
    assert connects[-1] == "CONNECT %s:443 HTTP/1.1" % dotted
    assert [client_hello_offers(hello)["sni"] for hello in hellos] == [TOKEN_HOST, TOKEN_HOST]
