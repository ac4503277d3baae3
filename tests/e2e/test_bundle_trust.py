"""Trust taken from a CA bundle file: SSL_CERT_FILE names a PEM bundle and
SSL_CERT_DIR is empty, so that file is all the tool trusts, for the SMTP
connection and for the token request alike.

Each case is a bundle and the chain a loopback server presents: the issuer
in the middle of the system's bundle, missing, written twice (another key,
an expired copy), an intermediate the server leaves out, an issuer name
spelled in other string types, letter case and blanks, broken blocks, and
bundles that cannot be read at all. Every run must end exactly as written
here: delivered, or refused with its run-log line."""
import base64
import contextlib
import datetime
import ipaddress
import os
import pathlib
import re
import socket
import ssl
import subprocess
import tempfile
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import LOG_LINE_RE, WINDOWS, encode_request
from smtp_server import ScriptedSmtpServer, log_message, smtp_request
from test_token import PROXY_VARS, RUN_TIMEOUT, token_binary
from token_server import TOKEN_HOST, ConnectProxy, Reply, TokenService

pytestmark = pytest.mark.skipif(
    WINDOWS, reason="the Windows build trusts its Root store alone: no SSL_CERT_FILE")

SYSTEM_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
HOST = socket.gethostname().split(".")[0]
EHLO = "EHLO " + HOST
SMTP_PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
VERIFY = "dial failed: tls: failed to verify certificate: "
DELIVERED_COMMANDS = [EHLO, "STARTTLS", EHLO, "NOOP",
                      "MAIL FROM:<ana@example.com> BODY=8BITMIME SMTPUTF8",
                      "RCPT TO:<bob@example.net>", "DATA", "NOOP", "RSET", "QUIT"]
TOKEN = "tok-bundle-7c41"
TOKEN_URL = "https://%s/token?uuid=9d2e-bundle" % TOKEN_HOST

NOW = datetime.datetime.now(datetime.timezone.utc)
LONG_AGO = datetime.datetime(2015, 1, 1, tzinfo=datetime.timezone.utc)
EXPIRED = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)


# -- certificates -----------------------------------------------------------

def name(common_name, kind=_ASN1Type.UTF8String):
    """An organisation and a common name, both written as ASN.1 `kind`."""
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillrelay Bundle Tests", _type=kind),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name, _type=kind),
    ])


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


class Authority:
    """A CA: its key and certificate, self-signed or issued by `parent`.
    key: an existing key to certify again (default: a new one);
    key_identifiers: whether the CA's certificate, and the certificates it
    issues, name keys by identifier."""

    def __init__(self, subject, parent=None, key=None, not_before=None, not_after=None,
                 key_identifiers=True):
        self.key = key or ec.generate_private_key(ec.SECP256R1())
        self.subject = subject
        self.key_identifiers = key_identifiers
        signer = parent or self
        builder = (x509.CertificateBuilder()
                   .subject_name(subject)
                   .issuer_name(signer.subject)
                   .public_key(self.key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(not_before or NOW - datetime.timedelta(days=1))
                   .not_valid_after(not_after or NOW + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None),
                                  critical=True)
                   .add_extension(x509.KeyUsage(
                       digital_signature=True, content_commitment=False,
                       key_encipherment=False, data_encipherment=False, key_agreement=False,
                       key_cert_sign=True, crl_sign=True, encipher_only=False,
                       decipher_only=False), critical=True))
        if key_identifiers:
            builder = builder.add_extension(
                x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()),
                critical=False)
            if parent is not None:
                builder = builder.add_extension(
                    x509.AuthorityKeyIdentifier.from_issuer_public_key(parent.key.public_key()),
                    critical=False)
        self.cert = builder.sign(signer.key, hashes.SHA256())
        self.pem = pem(self.cert)

    def issue(self, *hosts, issuer_name=None):
        """A server certificate for `hosts` (DNS names or IP addresses);
        issuer_name: the issuer field as written, when not this CA's own
        subject."""
        key = ec.generate_private_key(ec.SECP256R1())
        alt = [x509.IPAddress(ipaddress.ip_address(h)) if h[0].isdigit() else x509.DNSName(h)
               for h in hosts]
        builder = (x509.CertificateBuilder()
                   .subject_name(name(hosts[0]))
                   .issuer_name(issuer_name or self.subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(NOW - datetime.timedelta(hours=1))
                   .not_valid_after(NOW + datetime.timedelta(days=7))
                   .add_extension(x509.SubjectAlternativeName(alt), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                  critical=False))
        if self.key_identifiers:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                critical=False)
        return ServerCertificate(key, [builder.sign(self.key, hashes.SHA256())])


class ServerCertificate:
    """A server's key and the chain it sends, leaf first. Stands in for
    smtp_server.TlsFiles in ScriptedSmtpServer and for a trustme LeafCert
    in TokenService."""

    def __init__(self, key, chain):
        self.key = key
        self.chain = chain

    def sending(self, *more):
        """The same key with `more` certificates sent after the leaf."""
        return ServerCertificate(self.key, self.chain + [a.cert for a in more])

    def configure_cert(self, ctx):
        # The ssl module takes a key and chain from a file only.
        with tempfile.TemporaryDirectory(prefix="qr-chain-") as d:
            path = os.path.join(d, "chain.pem")
            with open(path, "wb") as f:
                f.write(self.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
                for cert in self.chain:
                    f.write(pem(cert))
            ctx.load_cert_chain(path)

    def server_context(self, sni_log=None, maximum_version=None, ask_client_cert=False):
        assert maximum_version is None and not ask_client_cert
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.configure_cert(ctx)
        return ctx


def damaged_base64(block):
    """`block` (a PEM certificate) with a character no Base64 has, in the
    middle of its first line of Base64."""
    lines = block.split(b"\n")
    lines[1] = lines[1][:30] + b"*" + lines[1][31:]
    return b"\n".join(lines)


def pem_block(label, der):
    text = base64.b64encode(der)
    body = b"\n".join(text[i:i + 64] for i in range(0, len(text), 64))
    return b"-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, body, label)


class World:
    """Every CA and server certificate the cases draw on, made once."""

    def __init__(self):
        hosts = ("localhost", "127.0.0.1", TOKEN_HOST)
        root_name = name("Quillrelay Bundle Root")
        self.root = Authority(root_name)
        self.other = Authority(name("Quillrelay Other Root"))
        # The root's name under another key.
        self.impostor = Authority(root_name)
        # The root's name and key, long expired.
        self.expired_root = Authority(root_name, key=self.root.key, not_before=LONG_AGO,
                                      not_after=EXPIRED)
        self.intermediate = Authority(name("Quillrelay Bundle Intermediate"), parent=self.root)
        self.leaf = self.root.issue(*hosts)
        self.leaf_via_intermediate = self.intermediate.issue(*hosts)

        # Two roots of one name and no key identifiers: their leaf names its
        # issuer by name alone.
        plain_name = name("Quillrelay Plain Root")
        self.plain = Authority(plain_name, key_identifiers=False)
        self.plain_impostor = Authority(plain_name, key_identifiers=False)
        self.plain_leaf = self.plain.issue(*hosts)

        # A CA whose name is written in PrintableString, and leaves that
        # name it in other string types, letter case and blanks.
        self.printable = Authority(name("Quillrelay Bundle Printable", _ASN1Type.PrintableString))
        self.utf8_issuer_leaf = self.printable.issue(*hosts, issuer_name=x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "quillrelay  BUNDLE tests",
                               _type=_ASN1Type.UTF8String),
            x509.NameAttribute(NameOID.COMMON_NAME, " QUILLRELAY bundle   printable ",
                               _type=_ASN1Type.UTF8String),
        ]))
        self.bmp_issuer_leaf = self.printable.issue(*hosts, issuer_name=x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillrelay Bundle Tests",
                               _type=_ASN1Type.BMPString),
            x509.NameAttribute(NameOID.COMMON_NAME, "quillrelay bundle printable",
                               _type=_ASN1Type.BMPString),
        ]))
        # A name that differs by more than case and blanks is another name,
        # though the leaf names the CA's key.
        self.other_issuer_leaf = self.printable.issue(
            *hosts, issuer_name=name("Quillrelay Bundle-Printable", _ASN1Type.PrintableString))


@pytest.fixture(scope="module")
def world():
    return World()


def system_blocks():
    """The system bundle's text, cut into its certificate blocks (each with
    the comment lines before it)."""
    if not SYSTEM_BUNDLE.is_file():
        pytest.skip("no system bundle at %s" % SYSTEM_BUNDLE)
    text = SYSTEM_BUNDLE.read_bytes()
    end = b"-----END CERTIFICATE-----\n"
    blocks = [part + end for part in text.split(end)[:-1]]
    if len(blocks) < 20:
        pytest.skip("the system bundle holds %d certificates: no large bundle" % len(blocks))
    return blocks


# Bundle parts by name: "system" is the whole system bundle, "system-head"
# and "system-tail" its first and second half; "root", "other", ... are the
# World's CAs; the rest are broken blocks.
def bundle_part(world, part):
    if part == "system":
        return b"".join(system_blocks())
    if part in ("system-head", "system-tail"):
        blocks = system_blocks()
        half = len(blocks) // 2
        return b"".join(blocks[:half] if part == "system-head" else blocks[half:])
    if part == "damaged-base64":
        return damaged_base64(world.other.pem)
    if part == "not-a-certificate":
        # Sound Base64 and sound DER, but a public key, not a certificate.
        return pem_block(b"CERTIFICATE", world.other.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))
    if part == "cut-off":
        return world.other.pem[:len(world.other.pem) // 2]
    if part == "root-unended":
        return world.root.pem.rstrip(b"\n")
    if part == "root-crlf":
        return world.root.pem.replace(b"\n", b"\r\n")
    if part == "root-trusted":
        # OpenSSL's own form of a trust anchor: the certificate, then
        # (here empty) trust settings.
        return pem_block(b"TRUSTED CERTIFICATE",
                         world.root.cert.public_bytes(serialization.Encoding.DER))
    if part == "comment":
        return b"# Quillrelay test roots\nNot a block: text between blocks.\n\n"
    return getattr(world, part.replace("-", "_")).pem


def write_bundle(world, directory, parts):
    path = directory / "bundle.pem"
    path.write_bytes(b"".join(bundle_part(world, part) for part in parts))
    return str(path)


def trust_env(bundle):
    return {"SSL_CERT_FILE": bundle, "SSL_CERT_DIR": ""}


# -- password mode: the SMTP connection ---------------------------------------

LOADING = "dial failed: tls: loading trusted certificates from {bundle}: "

# (bundle parts, the server's certificate, what the server sends after it,
#  None for a delivered message or the run-log message after SMTP_PREFIX,
#  where {bundle} stands for the bundle's path)
SMTP_CASES = {
    "issuer in the middle of the system bundle":
        (["system-head", "root", "system-tail"], "leaf", [], None),
    "issuer first, the system bundle after it":
        (["root", "system"], "leaf", [], None),
    "issuer last, without a final line end":
        (["system", "root-unended"], "leaf", [], None),
    "issuer absent: system bundle only":
        (["system"], "leaf", [], VERIFY + "unable to get local issuer certificate"),
    "issuer absent: another CA only":
        (["other"], "leaf", [], VERIFY + "unable to get local issuer certificate"),
    "issuer under another key first, leaf names its key":
        (["impostor", "root"], "leaf", [], None),
    "issuer under another key last, leaf names its key":
        (["root", "impostor"], "leaf", [], None),
    "expired issuer first, current one after":
        (["expired-root", "root"], "leaf", [], None),
    "expired issuer last, current one first":
        (["root", "expired-root"], "leaf", [], None),
    "expired issuer only":
        (["expired-root"], "leaf", [], VERIFY + "certificate has expired"),
    "issuer twice, byte for byte":
        (["root", "other", "root"], "leaf", [], None),
    "issuer of a leaf naming no key, right one first":
        (["plain", "plain-impostor"], "plain_leaf", [], None),
    "issuer of a leaf naming no key, right one last":
        (["plain-impostor", "plain"], "plain_leaf", [],
         VERIFY + "certificate signature failure"),
    "intermediate from the bundle":
        (["root", "intermediate"], "leaf_via_intermediate", [], None),
    "intermediate from the bundle, in the middle of the system bundle":
        (["system-head", "intermediate", "system-tail", "root"], "leaf_via_intermediate", [],
         None),
    "intermediate sent by the server":
        (["root"], "leaf_via_intermediate", ["intermediate"], None),
    "intermediate neither sent nor in the bundle":
        (["root"], "leaf_via_intermediate", [], VERIFY + "unable to get local issuer certificate"),
    "intermediate in the bundle, its root not":
        (["intermediate"], "leaf_via_intermediate", [], VERIFY + "unable to get issuer certificate"),
    "issuer name in UTF8String, other case and blanks":
        (["system-head", "printable", "system-tail"], "utf8_issuer_leaf", [], None),
    "issuer name in BMPString":
        (["printable"], "bmp_issuer_leaf", [], None),
    "issuer name differing by a hyphen":
        (["printable"], "other_issuer_leaf", [], VERIFY + "unable to get local issuer certificate"),
    "base64 damaged in a block before the issuer":
        (["other", "damaged-base64", "root"], "leaf", [],
         LOADING + "bad base64 decode"),
    "base64 damaged in a block after the issuer":
        (["root", "damaged-base64"], "leaf", [],
         LOADING + "bad base64 decode"),
    "a block cut off at the end":
        (["root", "cut-off"], "leaf", [],
         LOADING + "bad end line"),
    "an empty bundle":
        ([], "leaf", [], LOADING + "no certificate or crl found"),
    "a bundle of text only":
        (["comment"], "leaf", [], LOADING + "no certificate or crl found"),
    "a block that is no certificate before the issuer":
        (["other", "not-a-certificate", "root"], "leaf", [],
         LOADING + "wrong tag"),
    "text between the blocks":
        (["comment", "other", "comment", "root", "comment"], "leaf", [], None),
    "issuer with CR LF line ends":
        (["other", "root-crlf"], "leaf", [], None),
    "issuer as a trusted-certificate block":
        (["other", "root-trusted"], "leaf", [], None),
}


def run_smtp(run_tool, world, cert_name, sent, env):
    server_cert = getattr(world, cert_name).sending(*(getattr(world, n.replace("-", "_"))
                                                      for n in sent))
    with ScriptedSmtpServer(tls=server_cert) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, server="localhost", login=False)),
                     env=env)
        srv.wait_closed()
    return r, srv


def assert_smtp_outcome(r, srv, expected, bundle):
    if expected is None:
        assert r.returncode == 0, (r.stderr, srv.errors)
        assert r.stdout == b"Correo enviado exitosamente!\n"
        assert r.log in (None, b"") and r.stderr == b""
        assert srv.commands == DELIVERED_COMMANDS
        assert len(srv.messages) == 1
        return
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == b""
    assert log_message(r) == SMTP_PREFIX + expected.format(bundle=bundle)
    # Nothing goes on after a refused handshake.
    assert srv.commands == [EHLO, "STARTTLS"]
    assert srv.messages == []


@pytest.mark.parametrize("case", list(SMTP_CASES))
def test_smtp_trust_from_bundle(run_tool, world, tmp_path, case):
    parts, cert_name, sent, expected = SMTP_CASES[case]
    bundle = write_bundle(world, tmp_path, parts)
    r, srv = run_smtp(run_tool, world, cert_name, sent, trust_env(bundle))
    assert_smtp_outcome(r, srv, expected, bundle)


# -- token mode: the token request, then the SMTP connection -----------------

class TokenRun:
    """What one token-mode run met: the token service, the SMTP server (both
    presenting the same certificate) and the tool's result."""

    def __init__(self, result, service, smtp):
        self.result = result
        self.service = service
        self.smtp = smtp


@pytest.fixture
def run_token_mode(run_tool, world):
    """run(bundle, cert_name, extra_env) -> TokenRun: the token test copy of
    the tool asks the token service through a loopback proxy, then delivers
    to the SMTP server, with `bundle` as its only trust unless extra_env
    names a directory too."""

    def run(bundle, cert_name="leaf", extra_env=None):
        cert = getattr(world, cert_name)
        service = TokenService(cert).start()
        proxy = ConnectProxy({"%s:443" % TOKEN_HOST: ("127.0.0.1", service.port)}).start()
        try:
            service.responder = lambda req, index: Reply(200, '{"access_token":"%s"}' % TOKEN)
            env = {var: "" for var in PROXY_VARS}
            env.update(trust_env(bundle))
            env["HTTPS_PROXY"] = proxy.url
            env.update(extra_env or {})
            with ScriptedSmtpServer(tls=cert) as srv:
                doc = {"server": "localhost", "port": srv.port, "oauth": True,
                       "oauthuuid": "9d2e-bundle", "from": "ana@example.com",
                       "to": "bob@example.net"}
                r = run_tool(encode_request(doc), env=env, timeout=RUN_TIMEOUT,
                             binary=token_binary())
        finally:
            proxy.stop()
            service.stop()
        assert TOKEN.encode() not in r.stdout + r.stderr + (r.log or b"")
        return TokenRun(r, service, srv)

    return run


def assert_token_outcome(run, expected, bundle):
    r, srv = run.result, run.smtp
    if expected is None:
        assert r.returncode == 0, (r.stderr, srv.errors)
        assert r.stdout == b"Correo enviado exitosamente!\n"
        assert r.log in (None, b"") and r.stderr == b""
        assert len(run.service.requests) == 1
        # The fetched token is the one the SMTP server sees.
        auth = "AUTH XOAUTH2 " + base64.b64encode(
            b"user=ana@example.com\x01auth=Bearer " + TOKEN.encode() + b"\x01\x01").decode()
        assert srv.commands[1:4] == ["STARTTLS", EHLO, auth]
        assert len(srv.messages) == 1
        return
    log = (r.log or b"").decode()
    line = "ObtenerAccessToken() Error: " + expected.format(bundle=bundle, openssl="\0")
    # Where libcurl names the TLS library, the version is the system's.
    pattern = re.escape(line).replace("\0", r"OpenSSL/\d+\.\d+\.\d+[a-z]*")
    assert re.fullmatch(LOG_LINE_RE + pattern + "\n", log), log
    assert r.returncode == 2 and r.stdout == b""
    assert run.service.requests == []
    assert srv.connections == 0


CURL_BAD_FILE = 'Get "%s": error setting certificate file: {bundle}' % TOKEN_URL
CURL_VERIFY = 'Get "%s": SSL certificate problem: ' % TOKEN_URL

# (bundle parts, the certificate of the token service and the SMTP server,
#  None for a fetched token and a delivered message, or the run-log message
#  after "ObtenerAccessToken() Error: ", where {bundle} stands for the
#  bundle's path and {openssl} for the TLS library and version libcurl names)
TOKEN_CASES = {
    "issuer in the middle of the system bundle":
        (["system-head", "root", "system-tail"], "leaf", None),
    "issuer absent: system bundle only":
        (["system"], "leaf", CURL_VERIFY + "unable to get local issuer certificate"),
    "issuer under another key first, leaf names its key":
        (["impostor", "root"], "leaf", None),
    "issuer of a leaf naming no key, right one first":
        (["plain", "plain-impostor"], "plain_leaf", None),
    "issuer of a leaf naming no key, right one last":
        (["plain-impostor", "plain"], "plain_leaf",
         'Get "%s": {openssl}: error:06880006:asn1 encoding routines::EVP lib' % TOKEN_URL),
    "intermediate from the bundle":
        (["root", "intermediate"], "leaf_via_intermediate", None),
    "issuer name in UTF8String, other case and blanks":
        (["printable"], "utf8_issuer_leaf", None),
    "base64 damaged in a block before the issuer":
        (["other", "damaged-base64", "root"], "leaf", CURL_BAD_FILE),
    "a block that is no certificate before the issuer":
        (["other", "not-a-certificate", "root"], "leaf", CURL_BAD_FILE),
    "an empty bundle":
        ([], "leaf", CURL_BAD_FILE),
}


@pytest.mark.parametrize("case", list(TOKEN_CASES))
def test_token_request_trust_from_bundle(run_token_mode, world, tmp_path, case):
    parts, cert_name, expected = TOKEN_CASES[case]
    bundle = write_bundle(world, tmp_path, parts)
    assert_token_outcome(run_token_mode(bundle, cert_name), expected, bundle)


# -- a bundle file and a hashed directory together -----------------------------

def hashed_directory(world, directory, parts):
    """A directory in OpenSSL's hashed layout holding the World's CAs named
    in `parts`, each under its subject's hash."""
    directory.mkdir()
    taken = {}
    for part in parts:
        cert_pem = bundle_part(world, part)
        subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"],
                                      input=cert_pem, capture_output=True, check=True,
                                      timeout=30).stdout.decode().strip()
        index = taken.get(subject_hash, 0)
        taken[subject_hash] = index + 1
        (directory / ("%s.%d" % (subject_hash, index))).write_bytes(cert_pem)
    return str(directory)


# (bundle parts, directory parts, the server's certificate, None for a
#  delivered message or the run-log message after SMTP_PREFIX). The bundle
# comes first and the directory is asked only for a subject the bundle
# lacks, as OpenSSL's own set-up of the two has it.
BOTH_CASES = {
    "issuer in the bundle, another key of its name in the directory":
        (["other", "root"], ["impostor"], "leaf", None),
    "the same, for a leaf naming no key":
        (["plain"], ["plain-impostor"], "plain_leaf", None),
    "another key in the bundle, the issuer in the directory":
        (["impostor"], ["root"], "leaf", VERIFY + "unable to get local issuer certificate"),
    "issuer's subject absent from the bundle, issuer in the directory":
        (["other"], ["root"], "leaf", None),
    "intermediate in the bundle, its root in the directory":
        (["intermediate"], ["root"], "leaf_via_intermediate", None),
}


@pytest.mark.parametrize("case", list(BOTH_CASES))
def test_smtp_trust_from_bundle_and_directory(run_tool, world, tmp_path, case):
    bundle_parts, dir_parts, cert_name, expected = BOTH_CASES[case]
    bundle = write_bundle(world, tmp_path, bundle_parts)
    certs = hashed_directory(world, tmp_path / "certs", dir_parts)
    r, srv = run_smtp(run_tool, world, cert_name, [],
                      {"SSL_CERT_FILE": bundle, "SSL_CERT_DIR": certs})
    assert_smtp_outcome(r, srv, expected, bundle)


# (bundle parts, directory parts, None for a fetched token and a delivered
#  message or the run-log message after "ObtenerAccessToken() Error: ")
BOTH_TOKEN_CASES = {
    "issuer in the bundle, another key of its name in the directory":
        (["other", "root"], ["impostor"], None),
    "another key in the bundle, the issuer in the directory":
        (["impostor"], ["root"], CURL_VERIFY + "unable to get local issuer certificate"),
    "issuer's subject absent from the bundle, issuer in the directory":
        (["other"], ["root"], None),
}


@pytest.mark.parametrize("case", list(BOTH_TOKEN_CASES))
def test_token_request_trust_from_bundle_and_directory(run_token_mode, world, tmp_path, case):
    bundle_parts, dir_parts, expected = BOTH_TOKEN_CASES[case]
    bundle = write_bundle(world, tmp_path, bundle_parts)
    certs = hashed_directory(world, tmp_path / "certs", dir_parts)
    run = run_token_mode(bundle, extra_env={"SSL_CERT_DIR": certs})
    assert_token_outcome(run, expected, bundle)


# -- bundles that cannot be read ------------------------------------------------

def pipe_without_writer(directory, stack):
    path = directory / "bundle.pem"
    os.mkfifo(path)
    return str(path)


def pipe_with_idle_writer(directory, stack):
    """A named pipe that a writer holds open for the whole run and never
    writes to: a read of it would never end."""
    path = pipe_without_writer(directory, stack)
    writer = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    stack.callback(os.close, writer)
    return path


UNREADABLE = {
    "missing": lambda d, stack: str(d / "no-such-bundle.pem"),
    "directory": lambda d, stack: str(d),
    "pipe without writer": pipe_without_writer,
    "pipe with an idle writer": pipe_with_idle_writer,
    "null device": lambda d, stack: "/dev/null",
}
NOT_REGULAR = LOADING + "not a regular file"
# (kind of path, mode) -> run-log message after the step's prefix
UNREADABLE_CASES = {
    ("missing", "smtp"): LOADING + "failed",
    ("directory", "smtp"): NOT_REGULAR,
    ("pipe without writer", "smtp"): NOT_REGULAR,
    ("pipe with an idle writer", "smtp"): NOT_REGULAR,
    ("null device", "smtp"): NOT_REGULAR,
    ("missing", "token"): CURL_BAD_FILE,
    ("directory", "token"): CURL_BAD_FILE,
    ("pipe without writer", "token"): CURL_BAD_FILE,
    ("pipe with an idle writer", "token"): CURL_BAD_FILE,
    ("null device", "token"): CURL_BAD_FILE,
}
# What is not a regular file is refused before it is read: the run ends at
# once, far within the 15-second stage it would otherwise hold.
UNREADABLE_RUN_LIMIT = 5


@pytest.mark.parametrize("kind,mode", list(UNREADABLE_CASES))
def test_unreadable_bundle(run_tool, run_token_mode, world, tmp_path, kind, mode):
    with contextlib.ExitStack() as stack:
        bundle = UNREADABLE[kind](tmp_path, stack)
        expected = UNREADABLE_CASES[(kind, mode)]
        started = time.monotonic()
        if mode == "smtp":
            r, srv = run_smtp(run_tool, world, "leaf", [], trust_env(bundle))
            took = time.monotonic() - started
            assert_smtp_outcome(r, srv, expected, bundle)
        else:
            run = run_token_mode(bundle)
            took = time.monotonic() - started
            assert_token_outcome(run, expected, bundle)
    assert took < UNREADABLE_RUN_LIMIT, took


def test_bundle_never_read_for_an_https_proxy(run_token_mode, world, tmp_path):
    """An HTTPS proxy's TLS context is given the bundle by path, and libcurl
    would read it itself as soon as the proxy accepts the connection: a pipe
    with an idle writer must be refused before that."""
    with contextlib.ExitStack() as stack:
        bundle = pipe_with_idle_writer(tmp_path, stack)
        listener = stack.enter_context(socket.socket())
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        proxy = "https://127.0.0.1:%d" % listener.getsockname()[1]
        started = time.monotonic()
        run = run_token_mode(bundle, extra_env={"HTTPS_PROXY": proxy})
        took = time.monotonic() - started
    assert_token_outcome(run, CURL_BAD_FILE, bundle)
    assert took < UNREADABLE_RUN_LIMIT, took


@pytest.mark.parametrize("mode", ["smtp", "token"])
@pytest.mark.parametrize("with_writer", [False, True], ids=["pipe without writer",
                                                             "pipe with an idle writer"])
def test_directory_pipe_in_the_issuers_place(run_tool, run_token_mode, world, tmp_path, mode,
                                             with_writer):
    """SSL_CERT_DIR alone, its file for the issuer's subject a named pipe:
    it is never read, so the issuer is missing, and the run says so at
    once instead of waiting on the pipe."""
    with contextlib.ExitStack() as stack:
        certs = tmp_path / "certs"
        certs.mkdir()
        subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"],
                                      input=world.root.pem, capture_output=True, check=True,
                                      timeout=30).stdout.decode().strip()
        pipe = certs / (subject_hash + ".0")
        os.mkfifo(pipe)
        if with_writer:
            writer = os.open(pipe, os.O_RDWR | os.O_NONBLOCK)
            stack.callback(os.close, writer)
        env = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(certs)}
        started = time.monotonic()
        if mode == "smtp":
            r, srv = run_smtp(run_tool, world, "leaf", [], env)
            took = time.monotonic() - started
            assert_smtp_outcome(r, srv, VERIFY + "unable to get local issuer certificate", "")
        else:
            run = run_token_mode("", extra_env=env)
            took = time.monotonic() - started
            assert_token_outcome(run, CURL_VERIFY + "unable to get local issuer certificate", "")
    assert took < UNREADABLE_RUN_LIMIT, took
