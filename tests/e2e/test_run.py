"""Run control end to end: the argument, the run log and its echo, exit
statuses, and what reaches standard output."""
import os
import re
import select
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import (LOG_LINE_RE, WINDOWS, binary_path, command, encode_request, native_path,
                      system_text, windows_exe_dir)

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


def popen_tool(args, cwd, **kwargs):
    """Starts the tool (through the Wine launcher for a Windows build)."""
    argv, launch_env = command(binary_path(), args)
    return subprocess.Popen(argv, cwd=cwd, env={**os.environ, **launch_env}, **kwargs)


def share_probe(*args, **kwargs):
    """Starts the Windows test program that holds or renames the run log as
    another program would."""
    argv, env = command(windows_exe_dir() / "quillrelay_share_probe.exe", list(args))
    return subprocess.Popen(argv, env={**os.environ, **env}, **kwargs)


def wait_until(condition, what, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "timed out waiting: " + what
        time.sleep(0.05)


def stopped(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)


def test_log_line_lands_in_the_file_while_stderr_is_full(workdir):
    # The caller's standard error is a pipe already full, which nobody
    # reads yet: the echo blocks, and the line must be in the file by then.
    read_end, write_end = os.pipe()
    try:
        os.set_blocking(write_end, False)
        filler = 0
        while True:
            try:
                filler += os.write(write_end, b"f" * 4096)
            except BlockingIOError:
                break
        os.set_blocking(write_end, True)
        proc = popen_tool([], workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=write_end)
        os.close(write_end)
        write_end = None
        try:
            log = workdir / "quillrelay.log"
            wait_until(lambda: log.is_file() and log.read_bytes().endswith(b"\n"),
                       "the line in the run log")
            assert proc.poll() is None, "the run ended with its standard error full"
            with os.fdopen(read_end, "rb") as r:
                read_end = None
                err = r.read()
            proc.wait(timeout=30)
        finally:
            stopped(proc)
    finally:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)
    assert proc.returncode == 2
    text = log.read_text()
    assert re.fullmatch(LOG_LINE_RE + "no se encontro parametro b64\n", text), text
    assert err == b"f" * filler + text.encode()


def test_log_renamed_while_a_run_holds_it(workdir):
    # A log rotator renames the run log while a run has it open (the run
    # waits for a server's greeting); the run's line lands in the renamed
    # file, and nothing recreates the old name.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(60)
        port = listener.getsockname()[1]
        proc = popen_tool([encode_request({**VALID, "port": port})], workdir,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        try:
            conn, _ = listener.accept()
            with conn:
                log, renamed = workdir / "quillrelay.log", workdir / "quillrelay.log.1"
                if WINDOWS:
                    probe = share_probe("rename", native_path(log), native_path(renamed),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                    out, err = probe.communicate(timeout=60)
                    assert probe.returncode == 0, (out, err)
                else:
                    os.rename(log, renamed)
            out, err = proc.communicate(timeout=60)
        finally:
            stopped(proc)
    assert proc.returncode == 2
    assert out == b""
    assert not log.exists()
    text = renamed.read_text()
    assert re.fullmatch(LOG_LINE_RE + r"EnviarCorreo\(\) Error: .+\n", text), text
    assert err == text.encode()


@pytest.mark.windows_only
@pytest.mark.parametrize("hold", ["one-second", "until-the-run-ends"])
def test_log_held_without_sharing(workdir, hold):
    # Another program holds the run log without sharing it. A run waits a
    # moment for it (up to 2 s) and then logs; held longer, the run stops as
    # it does with any log it cannot open.
    log = workdir / "quillrelay.log"
    probe = share_probe("hold", native_path(log), stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc = None
    try:
        ready, _, _ = select.select([probe.stdout], [], [], 60)
        assert ready and probe.stdout.readline() == b"held\n", "the probe did not hold the log"
        proc = popen_tool([], workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        if hold == "one-second":
            time.sleep(1)
            probe.stdin.close()
            out, err = proc.communicate(timeout=60)
        else:
            # Released only once the run has ended: it must give up by itself.
            out, err = proc.communicate(timeout=60)
            probe.stdin.close()
        assert probe.wait(timeout=60) == 0
    finally:
        stopped(probe)
        if proc is not None:
            stopped(proc)
    assert proc.returncode == 2
    assert out == b""
    if hold == "one-second":
        text = log.read_text()
        assert re.fullmatch(LOG_LINE_RE + "no se encontro parametro b64\n", text), text
        assert err == text.encode()
    else:
        assert err == ("quillrelay: error opening file: open quillrelay.log: %s\n"
                       % system_text(32)).encode()
        assert log.read_bytes() == b""


# Loaded into a Linux run: the first time the run touches its log (status
# query or open, whichever comes first), it copies the run's own
# /proc/self/cmdline, the process list's view, to $QR_FIRST_TOUCH.
FIRST_TOUCH_PROBE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copied;

static void touched(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (copied || strcmp(base, "quillrelay.log") != 0) return;
  copied = 1;
  int (*real_open)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
  int in = real_open("/proc/self/cmdline", O_RDONLY);
  int out = real_open(getenv("QR_FIRST_TOUCH"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char buffer[65536];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) write(out, buffer, n);
  close(in);
  close(out);
}

#define MODE_ARG(flags) \
  mode_t mode = 0;      \
  if (flags & (O_CREAT | O_TMPFILE)) { va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); }

int stat(const char* path, struct stat* st) {
  touched(path);
  return ((int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat"))(path, st);
}
int open(const char* path, int flags, ...) {
  MODE_ARG(flags)
  touched(path);
  return ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags)
  touched(path);
  return ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags)
  touched(path);
  return ((int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode);
}
"""


@pytest.mark.skipif(WINDOWS, reason="/proc/PID/cmdline and LD_PRELOAD are Linux's; the Windows "
                    "scrub of every copy of the command line is shown by the unit tests")
def test_argument_is_overwritten_before_the_log_is_touched(workdir, tmp_path):
    probe_source = tmp_path / "first_touch.c"
    probe_source.write_text(FIRST_TOUCH_PROBE)
    probe = tmp_path / "first_touch.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(probe), str(probe_source), "-ldl"],
                   check=True, timeout=60)
    seen = tmp_path / "cmdline"
    # Invalid JSON after the Base64: the run fails at its first step.
    argument = encode_request('{"pass": "first-touch-canary-41", ')
    env = {**os.environ, "LD_PRELOAD": str(probe), "QR_FIRST_TOUCH": str(seen),
           # A sanitizer build accepts a library loaded ahead of its runtime.
           "ASAN_OPTIONS": "verify_asan_link_order=0"}
    proc = subprocess.run([str(binary_path()), argument, "second"], cwd=workdir, env=env,
                          capture_output=True, timeout=30)
    assert proc.returncode == 2, proc
    assert b"TomarDatosMail() Error: unexpected end of JSON input" in proc.stderr
    cmdline = seen.read_bytes()
    args = cmdline.split(b"\0")
    assert args[0].endswith(b"quillrelay"), cmdline
    assert args[1] == b"x" * len(argument), cmdline
    assert args[2] == b"second", cmdline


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
