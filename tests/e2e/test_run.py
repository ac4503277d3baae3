"""Run control end to end: the argument, the run log and its echo, exit
statuses, and what reaches standard output."""
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import LOG_LINE_RE, binary_path, encode_request

VALID = {
    "server": "127.0.0.1",
    "port": 1,
    "user": "u",
    "pass": "p",
    "from": "a@example.com",
    "to": "b@example.com",
}


def one_log_line(result, message):
    """The run log and standard error hold exactly one line with `message`."""
    log = result.log.decode()
    assert re.fullmatch(LOG_LINE_RE + re.escape(message) + "\n", log), log
    assert result.stderr.decode() == log
    assert result.returncode == 2


@pytest.mark.parametrize("args", [[], [""], ["", encode_request(VALID)]])
def test_missing_or_empty_argument(run_tool, args):
    r = run_tool(*args)
    one_log_line(r, "no se encontro parametro b64")
    assert r.stdout == b""


@pytest.mark.parametrize(
    "arg,message,stdout",
    [
        # Blanks are not "missing": they reach the decoder.
        (" ", "TomarDatosMail() Error: illegal base64 data at input byte 0",
         b"Error al decodificar Base64: illegal base64 data at input byte 0\n"),
        ("YQ", "TomarDatosMail() Error: illegal base64 data at input byte 0",
         b"Error al decodificar Base64: illegal base64 data at input byte 0\n"),
        ("e30-", "TomarDatosMail() Error: illegal base64 data at input byte 3",
         b"Error al decodificar Base64: illegal base64 data at input byte 3\n"),
        ("YQ==", "TomarDatosMail() Error: invalid character 'a' looking for beginning of value", b""),
        (encode_request('{"server": "x",'), "TomarDatosMail() Error: unexpected end of JSON input", b""),
        (encode_request('{"port": "25"}'),
         "TomarDatosMail() Error: json: cannot unmarshal string into DatosMail field port of type int64",
         b""),
    ],
)
def test_request_that_cannot_be_read(run_tool, arg, message, stdout):
    r = run_tool(arg)
    one_log_line(r, message)
    assert r.stdout == stdout


def test_only_the_first_argument_counts(run_tool):
    r = run_tool(encode_request({}), "ignored", encode_request(VALID))
    one_log_line(r, "ValidarCorreo() Error: el campo server no puede estar vacio")


@pytest.mark.parametrize(
    "change,message",
    [
        ({"server": ""}, "el campo server no puede estar vacio"),
        ({"port": 0}, "el campo port no puede estar vacio"),
        ({"pass": "", "user": ""}, "el campo pass no puede estar vacio"),
        ({"user": ""}, "el campo user no puede estar vacio"),
        ({"from": "", "to": ""}, "el campo from no puede estar vacio"),
        ({"to": ""}, "el campo to no puede estar vacio"),
        ({"oauth": True}, "el campo oauthuuid no puede estar vacio"),
        # Token mode takes the user name from the sender.
        ({"oauth": True, "oauthuuid": "x", "from": ""}, "el campo user no puede estar vacio"),
    ],
)
def test_validation_messages(run_tool, change, message):
    r = run_tool(encode_request({**VALID, **change}))
    one_log_line(r, "ValidarCorreo() Error: " + message)
    assert r.stdout == b""


def test_log_keeps_earlier_lines(run_tool, workdir):
    (workdir / "quillrelay.log").write_bytes(b"earlier\n")
    r = run_tool()
    assert r.log.startswith(b"earlier\n")
    assert re.fullmatch(LOG_LINE_RE + "no se encontro parametro b64\n", r.log[8:].decode())


def test_directory_in_the_way(run_tool, workdir):
    (workdir / "quillrelay.log").mkdir()
    r = run_tool(encode_request(VALID))
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"error opening file: open quillrelay.log: is a directory" in r.stderr


def test_log_cannot_be_created(workdir):
    # A working directory that no longer exists refuses new files even to
    # root, which CI runs as.
    script = 'cd "$1" && rmdir "$1" && exec "$2" "$3"'
    proc = subprocess.run(
        ["sh", "-c", script, "sh", str(workdir), str(binary_path()), encode_request(VALID)],
        capture_output=True, timeout=30)
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert b"open quillrelay.log: no such file or directory" in proc.stderr
    assert b"error opening file" not in proc.stderr
    assert not workdir.exists()


@pytest.mark.parametrize("stderr_spec", ["closed", "/dev/full"])
def test_log_line_survives_unusable_stderr(workdir, stderr_spec):
    redirect = "2>&-" if stderr_spec == "closed" else "2>/dev/full"
    proc = subprocess.run(
        ["sh", "-c", f'exec "$1" {redirect}', "sh", str(binary_path())],
        cwd=workdir, capture_output=True, timeout=30)
    assert proc.returncode == 2
    log = (workdir / "quillrelay.log").read_text()
    assert re.fullmatch(LOG_LINE_RE + "no se encontro parametro b64\n", log), log


def test_concurrent_runs_each_add_one_intact_line(workdir):
    message = "ValidarCorreo() Error: el campo server no puede estar vacio"
    arg = encode_request({"padding": "x" * 2000})

    def run(_):
        return subprocess.run([str(binary_path()), arg], cwd=workdir,
                              capture_output=True, timeout=60).returncode

    with ThreadPoolExecutor(max_workers=16) as pool:
        codes = list(pool.map(run, range(48)))
    assert codes == [2] * 48
    lines = (workdir / "quillrelay.log").read_text().split("\n")
    assert lines[-1] == ""
    assert len(lines) == 49
    for line in lines[:-1]:
        assert re.fullmatch(LOG_LINE_RE + re.escape(message), line), line


def test_log_file_mode(run_tool, workdir):
    old = os.umask(0)
    try:
        run_tool()
    finally:
        os.umask(old)
    assert (workdir / "quillrelay.log").stat().st_mode & 0o777 == 0o666
