#!/usr/bin/python3
"""A loopback SMTP server for the demo: accepts every message and writes
what arrived (envelope and data) to --out. Stops after one message or after
--timeout seconds."""
import argparse
import pathlib
import threading
import time

from aiosmtpd.controller import Controller


class SaveOne:
    def __init__(self, out):
        self.out = pathlib.Path(out)
        self.done = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        header = (f"MAIL FROM: {envelope.mail_from}\n"
                  f"RCPT TO: {', '.join(envelope.rcpt_tos)}\n\n").encode()
        self.out.write_bytes(header + envelope.original_content)
        self.done.set()
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    handler = SaveOne(args.out)
    controller = Controller(handler, hostname="127.0.0.1", port=args.port)
    controller.start()
    print("listening", flush=True)
    try:
        handler.done.wait(args.timeout)
        time.sleep(0.5)  # let the client finish RSET and QUIT
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
