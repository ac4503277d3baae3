"""--version end to end: the one argument that is not a request. It names
the build on standard output and leaves the run log alone; anything else,
however close to it, is read as a request as before."""
import os
import re
import subprocess

import pytest

from conftest import LOG_LINE_RE, ROOT, WINDOWS, binary_path, command


def project_version():
    """The version as CMakeLists.txt sets it, the one place it is written."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(quillrelay VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )]", text, re.M)
    assert found, "no project(quillrelay VERSION ...) in CMakeLists.txt"
    return found.group(1)


def test_version_alone_prints_it_and_touches_no_run_log(run_tool):
    r = run_tool("--version")
    assert r.stdout == b"quillrelay " + project_version().encode() + b"\n"
    assert r.stderr == b""
    assert r.returncode == 0
    assert r.log is None, "--version created the run log"


def test_version_leaves_an_existing_run_log_as_it_was(run_tool, workdir):
    (workdir / "quillrelay.log").write_bytes(b"2026/01/02 03:04:05 earlier\n")
    r = run_tool("--version")
    assert r.returncode == 0
    assert r.log == b"2026/01/02 03:04:05 earlier\n"


# Near misses are requests: each reaches the Base64 decoder, which stops at
# the first byte outside the alphabet ('-', '=' or a blank) or at a short
# final group, and the run fails as any unreadable request does.
NEAR_MISSES = [
    ("extra argument", ["--version", "x"], 0),
    ("version twice", ["--version", "--version"], 0),
    ("upper case", ["--VERSION"], 0),
    ("one dash", ["-version"], 0),
    ("value given", ["--version=1"], 0),
    ("trailing blank", ["--version "], 0),
    ("leading blank", [" --version"], 0),
    ("short option", ["-v"], 0),
    # Seven Base64 digits: "vers" decodes, "ion" is a group cut short.
    ("no dashes", ["version"], 4),
]


@pytest.mark.parametrize("name,args,position", NEAR_MISSES, ids=[c[0] for c in NEAR_MISSES])
def test_near_misses_are_read_as_requests(run_tool, name, args, position):
    r = run_tool(*args)
    reason = "illegal base64 data at input byte %d" % position
    assert r.stdout == ("Error al decodificar Base64: %s\n" % reason).encode()
    log = r.log.decode()
    assert re.fullmatch(LOG_LINE_RE + re.escape("TomarDatosMail() Error: " + reason) + "\n",
                        log), log
    assert r.stderr.decode() == log
    assert r.returncode == 2


@pytest.mark.skipif(WINDOWS, reason="Windows has no device that refuses every write "
                    "like /dev/full")
def test_version_that_cannot_be_written_fails(workdir):
    argv, env = command(binary_path(), ["--version"])
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(argv, cwd=workdir, stdout=full, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, **env),
                              timeout=30)
    assert proc.stderr == b"quillrelay: cannot write to standard output\n"
    assert proc.returncode == 2
    assert not (workdir / "quillrelay.log").exists()
