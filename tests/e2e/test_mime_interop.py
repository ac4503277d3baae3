"""A real MIME parser (Python's email package, policy default) reads back
what quillrelay_compose writes: the same subject, names, body and
byte-identical attachments."""
import email
import email.policy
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
