#!/usr/bin/env python3
"""Small misbehaving servers for the server-start tests.

Takes --mode first, then the server command line the app passes (--data, serve, --no-browser,
--port, --parent-pid). Modes:
  exit N          write a line to the log, then exit with N
  signal N        write a line to the log, then die of signal N
  silent          write a line, never announce or answer
  ignore-term     ignore SIGTERM, never answer
  record          write what the process inherited to $ODD_SERVER_RECORD, then exec the program
                  named by $ODD_SERVER_NEXT with the same command line
  holder          hold the data folder's lock and announce (see --url-after, --https, --no-url)
  web             only answer HTTP on --port (--unclaimed leaves out the claimed header)
"""
import argparse
import fcntl
import http.server
import json
import os
import signal
import sys
import threading
import time


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--value", type=int, default=0)
    p.add_argument("--data")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--parent-pid", type=int)
    p.add_argument("--no-browser", action="store_true")
    p.add_argument("--url-after", type=float, default=0.0)
    p.add_argument("--no-url", action="store_true")
    p.add_argument("--https", action="store_true")
    p.add_argument("--unclaimed", action="store_true")
    p.add_argument("--ready-file")
    args, _ = p.parse_known_args()
    return args


def serve(port, claimed):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'<html><meta name="tovrane-token" content="x"></html>'
            self.send_response(200)
            if claimed:
                self.send_header("x-tovrane-server", "claimed")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def announce(data, record):
    tmp = os.path.join(data, "server.json.tmp")
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.rename(tmp, os.path.join(data, "server.json"))


def main():
    args = parse()
    print("odd server %s %d" % (args.mode, os.getpid()), flush=True)
    if args.mode == "exit":
        sys.exit(args.value)
    if args.mode == "signal":
        os.kill(os.getpid(), args.value)
        time.sleep(10)
    if args.mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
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
    if args.mode == "holder":
        lock = open(os.path.join(args.data, ".server.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        port = serve(args.port, not args.unclaimed)
        scheme = "https" if args.https else "http"
        url = "%s://127.0.0.1:%d/" % (scheme, port)
        record = {"pid": os.getpid(), "ppid": os.getppid()}
        if args.url_after > 0 or args.no_url:
            announce(args.data, record)
        if not args.no_url:
            time.sleep(args.url_after)
            record["url"] = url
            announce(args.data, record)
    if args.mode == "web":
        port = serve(args.port, not args.unclaimed)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready")
    while True:
        time.sleep(1)


main()
