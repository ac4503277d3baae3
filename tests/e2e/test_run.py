"""Run control end to end: the argument, the run log and its echo, exit
statuses, and what reaches standard output."""
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import LOG_LINE_RE, WINDOWS, binary_path, encode_request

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


def base64_failure(position):
    return ("TomarDatosMail() Error: illegal base64 data at input byte %d" % position,
            b"Error al decodificar Base64: illegal base64 data at input byte %d\n" % position)


EMPTY_REQUEST = ("ValidarCorreo() Error: el campo server no puede estar vacio", b"")

# Argument shapes that a command line could mangle on the way (Windows
# rebuilds argv from one quoted line). Each reaches the decoder as written:
# a lost quote, backslash or blank would make "e30=" ("{}") decode, a split
# at a blank would move the position, and a best-fit conversion to the code
# page would turn the fullwidth sign into "=", and a quote left bare would
# open a quoted part and leave the argument empty. Positions count UTF-8
# bytes.
ARGUMENT_SHAPES = [
    ("blank", " ", base64_failure(0)),
    ("blanks-and-tab", " \t  ", base64_failure(0)),
    ("blank-inside", "e3 0=", base64_failure(2)),
    ("blank-at-end", "e30= ", base64_failure(4)),
    ("quotes-around", '"e30="', base64_failure(0)),
    ("empty-quotes-inside", 'e3""0=', base64_failure(2)),
    ("lone-quote", '"', base64_failure(0)),
    ("quote-at-end", 'e30="', base64_failure(4)),
    ("backslash-alone", "\\", base64_failure(0)),
    ("backslash-at-end", "e30=\\", base64_failure(4)),
    ("two-backslashes-at-end", "e30=\\\\", base64_failure(4)),
    ("backslash-quote-at-end", 'e30=\\"', base64_failure(4)),
    ("backslashes-quote-blank", 'e30=\\\\" x', base64_failure(4)),
    # Line breaks are the decoder's to skip, so these decode to "{}".
    ("line-feed-inside", "e3\n0=", EMPTY_REQUEST),
    ("cr-lf-inside", "e3\r\n0=", EMPTY_REQUEST),
    ("non-ascii-at-end", "e30=ñ", base64_failure(4)),
    ("non-ascii-first", "ñe30=", base64_failure(0)),
    ("fullwidth-equals", "e30\uff1d", base64_failure(3)),
    ("fullwidth-letter", "\uff45" + "30=", base64_failure(0)),
    ("outside-the-bmp", "e30=\U0001d11e", base64_failure(4)),
]


@pytest.mark.parametrize("arg, expected", [c[1:] for c in ARGUMENT_SHAPES],
                         ids=[c[0] for c in ARGUMENT_SHAPES])
def test_argument_shapes_reach_the_decoder(run_tool, arg, expected):
    message, stdout = expected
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


DIRECTORY_IN_THE_WAY = b"quillrelay: error opening file: open quillrelay.log: is a directory\n"


@pytest.mark.parametrize("args", [[], [encode_request(VALID)]], ids=["no-argument", "request"])
def test_directory_in_the_way(run_tool, workdir, args):
    (workdir / "quillrelay.log").mkdir()
    r = run_tool(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr == DIRECTORY_IN_THE_WAY
    assert list((workdir / "quillrelay.log").iterdir()) == []


@pytest.mark.parametrize("kind", ["directory", "file"])
def test_run_log_name_in_capitals(run_tool, workdir, kind):
    # Windows names ignore case: QUILLRELAY.LOG is the run log there, and
    # another name on Linux.
    capitals = workdir / "QUILLRELAY.LOG"
    if kind == "directory":
        capitals.mkdir()
    else:
        capitals.write_bytes(b"earlier\n")
    r = run_tool()
    assert r.returncode == 2
    assert r.stdout == b""
    names = sorted(p.name for p in workdir.iterdir())
    if not WINDOWS:
        assert names == ["QUILLRELAY.LOG", "quillrelay.log"]
        one_log_line(r, "no se encontro parametro b64")
        if kind == "file":
            assert capitals.read_bytes() == b"earlier\n"
    elif kind == "directory":
        assert names == ["QUILLRELAY.LOG"]
        assert r.stderr == DIRECTORY_IN_THE_WAY
    else:
        assert names == ["QUILLRELAY.LOG"]
        text = capitals.read_text()
        assert text.startswith("earlier\n")
        assert re.fullmatch(LOG_LINE_RE + "no se encontro parametro b64\n", text[8:]), text
        assert r.stderr.decode() == text[8:]


@pytest.mark.skipif(WINDOWS, reason="Windows keeps a process's working directory open, so it "
                    "cannot be removed under a run (wine-launch refuses such a run)")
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


def test_simultaneous_runs_each_add_their_own_line(workdir):
    # Sixteen runs started together race to create the log and then append
    # at once; each line is its own (the refused address echoes the run's
    # number) and longer than a 4 KiB page, so a torn, lost or doubled
    # write shows.
    runs = 16
    padding = "y" * 2100

    def address(n):
        return "run-%02d-%s" % (n, padding)

    def line(n):
        return ('EnviarCorreo() Error: failed to parse mail address "b@example.com, %s": mail: '
                'expected single address, got ", %s"' % (address(n), address(n)))

    procs = []
    try:
        for n in range(runs):
            arg = encode_request({**VALID, "to": "b@example.com, " + address(n)})
            procs.append(subprocess.Popen([str(binary_path()), arg], cwd=workdir,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE))
        results = [proc.communicate(timeout=90) for proc in procs]
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
    for n, proc in enumerate(procs):
        assert proc.returncode == 2, n
        out, err = results[n]
        assert out == b"", n
        assert re.fullmatch(LOG_LINE_RE + re.escape(line(n)) + "\n", err.decode()), n
    lines = (workdir / "quillrelay.log").read_text().split("\n")
    assert lines[-1] == ""
    seen = []
    for text in lines[:-1]:
        m = re.fullmatch(LOG_LINE_RE + r'EnviarCorreo\(\) Error: failed to parse mail address '
                         r'"b@example.com, run-(\d\d)-.*', text)
        assert m, text[:200]
        n = int(m.group(1))
        assert re.fullmatch(LOG_LINE_RE + re.escape(line(n)), text), n
        seen.append(n)
    assert sorted(seen) == list(range(runs))


@pytest.mark.skipif(WINDOWS, reason="Windows files have no Unix mode bits: access comes from "
                    "the ACL inherited from the directory")
def test_log_file_mode(run_tool, workdir):
    old = os.umask(0)
    try:
        run_tool()
    finally:
        os.umask(old)
    assert (workdir / "quillrelay.log").stat().st_mode & 0o777 == 0o666
