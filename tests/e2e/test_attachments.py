"""Attachments as the operating system sees them: path forms, paths that do
not exist (skipped, the message still goes), and the media type each part
gets from what the system registers for its extension."""
import email
import email.policy
import os
import subprocess

import pytest

from conftest import WINDOWS, command, encode_request, native_path
from smtp_server import ScriptedSmtpServer, smtp_request

PRESENT = "uno.txt"

# (id, path of an attachment given the run's directory, whether it is sent)
ATTACHMENT_PATHS = [
    ("as-written", lambda d: native_path(d / PRESENT), True),
    # Windows takes "/" as a separator too; elsewhere this is the same path.
    ("forward-slashes", lambda d: native_path(d / PRESENT).replace("\\", "/"), True),
    ("missing-file", lambda d: native_path(d / "dos.txt"), False),
    ("missing-directory", lambda d: native_path(d / "no-such-dir" / PRESENT), False),
    # No drive Q: exists; on Linux the same text names a missing file.
    ("missing-drive", lambda d: "Q:\\nothing\\x.pdf", False),
    ("missing-drive-relative", lambda d: "Q:x.pdf", False),
    ("empty", lambda d: "", False),
]


def received_message(srv):
    """The message as the server took it: end-of-data line off, unstuffed."""
    assert srv.data is not None and srv.data.endswith(b"\r\n.\r\n"), srv.data
    raw = srv.data[:-3].replace(b"\r\n..", b"\r\n.")
    return email.message_from_bytes(raw, policy=email.policy.default)


@pytest.mark.parametrize("make_path, sent", [c[1:] for c in ATTACHMENT_PATHS],
                         ids=[c[0] for c in ATTACHMENT_PATHS])
def test_attachment_paths(run_tool, workdir, make_path, sent):
    (workdir / PRESENT).write_bytes(b"contenido\n")
    path = make_path(workdir)
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, files=[path])))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.log == b""
    msg = received_message(srv)
    attachments = list(msg.iter_attachments())
    if sent:
        assert [a.get_filename() for a in attachments] == [PRESENT]
        assert attachments[0].get_payload(decode=True) == b"contenido\n"
    else:
        assert not msg.is_multipart(), path
        assert msg.get_content().replace("\r\n", "\n") == "Hola,\nel informe.\n"


# Registry entries a test adds (root, extension, "Content Type"), and the
# attachments that then get their type: (id, file name, media type,
# parameters other than the name).
MACHINE = "HKEY_LOCAL_MACHINE\\Software\\Classes"
USER = "HKEY_CURRENT_USER\\Software\\Classes"
REGISTRY_ENTRIES = [
    (USER, ".qrtest", "application/x-quillrelay-test"),
    (MACHINE, ".qrmachine", "application/x-quillrelay-machine"),
    (MACHINE, ".qrboth", "application/x-quillrelay-machine"),
    (USER, ".qrboth", "application/x-quillrelay-user"),
    (USER, ".qrtext", "text/x-quillrelay"),
    (USER, ".qrparam", "application/x-quillrelay; version=2"),
    (USER, ".QRCAPS", "application/x-quillrelay-caps"),
    (USER, ".qrbad", "not a media type"),
]
REGISTERED_TYPES = [
    ("user-entry", "informe.qrtest", "application/x-quillrelay-test", {}),
    ("name-in-capitals", "INFORME.QRTEST", "application/x-quillrelay-test", {}),
    ("machine-entry", "datos.qrmachine", "application/x-quillrelay-machine", {}),
    ("user-over-machine", "ambos.qrboth", "application/x-quillrelay-user", {}),
    # Text without a charset is read as US-ASCII; the files are UTF-8.
    ("text-gets-charset", "nota.qrtext", "text/x-quillrelay", {"charset": "utf-8"}),
    ("parameters-kept", "datos.qrparam", "application/x-quillrelay", {"version": "2"}),
    ("key-in-capitals", "algo.qrcaps", "application/x-quillrelay-caps", {}),
    ("malformed-type-ignored", "raro.qrbad", "application/octet-stream", {}),
    ("built-in-table", "informe.pdf", "application/pdf", {}),
]


def wine_reg_import(tmp_path, name, text):
    reg_file = tmp_path / name
    # reg import reads UTF-16 with a byte order mark.
    reg_file.write_bytes(("Windows Registry Editor Version 5.00\r\n\r\n" + text)
                         .encode("utf-16"))
    argv, env = command("reg.exe", ["import", native_path(reg_file)])
    proc = subprocess.run(argv, env={**os.environ, **env}, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc


@pytest.fixture
def registered_types(tmp_path):
    add = "".join('[%s\\%s]\r\n"Content Type"="%s"\r\n\r\n' % entry
                  for entry in REGISTRY_ENTRIES)
    remove = "".join("[-%s\\%s]\r\n\r\n" % (root, ext)
                     for root, ext in sorted({(r, e) for r, e, _ in REGISTRY_ENTRIES}))
    # A key left over from an interrupted run goes first.
    wine_reg_import(tmp_path, "remove-first.reg", remove)
    wine_reg_import(tmp_path, "add.reg", add)
    yield
    wine_reg_import(tmp_path, "remove.reg", remove)


@pytest.mark.windows_only
def test_media_types_from_the_registry(run_tool, workdir, registered_types):
    paths = []
    for _, name, _, _ in REGISTERED_TYPES:
        (workdir / name).write_bytes(b"%PDF-1.4\n" if name.endswith(".pdf") else b"datos\n")
        paths.append(native_path(workdir / name))
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, files=paths)))
    assert r.returncode == 0, r.stderr
    parts = list(received_message(srv).iter_attachments())
    assert [p.get_filename() for p in parts] == [c[1] for c in REGISTERED_TYPES]
    for (case, name, media_type, params), part in zip(REGISTERED_TYPES, parts):
        assert part.get_content_type() == media_type, case
        got = {k: v for k, v in part.get_params()[1:] if k != "name"}
        assert got == params, case
        assert part.get_param("name") == name, case
