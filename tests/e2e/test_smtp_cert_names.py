"""The server certificate's names, byte for byte: certificates made here by
the test CA with names no library would write (a NUL inside a DNS entry or
after a common name, an 8-bit byte, IP entries of odd lengths, wildcards in
every place) and server texts that a resolver dials as an address but that
are not written as one ("127.1", "0177.0.0.1"). Each must fail the
verification by name, with nothing sent after the handshake."""
import datetime
import os
import socket
import ssl
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import ExtensionOID, NameOID

from smtp_server import ScriptedSmtpServer, b64, log_message, smtp_request
from smtp_server import tls_files  # noqa: F401  (fixture)
from conftest import binary_path, encode_request
from der import dns_entry, ip_entry, seq
from test_attachments import in_own_mount_namespace

HOST = socket.gethostname().split(".")[0]
EHLO = "EHLO " + HOST
PREFIX = "EnviarCorreo() Error: error al enviar el correo: "
TAIL = ["NOOP", "MAIL FROM:<ana@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<bob@example.net>", "DATA", "NOOP", "RSET", "QUIT"]


class RawNameCertificate:
    """A server certificate from the CA of `trusted` (a smtp_server.TlsFiles,
    whose CA the tool trusts) with the raw GeneralNames `alt_names` as its
    subjectAltName (None: no subjectAltName at all) and the given common
    names in its subject, each (text, ASN.1 string type). Stands in for a
    TlsFiles in ScriptedSmtpServer."""

    def __init__(self, directory, trusted, alt_names=None, common_names=()):
        self._trusted = trusted
        ca = trusted.ca
        ca_key = serialization.load_pem_private_key(ca.private_key_pem.bytes(), None)
        ca_cert = x509.load_pem_x509_certificate(ca.cert_pem.bytes())
        key = ec.generate_private_key(ec.SECP256R1())
        subject = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "quillrelay tests")]
        subject += [x509.NameAttribute(NameOID.COMMON_NAME, text, _type=kind)
                    for text, kind in common_names]
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name(subject))
                   .issuer_name(ca_cert.subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=1)))
        if alt_names is not None:
            builder = builder.add_extension(x509.UnrecognizedExtension(
                ExtensionOID.SUBJECT_ALTERNATIVE_NAME, seq(*alt_names)),
                critical=False)
        cert = builder.sign(ca_key, hashes.SHA256())
        self.chain_path = os.path.join(directory, "raw-name-%x.pem" % id(self))
        with open(self.chain_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    def server_context(self, sni_log=None, maximum_version=None, ask_client_cert=False):
        # The same call as the scripted server's own certificates take; these
        # cases never limit the version or ask for a client certificate.
        assert maximum_version is None and not ask_client_cert
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.chain_path)
        if sni_log is not None:
            ctx.sni_callback = lambda sock, name, context: sni_log.append(name)
        return ctx

    def client_env(self):
        return self._trusted.client_env()


def _ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


UTF8 = _ASN1Type.UTF8String
BMP = _ASN1Type.BMPString
LOOPBACK4 = bytes([127, 0, 0, 1])

# id: (server text, subjectAltName entries or None, common names)
REFUSED = {
    "san-nul-inside": ("localhost", [dns_entry(b"localhost\x00.evil.example")], ()),
    "cn-only-trailing-nul": ("localhost", None, [("localhost\x00", UTF8)]),
    "cn-only-trailing-nul-bmp": ("localhost", None, [("localhost\x00", BMP)]),
    "cn-nul-inside": ("localhost", None, [("localhost\x00.evil.example", UTF8)]),
    "san-8bit-byte": ("localhost", [dns_entry(b"localhost\x80")], ()),
    "san-8bit-byte-inside": ("localhost", [dns_entry(b"local\x80host")], ()),
    "ip-entry-of-5-bytes": ("127.0.0.1", [ip_entry(LOOPBACK4 + b"\x00")], ()),
    "ip-entry-of-3-bytes": ("127.0.0.1", [ip_entry(LOOPBACK4[:3])], ()),
    "wildcard-alone": ("localhost", [dns_entry(b"*")], ()),
    "wildcard-over-the-apex": ("localhost", [dns_entry(b"*.localhost")], ()),
    "wildcard-partial-left": ("localhost", [dns_entry(b"*host")], ()),
    "wildcard-partial-right": ("localhost", [dns_entry(b"local*")], ()),
    "wildcard-inside": ("localhost", [dns_entry(b"lo*st")], ()),
    "wildcard-in-cn": ("localhost", None, [("*", UTF8)]),
    # Dialled as 127.0.0.1 by the resolver, but not written as an address:
    # checked as a host name, never against an IP entry.
    "short-form-vs-127.0.0.1": ("127.1", [ip_entry(LOOPBACK4)], ()),
    "octal-vs-177.0.0.1": ("0177.0.0.1", [ip_entry(bytes([177, 0, 0, 1]))], ()),
    "octal-vs-127.0.0.1": ("0177.0.0.1", [ip_entry(LOOPBACK4)], ()),
}


@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit"])
@pytest.mark.parametrize("case", list(REFUSED))
def test_certificate_names_that_match_nothing(run_tool, tls_files, tmp_path, case, implicit):
    server, alt_names, common_names = REFUSED[case]
    files = RawNameCertificate(str(tmp_path), tls_files, alt_names, common_names)
    with ScriptedSmtpServer(tls=files, implicit_tls=implicit) as srv:
        doc = smtp_request(srv.port, server=server, login=True, ssl=implicit)
        r = run_tool(encode_request(doc), env=files.client_env())
        srv.wait_closed()
    assert r.returncode == 2, (r.stderr, srv.errors)
    assert r.stdout == b""
    assert log_message(r) == (PREFIX + "dial failed: tls: failed to verify certificate: "
                              "certificate is not valid for " + server)
    # Nothing after the handshake: no AUTH, no MAIL FROM.
    assert srv.commands == ([] if implicit else [EHLO, "STARTTLS"])


ACCEPTED = {
    # The same reader takes well-formed names of each kind.
    "ip-entry-of-4-bytes": ("127.0.0.1", [dns_entry(b"other.example"), ip_entry(LOOPBACK4)], ()),
    "ip-entry-of-16-bytes": ("[::1]", [ip_entry(bytes(15) + b"\x01")], ()),
    "dns-entry-after-a-bad-one": ("localhost",
                                  [dns_entry(b"localhost\x00"), dns_entry(b"localhost")], ()),
    "cn-only-bmp": ("localhost", None, [("localhost", BMP)]),
}


@pytest.mark.parametrize("case", list(ACCEPTED))
def test_certificate_names_read_whole(run_tool, tls_files, tmp_path, case):
    server, alt_names, common_names = ACCEPTED[case]
    host = "127.0.0.1"
    if server == "[::1]":
        if not _ipv6_loopback_available():
            pytest.skip("no IPv6 loopback")
        host = "::1"
    files = RawNameCertificate(str(tmp_path), tls_files, alt_names, common_names)
    with ScriptedSmtpServer(tls=files, host=host) as srv:
        doc = smtp_request(srv.port, server=server, login=True)
        r = run_tool(encode_request(doc), env=files.client_env())
    assert r.returncode == 0, (r.stderr, r.log, srv.errors)
    assert srv.commands[:3] == [EHLO, "STARTTLS", EHLO]
    assert srv.commands[-len(TAIL):] == TAIL


# A host name written with its root dot is the same host (RFC 6125 compares
# names without it), whichever side has the dot, and goes out as SNI
# without it (RFC 6066 section 3). The system's /etc/hosts need not know
# "localhost.", so the run gets one of its own that does.
PRIVATE_HOSTS = "127.0.0.1 localhost localhost.\n"
LOGIN = ["AUTH LOGIN", b64("ana@example.com"), b64("app-password")]

# id: (server text, subjectAltName entries, None for the CA's usual
# certificate for localhost and 127.0.0.1)
ROOT_DOT = {
    "dot-on-the-server-name": ("localhost.", None),
    "dot-on-the-only-entry": ("localhost", [dns_entry(b"localhost.")]),
    "dot-on-both": ("localhost.", [dns_entry(b"localhost.")]),
}


def private_hosts_launcher(tmp_path):
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("no user and mount namespaces here: %r" % probe.stderr)
    hosts = tmp_path / "hosts"
    hosts.write_text(PRIVATE_HOSTS)
    return in_own_mount_namespace(tmp_path, [("/etc/hosts", hosts)])


@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit"])
@pytest.mark.parametrize("case", list(ROOT_DOT))
def test_root_dot_names_the_same_host(run_tool, tls_files, tmp_path, case, implicit):
    server, alt_names = ROOT_DOT[case]
    files = tls_files if alt_names is None else RawNameCertificate(str(tmp_path), tls_files,
                                                                   alt_names)
    launcher = private_hosts_launcher(tmp_path)
    with ScriptedSmtpServer(tls=files, implicit_tls=implicit) as srv:
        doc = smtp_request(srv.port, server=server, login=True, ssl=implicit)
        r = run_tool(encode_request(doc), binary=launcher,
                     env={**files.client_env(), "QUILLRELAY_REAL_BIN": str(binary_path())})
    assert r.returncode == 0, (r.stderr, r.log, srv.errors)
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.log == b""
    opening = [EHLO] if implicit else [EHLO, "STARTTLS", EHLO]
    assert srv.commands == opening + LOGIN + TAIL
    assert srv.sni == ["localhost"]
