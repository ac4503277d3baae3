"""What an SMTP server writes reaches the run log and the terminal as text:
its control bytes arrive as visible escapes, the LF between reply lines
stays, and a flood is cut with a mark. Checked byte for byte in the run log
and on standard error."""
import re

import pytest

from conftest import LOG_LINE_RE, encode_request
from smtp_server import ScriptedSmtpServer, message_id, smtp_request

PREFIX = b"EnviarCorreo() Error: error al enviar el correo: "

# 1000 lines of 100 bytes: 100999 bytes of text with the LFs between them,
# of which the first 8192 are shown: 81 lines with their LFs (8181 bytes),
# then 11 bytes of the 82nd; 92807 bytes are left out.
FLOOD = b"\n".join((b"552-" if i < 999 else b"552 ") + b"f" * 100 for i in range(1000))
FLOOD_SHOWN = b"552 " + (b"f" * 100 + b"\n") * 81 + b"f" * 11 + b"[... 92807 bytes cut]"

# (id, request fields, server settings, expected message after the prefix)
CASES = [
    ("greeting", {}, {"greeting": b"554 \x1b[2J\x1b]0;owned\x07 no service"},
     b"dial failed: 554 \\x1b[2J\\x1b]0;owned\\a no service"),
    ("ehlo-and-helo", {},
     {"replies": {"EHLO": b"502 \x1b[8m",
                  "HELO": b"501-5.5.4 \x9b" b"1m\n501 5.5.4 \xc2\x85\xe2\x80\xaetxt.exe"}},
     b"dial failed: 501 5.5.4 \\x9b1m\n5.5.4 \\u0085\\u202etxt.exe"),
    ("auth", {"server": "localhost", "login": True},
     {"replies": {"AUTH": b"535 5.7.8 bad\rname\x7f"}},
     b"dial failed: SMTP AUTH failed: 535 5.7.8 bad\\rname\\x7f"),
    ("mail", {}, {"replies": {"MAIL": b"550 \x1b[1A\x1b[2K2026/12/18 00:00:00 forged line"}},
     b"send failed: sending SMTP MAIL FROM command: 550 \\x1b[1A\\x1b[2K2026/12/18 00:00:00 "
     b"forged line"),
    ("rcpt", {}, {"replies": {"RCPT": b"550 5.1.1 \x1b[31mno\x1b[0m \t\x0b\x0c"}},
     b"send failed: sending SMTP RCPT TO command: 550 5.1.1 \\x1b[31mno\\x1b[0m \\t\\v\\f, "
     b"affected recipient(s): bob@example.net"),
    ("data", {}, {"replies": {"DATA": b"554 \x00\x1bc\xe2\x80\xa8"}},
     b"send failed: sending SMTP DATA command: 554 \\x00\\x1bc\\u2028"),
    ("end-of-data", {}, {"replies": {".": FLOOD}},
     b"send failed: closing SMTP DATA writer: " + FLOOD_SHOWN +
     b", affected message ID: {msgid}"),
    # An ordinary reply, not UTF-8 and with quotes and backslashes, keeps
    # its bytes.
    ("ordinary", {}, {"replies": {"MAIL": b"550 5.7.1 \"ung\xfcltig\" \\ 'x'"}},
     b"send failed: sending SMTP MAIL FROM command: 550 5.7.1 \"ung\xfcltig\" \\ 'x'"),
]


@pytest.mark.parametrize("fields,settings,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_server_text_reaches_log_and_stderr_as_text(run_tool, fields, settings, expected):
    with ScriptedSmtpServer(**settings) as srv:
        r = run_tool(encode_request(smtp_request(srv.port, **fields)))
        srv.wait_closed()
    assert r.returncode == 2
    assert r.stdout == b""
    msgid = message_id(srv.data or srv.partial_data)
    line = PREFIX + expected.replace(b"{msgid}", str(msgid).encode()) + b"\n"
    assert re.fullmatch(LOG_LINE_RE.encode() + re.escape(line), r.log, re.S), r.log[:300]
    # The echo on standard error is the run log's line, byte for byte.
    assert r.stderr.endswith(r.log)
