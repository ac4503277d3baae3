"""Shared helpers for the end-to-end tests: they run the built binary in a
fresh temporary directory and look at its exit status, standard output,
standard error and run log.

The same tests run against the Windows build under Wine: the CI step sets
QUILLRELAY_PLATFORM=windows, QUILLRELAY_BIN to tests/tools/wine-launch and
QUILLRELAY_EXE to quillrelay.exe (scripts/test-windows-e2e does all that).
Tests then hold a Windows expectation beside the Linux one where the two
systems differ, and skip, with the reason, only where Windows has no such
facility."""
import base64
import functools
import json
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOG_NAME = "quillrelay.log"
# One line of the run log: date, time, message.
LOG_LINE_RE = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

PLATFORM = os.environ.get("QUILLRELAY_PLATFORM", "linux")
if PLATFORM not in ("linux", "windows"):
    raise pytest.UsageError("QUILLRELAY_PLATFORM must be linux or windows, not %r" % PLATFORM)
WINDOWS = PLATFORM == "windows"
LAUNCHER = ROOT / "tests" / "tools" / "wine-launch"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "windows_only: a Windows facility, which Linux has no counterpart of")


def pytest_collection_modifyitems(config, items):
    # Tests for something this platform does not have are left out of the
    # run (reported as deselected), never skipped: a Linux run skips
    # nothing.
    def left_out(item):
        return item.get_closest_marker("windows_only") is not None and not WINDOWS

    dropped = [item for item in items if left_out(item)]
    if dropped:
        items[:] = [item for item in items if not left_out(item)]
        config.hook.pytest_deselected(items=dropped)


def binary_path():
    return pathlib.Path(os.environ.get("QUILLRELAY_BIN", ROOT / "build" / "quillrelay"))


def windows_exe_dir():
    """The Windows build directory, where the test tools sit beside the .exe."""
    exe = os.environ.get("QUILLRELAY_EXE")
    if not exe:
        pytest.fail("QUILLRELAY_PLATFORM=windows needs QUILLRELAY_EXE (the quillrelay.exe to run)")
    return pathlib.Path(exe).parent


def command(program, args=()):
    """(argv, extra environment) that run `program` with `args`: a Windows
    .exe goes through the Wine launcher, which takes it from QUILLRELAY_EXE."""
    program = str(program)
    if program.lower().endswith(".exe"):
        return [str(LAUNCHER), *args], {"QUILLRELAY_EXE": program}
    return [program, *args], {}


def native_path(path):
    """`path` as the tool under test spells it. Under Wine, drive Z: is the
    Unix root, so a Windows run gets the drive-letter form with backslashes
    that real callers pass."""
    path = str(path)
    if not WINDOWS:
        return path
    assert path.startswith("/"), path
    return "Z:" + path.replace("/", "\\")


@functools.lru_cache(maxsize=None)
def system_text(code):
    """The Windows build's text for a Win32 or Winsock error code, as it puts
    it in its messages. Wine's message table words many codes differently
    from Windows' ("File not found." for 2), so Windows expectations are
    built from the code; Linux texts stay spelled out in the tests."""
    assert WINDOWS, "Linux expectations spell their system texts out"
    argv, env = command(windows_exe_dir() / "quillrelay_system_text.exe", [str(code)])
    proc = subprocess.run(argv, env={**os.environ, **env}, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 and proc.stdout.endswith(b"\n"), (code, proc)
    text = proc.stdout[:-1].decode("utf-8")
    assert text and "\n" not in text and "\r" not in text, (code, text)
    return text


# CA certificates put into the Wine prefix's Root store, by file: thumbprint.
_windows_roots = {}


def trust_on_windows(ca_file):
    """Makes the Windows build trust the CA in `ca_file`. It takes its trust
    from the system's Root store alone (SSL_CERT_FILE means nothing there),
    so the CA goes into the prefix's store, until the session ends."""
    assert WINDOWS
    ca_file = str(ca_file)
    if ca_file in _windows_roots:
        return
    proc = subprocess.run([str(ROOT / "scripts" / "wine-import-ca"), ca_file],
                          env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc
    _windows_roots[ca_file] = proc.stdout.decode().strip()


@pytest.fixture(scope="session", autouse=True)
def _windows_roots_removed_afterwards():
    yield
    for thumbprint in _windows_roots.values():
        key = ("HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" +
               thumbprint)
        argv, env = command("reg.exe", ["delete", key, "/f"])
        subprocess.run(argv, env={**os.environ, **env}, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    _windows_roots.clear()


def with_system_texts(template):
    """`template` with each "{system:N}" replaced by system_text(N)."""
    return re.sub(r"\{system:(\d+)\}", lambda m: system_text(int(m.group(1))), template)


def in_own_mount_namespace(tmp_path, mounts):
    """A launcher that runs QUILLRELAY_REAL_BIN with `mounts` bound in a new
    user and mount namespace, which nothing outside the run sees."""
    binds = "".join('mount --bind "%s" "%s" && ' % (stand_in, path) for path, stand_in in mounts)
    launcher = tmp_path / "in-namespace"
    launcher.write_text("#!/bin/sh\nexec unshare --user --map-root-user --mount sh -c "
                        "'%sexec \"$QUILLRELAY_REAL_BIN\" \"$@\"' sh \"$@\"\n" % binds)
    launcher.chmod(0o755)
    return launcher


def encode_request(doc):
    """The argument a caller passes: the JSON document in standard Base64."""
    text = doc if isinstance(doc, (str, bytes)) else json.dumps(doc)
    if isinstance(text, str):
        text = text.encode()
    return base64.b64encode(text).decode()


class Result:
    def __init__(self, proc, cwd):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.cwd = pathlib.Path(cwd)

    @property
    def log(self):
        path = self.cwd / LOG_NAME
        return path.read_bytes() if path.is_file() else None


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "run"
    d.mkdir()
    return d


@pytest.fixture
def run_tool(workdir):
    """run_tool(*args, cwd=None, env=None, timeout=30, **popen) -> Result"""

    def run(*args, cwd=None, env=None, timeout=30, binary=None, **kwargs):
        cwd = cwd or workdir
        argv, launch_env = command(binary or binary_path(), args)
        full_env = dict(os.environ)
        full_env.update(launch_env)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            argv,
            cwd=cwd,
            env=full_env,
            capture_output=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
            **kwargs,
        )
        return Result(proc, cwd)

    return run
