#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/seeds/<target>/ from the transcripts
below (SMTP conversations as Postfix, Gmail and Exchange Online hold them,
token service replies, proxy settings, Windows command lines). Each target's
input layout is described at the top of its source file. Rerun after
changing a transcript; libFuzzer takes the files as they are."""
import base64
import gzip
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from der import der, dns_entry, ip_entry, rdn, seq  # noqa: E402  (shared with the e2e tests)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def crlf(*lines):
    return "".join(line + "\r\n" for line in lines).encode()


POSTFIX_EHLO = ["250-mx.example.com", "250-PIPELINING", "250-SIZE 10240000",
                "250-VRFY", "250-ETRN", "250-ENHANCEDSTATUSCODES", "250-8BITMIME",
                "250-SMTPUTF8", "250 DSN"]
TRANSACTION_3 = ["250 2.0.0 Ok", "250 2.1.0 Ok", "250 2.1.5 Ok", "250 2.1.5 Ok",
                 "250 2.1.5 Ok", "354 End data with <CR><LF>.<CR><LF>",
                 "250 2.0.0 Ok: queued as 4Xq9Zt1KxBz9", "250 2.0.0 Ok",
                 "250 2.0.0 Ok", "221 2.0.0 Bye"]
TRANSACTION_1 = ["250 2.0.0 OK  1734417000 x1-20020a05.7 - gsmtp",
                 "250 2.1.0 OK x1-20020a05.7 - gsmtp",
                 "250 2.1.5 OK x1-20020a05.7 - gsmtp",
                 "354  Go ahead x1-20020a05.7 - gsmtp",
                 "250 2.0.0 OK  1734417001 x1-20020a05.7 - gsmtp",
                 "250 2.0.0 OK  1734417001 x1-20020a05.7 - gsmtp",
                 "250 2.1.5 Flushed x1-20020a05.7 - gsmtp",
                 "221 2.0.0 closing connection x1-20020a05.7 - gsmtp"]
GMAIL_EHLO = ["250-smtp.gmail.com at your service, [203.0.113.7]", "250-SIZE 35882577",
              "250-8BITMIME", "250-STARTTLS", "250-ENHANCEDSTATUSCODES",
              "250-PIPELINING", "250-CHUNKING", "250 SMTPUTF8"]
GMAIL_EHLO_TLS = ["250-smtp.gmail.com at your service, [203.0.113.7]",
                  "250-SIZE 35882577", "250-8BITMIME",
                  "250-AUTH LOGIN PLAIN XOAUTH2 PLAIN-CLIENTTOKEN OAUTHBEARER XOAUTH",
                  "250-ENHANCEDSTATUSCODES", "250-PIPELINING", "250-CHUNKING",
                  "250 SMTPUTF8"]
O365_EHLO = ["250-AM0PR01CA0001.outlook.office365.com Hello [203.0.113.7]",
             "250-SIZE 157286400", "250-PIPELINING", "250-DSN",
             "250-ENHANCEDSTATUSCODES", "250-STARTTLS", "250-8BITMIME",
             "250-BINARYMIME", "250-CHUNKING", "250 SMTPUTF8"]
O365_EHLO_TLS = [l.replace("250-STARTTLS", "250-AUTH LOGIN XOAUTH2") for l in O365_EHLO]
GOOGLE_ERROR = base64.b64encode(json.dumps(
    {"status": "400", "schemes": "Bearer",
     "scope": "https://mail.google.com/"}).encode()).decode()

SESSIONS = {
    # flags: 1 token, 2 implicit TLS, 4 LOGIN, 8 localhost, 16 end is a
    # time-out, 32 handshake fails, 64 content fails, 128 one recipient.
    "postfix-plain": (0, [], 0, crlf("220 mx.example.com ESMTP Postfix (Debian/GNU)",
                                      *POSTFIX_EHLO, *TRANSACTION_3)),
    "postfix-plain-bytewise": (0, [1], 0, crlf("220 mx.example.com ESMTP Postfix",
                                               *POSTFIX_EHLO, *TRANSACTION_3)),
    "postfix-pipelined-cuts": (0, [7, 1, 200, 3], 0, crlf(
        "220 mx.example.com ESMTP Postfix", *POSTFIX_EHLO, *TRANSACTION_3)),
    "o365-login-starttls": (4, [], 0, crlf(
        "220 AM0PR01CA0001.outlook.office365.com Microsoft ESMTP MAIL Service ready",
        *O365_EHLO, "220 2.0.0 SMTP server ready", *O365_EHLO_TLS,
        "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 Authentication successful",
        *TRANSACTION_3)),
    "login-refused": (4, [], 0, crlf(
        "220 AM0PR01CA0001.outlook.office365.com Microsoft ESMTP MAIL Service ready",
        *O365_EHLO, "220 2.0.0 SMTP server ready", *O365_EHLO_TLS,
        "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
        "535 5.7.139 Authentication unsuccessful, the user credentials were incorrect.",
        "501 5.5.4 Invalid arguments", "221 2.0.0 Service closing transmission channel")),
    "login-implicit-tls": (2 | 4, [], 0, crlf(
        "220 smtp.example.net ESMTP ready", "250-smtp.example.net",
        "250-AUTH PLAIN LOGIN", "250-AUTH=PLAIN LOGIN", "250 8BITMIME",
        "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 Authentication successful",
        *TRANSACTION_3)),
    "gmail-xoauth2": (1 | 128, [], 0, crlf(
        "220 smtp.gmail.com ESMTP x1-20020a05.7 - gsmtp", *GMAIL_EHLO,
        "220 2.0.0 Ready to start TLS", *GMAIL_EHLO_TLS, "235 2.7.0 Accepted",
        *TRANSACTION_1)),
    "gmail-xoauth2-refused": (1, [], 0, crlf(
        "220 smtp.gmail.com ESMTP x1-20020a05.7 - gsmtp", *GMAIL_EHLO,
        "220 2.0.0 Ready to start TLS", *GMAIL_EHLO_TLS, "334 " + GOOGLE_ERROR,
        "535-5.7.8 Username and Password not accepted. For more information, go to",
        "535 5.7.8  https://support.google.com/mail/?p=BadCredentials x1-20020a05.7 - gsmtp",
        "221 2.0.0 closing connection x1-20020a05.7 - gsmtp")),
    "helo-fallback-rcpt-refused": (0, [], 0, crlf(
        "220 legacy.example.org SMTP Sendmail 8.8.8 ready",
        "502 5.5.2 Error: command not recognized", "250 legacy.example.org",
        "250 2.0.0 Ok", "250 2.1.0 Ok", "550 5.1.1 <to@example.com>: Recipient address rejected: User unknown",
        "250 2.1.5 Ok", "451 4.3.0 Temporary lookup failure", "250 2.0.0 Ok",
        "221 2.0.0 Bye")),
    "data-refused-lf-only": (8 | 4 | 16, [], 0, "\n".join([
        "220 localhost ESMTP", "250-localhost", "250 AUTH LOGIN",
        "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok", "250 ok", "250 ok",
        "250 ok", "250 ok", "250 ok", "354 go",
        "552 5.3.4 Message size exceeds fixed maximum message size", "250 ok", "221 bye", ""]).encode()),
    "injected-after-starttls": (1 | 128, [], 0, crlf(
        "220 smtp.gmail.com ESMTP", *GMAIL_EHLO) + crlf(
        "220 2.0.0 Ready to start TLS", "250-injected", "250 AUTH XOAUTH2") + crlf(
        *GMAIL_EHLO_TLS, "235 2.7.0 Accepted", *TRANSACTION_1)),
}


def cuts_ending_at(transcript, marker):
    """Read sizes that end one read right after `marker` (a STARTTLS 220:
    what the reader holds beyond it is dropped), then reads of 64 bytes."""
    end = transcript.index(marker) + len(marker)
    cuts = [255] * (end // 255) + ([end % 255] if end % 255 else []) + [64]
    assert len(cuts) < 16
    return cuts


for name in ("o365-login-starttls", "login-refused", "gmail-xoauth2",
             "gmail-xoauth2-refused"):
    flags, _, limit, transcript = SESSIONS[name]
    SESSIONS[name] = (flags, cuts_ending_at(transcript, b"Ready to start TLS\r\n" if b"Ready to start TLS" in transcript
                                            else b"server ready\r\n"), limit, transcript)
flags, _, limit, transcript = SESSIONS["injected-after-starttls"]
SESSIONS["injected-after-starttls"] = (
    flags, cuts_ending_at(transcript, b"250 AUTH XOAUTH2\r\n"), limit, transcript)

for name, (flags, cuts, limit, transcript) in SESSIONS.items():
    write("smtp_session_fuzz", name,
          bytes([flags, len(cuts)]) + bytes(cuts) + bytes([limit]) + transcript)
    write("smtp_reply_fuzz", name, bytes([len(cuts)]) + bytes(cuts) + transcript)
# Two false alarms of a check that looked for the secret in the error text:
# the server sent the Base64 password's tail after a byte quoted as "\x9c";
# a third LOGIN challenge decodes to text that holds the password.
write("smtp_session_fuzz", "echoed-secret-tail", base64.b64decode(
    "HAAAMjIwIGxvb3N0IEVTTVRQCjI1MC1sb2MzAAAAAAAAAGFsaG9zdAoyNTAgQVVUSCBMT0dJTgoz0cvfqaexk5xIY3RX"
    "bkU1SVd0VE0yTnlNM1E9Y201AW+dnZ2dnZ2dnZ2dnTAuMCBPaw0KMnhCejk1MCAyLjAuMCA="))
write("smtp_session_fuzz", "challenge-holds-password", bytes([8 | 4, 0, 0]) + crlf(
    "220 localhost ESMTP", "250-localhost", "250 AUTH LOGIN", "334 VXNlcm5hbWU6",
    "334 UGFzc3dvcmQ6", "334 " + base64.b64encode(b"Usernamepw-Zq9!kS3cr3t").decode()))
# A server that writes terminal controls into its replies (as UTF-8 and as
# bare C1 bytes), reorders text, and floods a reply past the cap of what an
# error shows.
HOSTILE = crlf("220 mx.example.com ESMTP", *POSTFIX_EHLO, "250 2.0.0 Ok") + \
    b"550-5.7.1 \x1b[2J\x1b]0;owned\x07\r\n550-\xc2\x9b2J \x9b2J \xe2\x80\xaetxt\r\n" + \
    b"550 \x7f\x00\t\x0b\x0c\r\r\n" + crlf("250 2.0.0 Ok") + \
    crlf(*["552-" + "f" * 400] * 30, "552 end")
write("smtp_session_fuzz", "hostile-controls-and-flood", bytes([128, 0, 0]) + HOSTILE)
write("smtp_reply_fuzz", "hostile-controls-and-flood", bytes([0]) + HOSTILE)
write("smtp_reply_fuzz", "refused-line-of-controls", bytes([0]) + b"2x0 " + b"\x1b" * 4000 + b"\r\n")
write("smtp_reply_fuzz", "long-and-malformed", bytes([2, 5, 0]) + crlf(
    "250-" + "x" * 4092, "250 last", "2500", "25", "", "099 low", "250-a", "251 b"))

TOKEN = "ya29.a0AfB_byC1x2y3z4-EXAMPLE_TOKEN_9kQ"
REPLIES = {
    "google": {"access_token": TOKEN, "expires_in": 3599, "scope": "https://mail.google.com/",
               "token_type": "Bearer"},
    "escaped": '{"access_token":"ya29.\\u0041\\/b\\"c\\ud83d\\ude00","expires_in":3599}',
    "error": {"error": "invalid_grant", "error_description": "Token has been expired or revoked."},
    "wrong-type": {"access_token": 12345, "token_type": "Bearer"},
    "null": "null",
    "nested": {"data": {"access_token": "inner"}, "Access_Token": "case", "access_token": None},
}
# Encoding byte: index into the target's list (0 none, 1 gzip, 2 x-gzip, 5
# br); +128 bounds the body at 64 bytes.
for name, reply in REPLIES.items():
    body = (reply if isinstance(reply, str) else json.dumps(reply)).encode()
    write("token_reply_fuzz", name, bytes([0, 0]) + body)
    gz = gzip.compress(body, mtime=0)
    write("token_reply_fuzz", name + "-gzip", bytes([1, 3, 10, 1, 0]) + gz)
write("token_reply_fuzz", "gzip-with-name-and-bound",
      bytes([128 + 2, 0]) + gzip.compress(json.dumps(REPLIES["google"]).encode(), mtime=1)[:3]
      + bytes([0x08]) + b"\0" * 6 + b"reply.json\0")
write("token_reply_fuzz", "br", bytes([5, 0]) + b"\x1b\x03\x00\xf8\xa5")

PROXY = [
    ("localhost,127.0.0.1,::1", ".internal.example.com, 10.0.0.0/8", "[::1]", 443,
     "http://proxy.example.com:3128"),
    ("*.example.com:8443", "fd00::/8,[fe80::1]:443", "api.EXAMPLE.com", 8443,
     "https://user:pw@proxy:8080/"),
    ("example.com", "", "token.example.com", 443, "http://[2001:db8::1]:3128"),
    ("192.168.0.0/16", " *", "192.168.1.20", 443, "proxy.example.com:3128"),
    ("::ffff:1.2.3.4", "1.2.3.4/32", "::FFFF:1.2.3.4", 443, "http://[fe80::1%25eth0]:8080/a?b#c"),
]


def provider_string(s):
    # FuzzedDataProvider.ConsumeRandomLengthString: a backslash doubles, a
    # backslash and any other byte ends the string.
    return s.encode().replace(b"\\", b"\\\\") + b"\\ "


for i, (first, second, host, port, proxy) in enumerate(PROXY):
    write("proxy_rules_fuzz", "rules-%d" % i,
          provider_string(first) + provider_string(second) + provider_string(host)
          + proxy.encode() + struct.pack(">H", port))

LINES = [
    'quillrelay.exe eyJzZXJ2ZXIiOiJzbXRwLmV4YW1wbGUuY29tIn0=',
    '"C:\\Program Files\\quillrelay\\quillrelay.exe" "a b" c\\"d e\\\\\\\\"f g" h""i',
    '"C:\\q.exe"next "x""y" \\\\\\"z\\\\ ""\t"\t"',
    'q.exe Fran\u00e7ois \U0001F600 \ud800 "\u00e9t\u00e9\\"',
]
for i, line in enumerate(LINES):
    write("command_line_fuzz", "line-%d" % i, line.encode("utf-16-le", "surrogatepass"))

REQUEST = {
    "server": "smtp.example.com", "port": 587, "oauth": False, "ssl": False, "login": True,
    "user": "user@example.com", "oauthuuid": "", "pass": "secret",
    "from": "Jos\u00e9 Remitente <from@example.com>", "to": "to@example.com, Otro <b@example.org>",
    "cc": "cc@example.com", "bcc": "bcc@example.com", "subject": "Informe mensual \u00fcber",
    "body": "<p>Hola</p>", "AccessToken": "", "files": ["/tmp/a.pdf", "informe.txt"],
}
write("json_fuzz", "request", json.dumps(REQUEST).encode())
write("json_fuzz", "token-request", json.dumps(
    {"Server": "smtp.gmail.com", "Port": 587, "Oauth": True, "OauthUUID": "5f0c9a7e",
     "User": "u@gmail.com", "From": "u@gmail.com", "To": "a@b.c", "Subject": "s",
     "Body": "b", "Files": None}).encode())
write("json_fuzz", "types", b'{"port":"587","ssl":1,"files":[1,"a"],"to":["x"],"server":null}')

# mail_writer_fuzz: From, To, Cc, Bcc, Subject as provider strings, then the
# file count and per-file choices taken from the end, then the body.
subject = "Informe mensual: r\u00e9sum\u00e9 \u00fcber die Ergebnisse " * 4
body = ("L\u00ednea con acentos y = signos, tabs\t y espacios al final   \n"
        ".punto al comienzo\r\n" + "x" * 900 + "\n") * 3
write("mail_writer_fuzz", "long-subject-body",
      provider_string("Jos\u00e9 P\u00e9rez <from@example.com>")
      + provider_string("to@example.com") + provider_string("Ana <cc@example.com>")
      + provider_string("") + provider_string(subject) + body.encode() + bytes([0]))
# Words past a line's 998 octets: a display name, a subject, and one kept
# file whose name is too long for its part headers (the file's choices come
# from the end: count 1, opens, reads, a step, kept).
write("mail_writer_fuzz", "long-words",
      provider_string('"' + "N" * 1000 + '" <from@example.com>')
      + provider_string("to@example.com") + provider_string('"ana maria"@x.test')
      + provider_string("") + provider_string("x" * 998 + " fin")
      + provider_string("/datos/" + "\u6f22" * 300 + ".pdf") + provider_string("%PDF-1.4")
      + b"Hola\r\n" + bytes([1, 0, 5, 0, 0, 1]))
write("mail_writer_fuzz", "plain-ascii",
      provider_string("from@example.com") + provider_string("to@example.com")
      + provider_string("") + provider_string("") + provider_string("Hello")
      + b"Hello,\r\nplain text body.\r\n" + bytes([0]))

# cert_der_fuzz: certificates in DER, built here field by field (no key or
# signature needed: the reader checks neither), with the name shapes the
# reader must get right.


def certificate(subject, alt_names=None):
    algorithm = seq(der(0x06, bytes.fromhex("2a8648ce3d040302")))
    tbs = [der(0xA0, der(0x02, b"\x02")), der(0x02, b"\x01\x23"), algorithm,
           seq(rdn(b"\x55\x04\x0a", 0x13, b"Test CA")),
           seq(der(0x17, b"250101000000Z"), der(0x17, b"350101000000Z")),
           seq(*subject),
           seq(seq(der(0x06, bytes.fromhex("2a8648ce3d0201"))), der(0x03, b"\x04" * 66))]
    if alt_names is not None:
        san = seq(der(0x06, b"\x55\x1d\x11"), der(0x04, seq(*alt_names)))
        tbs.append(der(0xA3, seq(san)))
    return seq(seq(*tbs), algorithm, der(0x03, b"\x00\x30\x00"))


CN = b"\x55\x04\x03"
write("cert_der_fuzz", "dns-and-ip", certificate(
    [rdn(CN, 0x0C, b"mail.example.com")],
    [dns_entry(b"mail.example.com"), dns_entry(b"*.example.net"),
     ip_entry(b"\x7f\x00\x00\x01"), ip_entry(b"\x00" * 15 + b"\x01")]))
write("cert_der_fuzz", "nul-in-dns", certificate(
    [], [dns_entry(b"localhost\x00.evil.example"), ip_entry(b"\x7f\x00\x00\x01\x00")]))
write("cert_der_fuzz", "cn-only", certificate(
    [rdn(CN, 0x13, b"localhost\x00"), rdn(CN, 0x1E, "caf\u00e9".encode("utf-16-be")),
     rdn(CN, 0x1C, "x\U0001F600".encode("utf-32-be")), rdn(CN, 0x14, b"caf\xe9")]))
write("cert_der_fuzz", "other-alt-names", certificate(
    [rdn(b"\x55\x04\x0a", 0x0C, b"Org")],
    [der(0x81, b"a@example.com"), der(0x86, b"https://example.com/"),
     der(0xA4, seq(rdn(CN, 0x0C, b"x"))), dns_entry(b"x" * 300)]))

# canonical_name_fuzz: a selector byte (0 one Name, 1 two Names in a row,
# 2 a certificate), then DER. The names hold every string type a subject
# uses, the white space and case that canonical forms fold, and
# multi-valued RDNs in both orders, so that pairs that OpenSSL finds equal
# are at hand.
O, C, OU = b"\x55\x04\x0a", b"\x55\x04\x06", b"\x55\x04\x0b"
EMAIL = bytes.fromhex("2a864886f70d010901")
SERIAL = b"\x55\x04\x05"


def ava(oid, tag, value):
    return seq(der(0x06, oid), der(tag, value))


NAMES = {
    "utf8": seq(rdn(C, 0x13, b"US"), rdn(O, 0x0C, b"Example Org"), rdn(CN, 0x0C, b"Example CA")),
    "folded": seq(rdn(C, 0x13, b"us"), rdn(O, 0x13, b"  EXAMPLE\t\tOrg "),
                  rdn(CN, 0x14, b"example\x0b\x0dca")),
    "wide": seq(rdn(CN, 0x1E, "Caf\u00e9 \u00c9t\u00e9".encode("utf-16-be")),
                rdn(OU, 0x1C, "x\U0001F600 Y".encode("utf-32-be"))),
    "latin1": seq(rdn(O, 0x13, b"Caf\xe9 \xc9t\xe9"), rdn(EMAIL, 0x16, b"CA@Example.COM")),
    "multi-valued": seq(der(0x31, ava(CN, 0x0C, b"b") + ava(O, 0x0C, b"A"))),
    "multi-valued-other-order": seq(der(0x31, ava(O, 0x0C, b"a") + ava(CN, 0x13, b"B"))),
    "numeric-and-empty": seq(rdn(SERIAL, 0x12, b"0123 45"), rdn(OU, 0x0C, b""),
                             rdn(CN, 0x0C, b"   ")),
    "empty": seq(),
    "refused": seq(rdn(CN, 0x1A, b"visible"), rdn(CN, 0x1E, b"\xd8\x00"),
                   rdn(CN, 0x0C, b"\xed\xa0\x80")),
}
for name, value in NAMES.items():
    write("canonical_name_fuzz", "name-" + name, b"\x00" + value)
for a, b in (("utf8", "folded"), ("multi-valued", "multi-valued-other-order"),
             ("wide", "latin1"), ("empty", "numeric-and-empty")):
    write("canonical_name_fuzz", "pair-%s-%s" % (a, b), b"\x01" + NAMES[a] + NAMES[b])
write("canonical_name_fuzz", "certificate-built", b"\x02" + certificate([
    rdn(CN, 0x0C, b"mail.example.com"), der(0x31, ava(O, 0x13, b"Org") + ava(C, 0x13, b"US"))]))

# server_name_fuzz: the server name, then one line per certificate entry
# (D dNSName, I iPAddress bytes, A iPAddress as a literal, C/P/T/B/U a CN
# of that string type, E an empty subjectAltName). The cases where OpenSSL's
# own host check and the shared matcher used to part, and their neighbours.
SERVER_NAMES = {
    "root-dot-on-the-name": b"localhost.\nDlocalhost",
    "root-dot-on-a-dns-entry": b"localhost\nDlocalhost.",
    "root-dot-on-a-one-label-entry": b"mail\nDmail.",
    "root-dot-fqdn": b"mail.example.com.\nDmail.example.com",
    "root-dot-wildcard": b"mail.example.com.\nD*.example.com.",
    "root-dot-on-a-cn": b"localhost.\nClocalhost",
    "leading-dot-vs-subdomain": b".example.com\nDmail.example.com",
    "leading-dot-vs-wildcard": b".example.com\nD*.example.com",
    "leading-dot-vs-itself": b".example.com\nD.example.com",
    "literal-star": b"*\nD*",
    "literal-partial-star": b"*x\nD*x",
    "literal-star-inside": b"a*b\nDa*b",
    "wildcard-as-server-name": b"*.example.com\nD*.example.com",
    "space-in-both": b"a b\nDa b",
    "8bit-in-both": b"m\xe4il\nDm\xe4il",
    "nul-in-the-name": b"local\x00host\nDlocalhost",
    "nul-in-the-entry": b"localhost\nDlocalhost\x00.evil.example",
    "ip-entry": b"127.0.0.1\nA127.0.0.1\nDother.example",
    "ipv6-bracketed": b"[::1]\nA::1",
    "ip-with-root-dot": b"127.0.0.1.\nD127.0.0.1\nA127.0.0.1",
    "short-form-vs-ip": b"127.1\nA127.0.0.1",
    "ip-entry-of-5-bytes": b"127.0.0.1\nI\x7f\x00\x00\x01\x00",
    "cn-only": b"localhost\nClocalhost",
    "cn-beside-dns": b"localhost\nDother.example\nClocalhost",
    "cn-teletex-latin1": b"caf\xe9\nTcaf\xe9",
    "cn-bmp": b"localhost\nB" + "localhost".encode("utf-16-be"),
    "empty-alt-names-and-cn": b"localhost\nE\nClocalhost",
    "no-name-at-all": b"localhost",
}
for name, value in SERVER_NAMES.items():
    write("server_name_fuzz", name, value)

# pem_bundle_fuzz: bundle files. Real certificates from trustme (keys and
# serials differ at each run; any run's will do), in the shapes the reader
# takes as plain and a few it must leave to OpenSSL.
import trustme  # noqa: E402  (the e2e tests' certificate maker)

ca = trustme.CA(organization_name="Example Org")
leaf = ca.issue_cert("mail.example.com")
ca_pem = ca.cert_pem.bytes()
leaf_pem = leaf.cert_chain_pems[0].bytes()
built = certificate([rdn(CN, 0x13, b"Built  CA"), rdn(O, 0x1E, "\u00c9x".encode("utf-16-be"))])
built_pem = (b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(built)
             + b"-----END CERTIFICATE-----\n")
PEMS = {
    "trustme-chain": b"# Example Org\n" + ca_pem + b"\nleaf\n" + leaf_pem,
    "duplicate-subjects": ca_pem + built_pem + ca_pem,
    "crlf-last-line-open": (built_pem + ca_pem).replace(b"\n", b"\r\n")[:-2],
    "trusted-and-header": ca_pem.replace(b"CERTIFICATE", b"TRUSTED CERTIFICATE") + built_pem
    + b"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + base64.encodebytes(built)
    + b"-----END CERTIFICATE-----\n",
    "empty": b"",
}
for name, value in PEMS.items():
    write("pem_bundle_fuzz", name, value)
write("canonical_name_fuzz", "certificate-trustme",
      b"\x02" + base64.b64decode(b"".join(ca_pem.splitlines()[1:-1])))
# OpenSSL clears a BIT STRING's unused bits when it writes a certificate
# out again: a signature with them set reads back as other bytes.
unused_bits = certificate([rdn(CN, 0x0C, b"Unused bits")])
assert unused_bits.endswith(bytes.fromhex("0303003000"))
unused_bits = unused_bits[:-5] + bytes.fromhex("030306303e")
write("pem_bundle_fuzz", "signature-unused-bits-set",
      b"-----BEGIN CERTIFICATE-----\r\n" + base64.encodebytes(unused_bits).replace(b"\n", b"\r\n")
      + b"-----END CERTIFICATE-----")
# Registered-type files: the size of the pieces they are read in, the
# extension asked, the text (media_types_fuzz.cc).
MIME_TYPES = (b"# comment line\napplication/pdf\t\t\t\tpdf\n"
              b"text/html\t\t\t\t\thtml htm shtml  # trailing comment\n"
              b"application/x-nothing\n\nimage/JPEG jpg JPE\n")
GLOBS2 = (b"# This file was automatically generated by the\n"
          b"80:text/html:*.html\n50:application/xhtml+xml:*.html\n"
          b"50:text/x-c++src:*.C:cs\n50:text/x-c++src:*.C\n50:text/x-csrc:*.c\n"
          b"50:application/x-compressed-tar:*.tar.gz\n50:application/pdf:*.pdf\r\n"
          b"10:text/plain; charset=\"x\\\"y\":*.txt\n")
MEDIA = {
    "mime-types-htm": (7, b".htm", MIME_TYPES),
    "mime-types-jpe-bytewise": (1, b".JPE", MIME_TYPES),
    "globs2-c": (16, b".c", GLOBS2),
    "globs2-html-crlf": (64, b"html", GLOBS2.replace(b"\n", b"\r\n")),
    "globs2-txt-parameters": (256, b".txt", GLOBS2),
    "globs2-composite": (3, b".eml", b"50:message/rfc822:*.eml\n40:multipart/mixed:*.eml\n"),
}
for name, (piece, extension, text) in MEDIA.items():
    write("media_types_fuzz", name, bytes([piece - 1]) + extension + b"\n" + text)
