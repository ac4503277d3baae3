"""Time limits of the SMTP session, and the argument scrubbing seen while a
run is held by a slow server. The two deadline tests wait out the real
15-second bound; keep them the only slow ones."""
import os
import re
import subprocess
import time

import pytest

from conftest import WINDOWS, binary_path, encode_request
from smtp_server import HANG, ScriptedSmtpServer, log_message, smtp_request

PREFIX = "EnviarCorreo() Error: error al enviar el correo: "


def test_greeting_delayed_beyond_the_bound(run_tool):
    with ScriptedSmtpServer(greeting=HANG) as srv:
        start = time.monotonic()
        r = run_tool(encode_request(smtp_request(srv.port)), timeout=40)
        elapsed = time.monotonic() - start
    assert r.returncode == 2
    assert 14.5 <= elapsed < 25, elapsed
    assert re.fullmatch(
        re.escape(PREFIX + "dial failed: read tcp 127.0.0.1:") + r"\d+" +
        re.escape("->127.0.0.1:%d: i/o timeout" % srv.port), log_message(r)), log_message(r)
    assert srv.commands == []


def test_transaction_deadline_covers_the_end_of_data_reply(run_tool):
    # Everything from the first NOOP to the end-of-data reply shares one
    # 15-second deadline; the server sits on its answer to the message.
    with ScriptedSmtpServer(delays={".": 30}) as srv:
        start = time.monotonic()
        r = run_tool(encode_request(smtp_request(srv.port)), timeout=40)
        elapsed = time.monotonic() - start
    assert r.returncode == 2
    assert r.stdout == b""
    assert 14.5 <= elapsed < 25, elapsed
    message = log_message(r)
    assert re.fullmatch(
        re.escape(PREFIX + "send failed: closing SMTP DATA writer: read tcp 127.0.0.1:") +
        r"\d+" + re.escape("->127.0.0.1:%d: i/o timeout, affected message ID: " % srv.port) +
        r"<[A-Za-z0-9._]{22}@[^>]+>", message), message
    assert srv.commands[-1] == "DATA"


@pytest.mark.skipif(WINDOWS, reason="/proc/PID/cmdline is Linux's view of a command line: "
                    "Windows keeps it in the process's PEB, which Wine does not mirror there "
                    "and no tool here reads")
def test_argument_is_scrubbed_while_the_run_is_held(workdir):
    with ScriptedSmtpServer(delays={"greeting": 2}) as srv:
        argument = encode_request(smtp_request(srv.port, **{"pass": "scrub-canary-7"}))
        proc = subprocess.Popen([str(binary_path()), argument], cwd=workdir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            time.sleep(1)  # the tool is now waiting for the greeting
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                cmdline = f.read()
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
    assert proc.returncode == 0, err
    assert out == b"Correo enviado exitosamente!\n"
    args = cmdline.split(b"\0")
    assert args[0].endswith(b"quillrelay")
    assert argument.encode() not in cmdline
    assert argument[:16].encode() not in cmdline
    assert len(args[1]) == len(argument)  # overwritten in place, not moved
    assert os.path.isfile(workdir / "quillrelay.log")
