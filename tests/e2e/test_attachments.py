"""Attachments as the operating system sees them: path forms, paths that do
not exist (skipped, the message still goes), and the media type each part
gets from what the system registers for its extension."""
import base64
import email
import email.policy
import os
import subprocess

import pytest

from conftest import (WINDOWS, binary_path, command, encode_request, in_own_mount_namespace,
                      native_path)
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



# Media types that any program of the user can register (the per-user
# classes of the registry on Windows; on Linux, text in the files the tool
# reads), made to end the attachment's part headers early, to add header
# lines or to have the file read as MIME structure. Each is skipped: the part gets the built-in type, or the default
# one, and its headers stay the three lines they are. (id, registered text)
HOSTILE_TYPES = [
    ("crlf-body", "application/x-xyz; a=b\r\n\r\nINJECTED"),
    ("crlf-header", "application/x-xyz\r\nX-Injected: yes"),
    ("bare-lf", "application/x-xyz; a=b\nINJECTED"),
    ("bare-cr", "application/x-xyz; a=b\rINJECTED"),
    ("nul", "application/x-xyz\0\r\nINJECTED"),
    ("nul-only", "application/x-xyz\0INJECTED"),
    ("control", "application/x-xyz; a=\x01INJECTED"),
    ("escape", "application/x-xyz; a=\x1b[2JINJECTED"),
    ("delete", "application/x-xyz\x7fINJECTED"),
    ("eight-bit", "application/x-caf\u00e9; a=INJECTED"),
    ("unbalanced-quote", "application/x-xyz; a=\"INJECTED"),
    ("empty-subtype", "application/; a=INJECTED"),
    ("name-parameter", "application/x-xyz; name=\"INJECTED.exe\""),
    # Composite types: a mail reader would take the decoded file for MIME
    # parts and headers of their own.
    ("multipart", "multipart/mixed; boundary=INJECTED"),
    ("message", "Message/RFC822"),
]
HOSTILE_CONTENT = b"datos\n"


def expected_part(name, media_type, content):
    """One attachment's part as the tool writes it, from its headers to the
    end of its Base64 lines."""
    return (b"Content-Disposition: attachment; filename=\"%s\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Type: %s; name=\"%s\"\r\n"
            b"\r\n%s\r\n" % (name.encode(), media_type.encode(), name.encode(),
                             base64.b64encode(content)))


def check_intact_parts(srv, types):
    """The message holds one part per (name, media type) of `types`, in that
    order, each with exactly its three headers, and nothing registered."""
    msg = received_message(srv)
    raw = srv.data[:-3].replace(b"\r\n..", b"\r\n.")
    assert b"INJECTED" not in raw and b"X-Injected" not in raw, raw
    assert [p.get_filename() for p in msg.iter_attachments()] == [n for n, _ in types]
    # Message header, body part, one part per attachment, closing "--".
    parts = raw.split(b"\r\n--" + msg.get_boundary().encode())
    assert len(parts) == len(types) + 3, raw
    for (name, media_type), part in zip(types, parts[2:]):
        assert part == b"\r\n" + expected_part(name, media_type, HOSTILE_CONTENT), name
    assert parts[-1] == b"--\r\n", raw


def reg_sz_hex(text):
    """A REG_SZ value for a .reg file as raw UTF-16 bytes: hex(1) carries
    what a quoted value cannot (CR, LF, NUL), then one terminating NUL."""
    data = (text + "\0").encode("utf-16-le")
    return "hex(1):" + ",".join("%02x" % b for b in data)


@pytest.fixture
def hostile_registry(tmp_path):
    """Per-user "Content Type" values: one extension per hostile type, and
    the first once more for ".avif", which the built-in table has and Wine
    registers nothing for. Yields (file name, type the part must get)."""
    entries = [(".qrh%d" % i, text) for i, (_, text) in enumerate(HOSTILE_TYPES)]
    entries.append((".avif", HOSTILE_TYPES[0][1]))
    add = "".join('[%s\\%s]\r\n"Content Type"=%s\r\n\r\n' % (USER, ext, reg_sz_hex(text))
                  for ext, text in entries)
    remove = "".join("[-%s\\%s]\r\n\r\n" % (USER, ext) for ext, _ in entries)
    wine_reg_import(tmp_path, "remove-first.reg", remove)
    wine_reg_import(tmp_path, "add.reg", add)
    # Each value is there as a string: the run reads what was written.
    for ext, _ in entries:
        argv, env = command("reg.exe", ["query", "%s\\%s" % (USER, ext), "/v", "Content Type"])
        proc = subprocess.run(argv, env={**os.environ, **env}, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        assert proc.returncode == 0 and b"REG_SZ" in proc.stdout, (ext, proc)
    yield [("informe" + ext, "application/octet-stream") for ext, _ in entries[:-1]] + [
        ("foto.avif", "image/avif")]
    wine_reg_import(tmp_path, "remove.reg", remove)


@pytest.mark.windows_only
def test_hostile_registered_types_cannot_write_headers(run_tool, workdir, hostile_registry):
    for name, _ in hostile_registry:
        (workdir / name).write_bytes(HOSTILE_CONTENT)
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(
            srv.port, files=[native_path(workdir / name) for name, _ in hostile_registry])))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.log == b""
    check_intact_parts(srv, hostile_registry)


# The Linux build reads its registered types from fixed system paths. The
# test puts hostile files there for the tool's run alone: in a mount
# namespace of its own, with the files bound over the system's.
LINUX_TYPE_FILES = ["/etc/mime.types", "/usr/share/mime/globs2", "/usr/share/mime/globs"]


def linux_hostile_files(tmp_path):
    """(system path, hostile stand-in) for each type file this system has,
    and (file name, type the part must get) for the attachments. Each file
    format can carry only some of the hostile texts: mime.types splits at
    blanks and lines, globs at colons and lines."""
    mime_types, globs, types = [], [], []
    for i, (_, text) in enumerate(HOSTILE_TYPES):
        # The same texts without the blank after ";", for mime.types.
        packed = text.replace("; ", ";")
        if not any(c in packed for c in " \t\r\n"):
            mime_types.append("%s qrm%d\n" % (packed, i))
            types.append(("informe.qrm%d" % i, "application/octet-stream"))
        if "\n" not in text and ":" not in text and not text.endswith("\r"):
            globs.append("50:%s:*.qrg%d\n" % (text, i))
            types.append(("informe.qrg%d" % i, "application/octet-stream"))
    # A hostile entry for an extension of the built-in table, in each file.
    mime_types.append("application/x-caf\u00e9 pdf avif\n")
    globs.append("50:image/avif; a=b\rINJECTED:*.avif\n50:application/pdf\x01:*.pdf\n")
    types += [("informe.pdf", "application/pdf"), ("foto.avif", "image/avif")]
    contents = {"/etc/mime.types": "".join(mime_types),
                "/usr/share/mime/globs2": "".join(globs),
                "/usr/share/mime/globs": "".join(globs).replace("50:", "")}
    mounts = []
    for path in LINUX_TYPE_FILES:
        if os.path.isfile(path):
            stand_in = tmp_path / ("hostile-" + os.path.basename(path))
            stand_in.write_bytes(contents[path].encode("utf-8"))
            mounts.append((path, stand_in))
    return mounts, types


@pytest.mark.skipif(WINDOWS, reason="the Windows build reads the registry (test above)")
def test_hostile_type_files_cannot_write_headers(run_tool, workdir, tmp_path):
    mounts, types = linux_hostile_files(tmp_path)
    assert mounts, "no registered-type file on this system to stand in for"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("no user and mount namespaces here: %r" % probe.stderr)
    launcher = in_own_mount_namespace(tmp_path, mounts)
    for name, _ in types:
        (workdir / name).write_bytes(HOSTILE_CONTENT)
    with ScriptedSmtpServer() as srv:
        r = run_tool(encode_request(smtp_request(srv.port, files=[str(workdir / n)
                                                                  for n, _ in types])),
                     binary=launcher, env={"QUILLRELAY_REAL_BIN": str(binary_path())})
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Correo enviado exitosamente!\n"
    assert r.log == b""
    check_intact_parts(srv, types)
