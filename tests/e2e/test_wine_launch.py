"""The Wine launcher of the Windows runs (tests/tools/wine-launch), with a
stand-in for Wine: it passes everything through, and starts a program a
second time only when Wine did not start it at all. Needs no Wine, so it
runs with both builds."""
import os
import signal
import subprocess
import time

import pytest

from conftest import LAUNCHER

# Stands in for wine: "$1" is the .exe, the rest its arguments. What it
# does is chosen by FAKE_MODE; FAKE_DIR keeps a mark of the first start.
FAKE_WINE = r"""#!/bin/sh
first=yes
[ -e "$FAKE_DIR/started" ] && first=no
echo >> "$FAKE_DIR/started"
shift
case "$FAKE_MODE" in
  start-fails-once)
    [ $first = yes ] && exit 1
    printf 'args:%s|' "$@"; cat; echo 'to stderr' >&2; exit 2;;
  logs-then-1) echo line >> quillrelay.log; exit 1;;
  prints-then-1) echo partial; exit 1;;
  always-1) exit 1;;
  killed) kill -9 $$;;
  sleeps) exec sleep 60;;
esac
"""

RETRY_NOTICE = (b"wine-launch: Wine did not start the program (status 1, no output, no run "
                b"log); starting it once more\n")


@pytest.fixture
def launch(tmp_path, workdir):
    wine = tmp_path / "fake-wine"
    wine.write_text(FAKE_WINE)
    wine.chmod(0o755)

    def run(mode, *args, stdout=subprocess.PIPE, exe="/build/quillrelay.exe", **kwargs):
        env = {**os.environ, "WINE": str(wine), "WINEPREFIX": str(tmp_path),
               "QUILLRELAY_EXE": exe, "FAKE_MODE": mode, "FAKE_DIR": str(tmp_path)}
        # The suite may itself run under test-windows-e2e, which sets this.
        env.pop("WINE_LAUNCH_NOTICES", None)
        env.update(kwargs.pop("env", {}))
        return subprocess.Popen([str(LAUNCHER), *args], cwd=workdir, env=env,
                                stdin=subprocess.PIPE, stdout=stdout,
                                stderr=subprocess.PIPE, **kwargs)

    def starts():
        marks = tmp_path / "started"
        return len(marks.read_text().splitlines()) if marks.exists() else 0

    run.starts = starts
    return run


@pytest.mark.parametrize("exe", ["/build/quillrelay.exe", "/build/quillrelay_token_e2e.exe"])
def test_start_failure_is_retried_once_and_said(launch, exe):
    proc = launch("start-fails-once", "a b", "", exe=exe)
    out, err = proc.communicate(b"input", timeout=30)
    assert proc.returncode == 2
    assert out == b"args:a b|args:|input"
    assert err == RETRY_NOTICE + b"to stderr\n"
    assert launch.starts() == 2


def test_retry_notice_goes_to_the_notices_file_when_named(launch, tmp_path):
    notices = tmp_path / "notices"
    proc = launch("start-fails-once", "a", env={"WINE_LAUNCH_NOTICES": str(notices)})
    out, err = proc.communicate(b"", timeout=30)
    assert proc.returncode == 2
    assert out == b"args:a|"
    # The program's standard error is its own, byte for byte.
    assert err == b"to stderr\n"
    assert notices.read_bytes().startswith(RETRY_NOTICE[:-1] + b" (/build/quillrelay.exe in ")
    assert launch.starts() == 2


@pytest.mark.parametrize("mode,stdout_kind,expected_out", [
    # The program got as far as its run log, or wrote output: it started.
    ("logs-then-1", "pipe", b""),
    ("prints-then-1", "file", b"partial\n"),
    # A start that fails twice is reported as it is, after one retry.
    ("always-1", "pipe", b""),
])
def test_no_retry_once_the_program_ran(launch, workdir, tmp_path, mode, stdout_kind,
                                       expected_out):
    out_file = tmp_path / "out"
    with open(out_file, "wb") as f:
        proc = launch(mode, stdout=f if stdout_kind == "file" else subprocess.PIPE)
        out, err = proc.communicate(timeout=30)
    out = out_file.read_bytes() if stdout_kind == "file" else out
    assert proc.returncode == 1
    assert out == expected_out
    if mode == "always-1":
        assert err == RETRY_NOTICE and launch.starts() == 2
    else:
        assert err == b"" and launch.starts() == 1


@pytest.mark.parametrize("exe", ["/build/quillrelay_compose.exe", "reg.exe"])
def test_other_programs_are_never_retried(launch, exe):
    # Test tools end with 1 on failures of their own.
    proc = launch("always-1", exe=exe)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err == b""
    assert launch.starts() == 1


def test_signals_pass_both_ways(launch):
    # A program ended by a signal is reported with that signal, not as 137.
    proc = launch("killed")
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL

    # A caller's TERM reaches the program; the launcher ends with it.
    proc = launch("sleeps")
    time.sleep(0.5)
    proc.terminate()
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGTERM

    # Killed outright, the launcher takes the program with it: nothing is
    # left holding the caller's pipes.
    proc = launch("sleeps")
    time.sleep(0.5)
    proc.kill()
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL
    assert (out, err) == (b"", b"")
