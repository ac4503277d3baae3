"""Shared helpers for the end-to-end tests: they run the built binary in a
fresh temporary directory and look at its exit status, standard output,
standard error and run log."""
import base64
import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOG_NAME = "quillrelay.log"
# One line of the run log: date, time, message.
LOG_LINE_RE = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary_path():
    return pathlib.Path(os.environ.get("QUILLRELAY_BIN", ROOT / "build" / "quillrelay"))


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
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [str(binary or binary_path()), *args],
            cwd=cwd,
            env=full_env,
            capture_output=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
            **kwargs,
        )
        return Result(proc, cwd)

    return run
