#!/usr/bin/env python3
"""Sends one message through quillrelay in password mode and acts on the
outcome: exit status 0 means the server took the message; on any other
status the reason is the line this run added to quillrelay.log.

Usage: send_mail.py SERVER PORT FROM TO SUBJECT BODY-FILE [ATTACHMENT...]

The password comes from QUILLRELAY_PASSWORD, never from the command line or
a file. QUILLRELAY_USER (default: FROM), QUILLRELAY_LOGIN ("true" or
"false", default "true"), QUILLRELAY_SSL ("true" or "false", default
"false"), QUILLRELAY (the program, default "quillrelay") and
QUILLRELAY_WORKDIR (where the run log lives, default the current directory)
work as in send-mail.sh.
"""
import base64
import json
import os
import pathlib
import subprocess
import sys

# Connecting and each SMTP stage are bounded inside quillrelay; this only
# guards against a program that never returns.
TIMEOUT_SECONDS = 300


def flag(name, default):
    value = os.environ.get(name, default)
    if value not in ("true", "false"):
        sys.exit(f"{name} must be true or false, got {value!r}")
    return value == "true"


def build_request(server, port, sender, recipient, subject, body, files):
    return {
        "server": server,
        "port": port,
        "oauth": False,
        "ssl": flag("QUILLRELAY_SSL", "false"),
        "login": flag("QUILLRELAY_LOGIN", "true"),
        "user": os.environ.get("QUILLRELAY_USER", sender),
        "pass": os.environ["QUILLRELAY_PASSWORD"],
        "from": sender,
        "to": recipient,
        "subject": subject,
        "body": body,
        "files": files,
    }


def send(request, program, workdir):
    """Runs quillrelay once; returns (sent, text): the success line, or the
    reason the message was not sent."""
    document = json.dumps(request, ensure_ascii=False).encode("utf-8")
    argument = base64.b64encode(document).decode("ascii")
    log = pathlib.Path(workdir, "quillrelay.log")
    before = log.stat().st_size if log.exists() else 0

    run = subprocess.run([program, argument], cwd=workdir, capture_output=True,
                         timeout=TIMEOUT_SECONDS)
    if run.returncode == 0:
        return True, run.stdout.decode("utf-8", "replace").strip()

    added = b""
    if log.is_file():
        with log.open("rb") as f:
            f.seek(before)
            added = f.read()
    # Without a line of its own in the run log (it could not be prepared),
    # the reason is on standard error.
    reason = (added or run.stderr).decode("utf-8", "replace").rstrip("\n")
    if run.returncode != 2:
        reason = f"{program} ended with status {run.returncode}: {reason}"
    return False, reason


def main(argv):
    if len(argv) < 7:
        sys.exit(__doc__)
    server, port, sender, recipient, subject, body_file = argv[1:7]
    if "QUILLRELAY_PASSWORD" not in os.environ:
        sys.exit("set QUILLRELAY_PASSWORD to the SMTP password")
    body = pathlib.Path(body_file).read_text(encoding="utf-8")
    request = build_request(server, int(port), sender, recipient, subject, body,
                            [str(pathlib.Path(p).resolve()) for p in argv[7:]])
    sent, text = send(request, os.environ.get("QUILLRELAY", "quillrelay"),
                      os.environ.get("QUILLRELAY_WORKDIR", "."))
    if sent:
        print(f"sent: {text}")
        return 0
    print(f"not sent: {text}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
