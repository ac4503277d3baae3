"""A real MIME parser (Python's email package, policy default) reads back
what quillrelay_compose writes: the same subject, names, body and
byte-identical attachments."""
import email
import email.header
import email.policy
import email.utils
import json
import os
import pathlib
import subprocess

import pytest

from conftest import ROOT, WINDOWS, command, native_path, windows_exe_dir


def compose_path():
    # Built beside the tool, so a run pointed at another build directory
    # through QUILLRELAY_BIN does not pick up a stale composer from build/.
    if "QUILLRELAY_COMPOSE" in os.environ:
        return pathlib.Path(os.environ["QUILLRELAY_COMPOSE"])
    if WINDOWS:
        return windows_exe_dir() / "quillrelay_compose.exe"
    if "QUILLRELAY_BIN" in os.environ:
        return pathlib.Path(os.environ["QUILLRELAY_BIN"]).with_name("quillrelay_compose")
    return ROOT / "build" / "quillrelay_compose"


def compose(tmp_path, doc):
    request = tmp_path / "request.json"
    request.write_text(json.dumps(doc), encoding="utf-8")
    argv, env = command(compose_path(), [native_path(request)])
    return subprocess.run(argv, env={**os.environ, **env}, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def assert_crlf_lines(raw):
    assert b"\n" not in raw.replace(b"\r\n", b""), "bare LF"
    assert b"\r" not in raw.replace(b"\r\n", b""), "bare CR"
    for line in raw.split(b"\r\n"):
        assert len(line) <= 998


SUBJECT = ("Reunión de coordinación: señalización ferroviaria, información técnica "
           "y próximas fechas ✓")
BODY = ("Hola equipo,\n\nAdjunto los archivos del año. Línea con espacio final \n"
        + "x" * 200 + "\r\nfin = 100%\t")


def test_round_trip(tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    binary = os.urandom(3 * 1024 * 1024 + 17)
    (files / "datos.bin").write_bytes(binary)
    (files / "informe final.pdf").write_bytes(b"%PDF-1.4\n" + os.urandom(1000))
    (files / "año 2024 ñandú.txt").write_bytes("contenido en UTF-8: ¿sí?\n".encode())
    (files / "vacío").write_bytes(b"")
    paths = [files / "datos.bin", files / "informe final.pdf",
             files / "año 2024 ñandú.txt", files / "vacío"]
    doc = {
        "from": "José Pérez <jose@example.com>",
        "to": '"Zoë, Ltd." <zoe@example.com>',
        "cc": "carla@example.org, Dan Smith <dan@example.net>",
        "bcc": "hidden@example.com",
        "subject": SUBJECT,
        "body": BODY,
        "files": [native_path(p) for p in paths] + [native_path(files / "missing.txt")],
    }
    proc = compose(tmp_path, doc)
    assert proc.returncode == 0, proc.stderr
    raw = proc.stdout
    assert_crlf_lines(raw)
    msg = parse(raw)

    # The long subject starts on a continuation line, so the unfolded value
    # keeps the folding blank in front (RFC 5322 section 3.2.2).
    assert msg["subject"].lstrip(" ") == SUBJECT
    assert msg["from"].addresses[0].display_name == "José Pérez"
    assert msg["from"].addresses[0].addr_spec == "jose@example.com"
    assert msg["to"].addresses[0].display_name == "Zoë, Ltd."
    assert [(a.display_name, a.addr_spec) for a in msg["cc"].addresses] == [
        ("", "carla@example.org"), ("Dan Smith", "dan@example.net")]
    assert msg["bcc"] is None
    assert b"hidden@example.com" not in raw
    assert msg.get_content_type() == "multipart/mixed"
    assert msg["mime-version"] == "1.0"

    body = msg.get_body(preferencelist=("plain",))
    assert body.get_content().replace("\r\n", "\n") == BODY.replace("\r\n", "\n")

    attachments = list(msg.iter_attachments())
    assert [a.get_filename() for a in attachments] == [p.name for p in paths]
    for part, path in zip(attachments, paths):
        assert part.get_payload(decode=True) == path.read_bytes(), path.name
    assert attachments[1].get_content_type() == "application/pdf"
    assert attachments[0].get_content_type() == "application/octet-stream"


def test_plain_message_without_container(tmp_path):
    doc = {"from": "a@example.com", "to": "b@example.com", "subject": "",
           "body": "solo texto\n", "files": [native_path(tmp_path / "nope.bin")]}
    proc = compose(tmp_path, doc)
    assert proc.returncode == 0, proc.stderr
    assert_crlf_lines(proc.stdout)
    msg = parse(proc.stdout)
    assert not msg.is_multipart()
    assert msg["subject"] == ""
    assert msg.get_content().replace("\r\n", "\n") == "solo texto\n"


def test_composition_error(tmp_path):
    doc = {"from": "a@example.com", "to": "b@example.com, c@example.com"}
    proc = compose(tmp_path, doc)
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr == (b'quillrelay_compose: failed to parse mail address '
                           b'"b@example.com, c@example.com": mail: expected single '
                           b'address, got ", c@example.com"\n')


# Long words at and beyond the line limit: every line within 998 octets, and
# a reader gives back the subject, the display name and the file names. A
# file name is at most 255 bytes on the file systems the tests write to:
# Q-encoded, that still fits a part header of application/octet-stream (the
# unit tables take longer names); a longer registered type can overflow it.
LONG_CASES = [
    pytest.param("x" * 997, "N" * 995, ["f" * 250 + ".pdf"], id="at-limit"),
    pytest.param("x" * 998, "N" * 996, ["é" * 125 + ".txt"], id="over-limit"),
    pytest.param("Informe " + "x" * 1200 + " final", "Ana, " + "N" * 1500,
                 ["漢" * 83 + ".pdf", "ñ" * 120 + " informe.pdf"], id="ascii"),
    pytest.param("漢" * 800, "漢字 " * 300, ["informe " + "é" * 120 + ".txt"], id="cjk"),
    pytest.param("Reunión " + "éx" * 600 + "z" * 999, "José " + "é" * 1000,
                 ["a漢 " * 50 + ".bin"], id="mixed"),
]


def display_name(raw):
    # Python's own address parser (policy default) keeps the blank between
    # two adjacent encoded words of a display name, which RFC 2047 6.2 says
    # a reader drops; its older decoder follows the RFC.
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    name, _ = email.utils.parseaddr(msg["from"])
    return str(email.header.make_header(email.header.decode_header(name)))


@pytest.mark.parametrize("subject, name, files", LONG_CASES)
def test_long_words_within_line_limit(tmp_path, subject, name, files):
    folder = tmp_path / "files"
    folder.mkdir()
    paths = [folder / file_name for file_name in files]
    for path in paths:
        path.write_bytes(path.name.encode("utf-8")[:64])
    doc = {"from": '"%s" <ana@example.com>' % name, "to": "b@example.com",
           "subject": subject, "body": "x", "files": [native_path(p) for p in paths]}
    proc = compose(tmp_path, doc)
    assert proc.returncode == 0, proc.stderr
    assert_crlf_lines(proc.stdout)
    msg = parse(proc.stdout)
    assert msg["subject"].lstrip(" ") == subject
    assert display_name(proc.stdout) == name
    attachments = list(msg.iter_attachments())
    assert [a.get_filename() for a in attachments] == files
    for part, path in zip(attachments, paths):
        assert part.get_payload(decode=True) == path.read_bytes()


WORD_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"


def test_long_file_name_with_long_type(tmp_path):
    # 253 bytes, about 900 octets Q-encoded: with Word's registered type the
    # Content-Type line would pass 998 octets, so both headers carry the
    # name in RFC 2231 sections. Where nothing registers .docx the name fits
    # and keeps the encoded-word form; a reader gets it back either way.
    name = "漢" * 83 + ".docx"
    path = tmp_path / name
    path.write_bytes(b"PK\x03\x04")
    doc = {"from": "a@example.com", "to": "b@example.com", "subject": "s", "body": "x",
           "files": [native_path(path)]}
    proc = compose(tmp_path, doc)
    assert proc.returncode == 0, proc.stderr
    assert_crlf_lines(proc.stdout)
    part = next(parse(proc.stdout).iter_attachments())
    assert part.get_filename() == name
    assert part.get_param("name") == name
    if part.get_content_type() == WORD_TYPE:
        assert b"\r\n filename*0*=utf-8''%E6%BC%A2" in proc.stdout
        assert b"\r\n name*0*=utf-8''%E6%BC%A2" in proc.stdout
    assert part.get_payload(decode=True) == b"PK\x03\x04"
