#!/usr/bin/env python3
"""Misbehaving server programs for the server-start and stop tests.

Takes --mode first, then the server command line the app passes (--data, serve, --no-browser,
--port, --parent-pid), which it ignores. Modes:
  silent          write a line to the log, never announce or answer
  ignore-term     the same, and ignore SIGTERM
  record          write what the process inherited to $ODD_SERVER_RECORD, then exec the program
                  named by $ODD_SERVER_NEXT with the same command line
--ready-file F is written once the mode is set up.
"""
import argparse
import json
import os
import signal
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True, choices=["silent", "ignore-term", "record"])
    parser.add_argument("--ready-file")
    args, _ = parser.parse_known_args()

    if args.mode == "record":
        fds = {}
        for name in os.listdir("/proc/self/fd"):
            try:
                fds[name] = os.readlink("/proc/self/fd/" + name)
            except OSError:
                pass  # the listing's own descriptor, closed already
        with open(os.environ["ODD_SERVER_RECORD"], "w") as f:
            json.dump({"argv": sys.argv, "fds": fds,
                       "unbuffered": os.environ.get("PYTHONUNBUFFERED")}, f)
        program = os.environ["ODD_SERVER_NEXT"]
        os.execv(program, [program] + sys.argv[3:])

    print("odd server %s %d" % (args.mode, os.getpid()), flush=True)
    if args.mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready")
    while True:
        time.sleep(1)


main()
