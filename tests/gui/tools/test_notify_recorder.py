#!/usr/bin/python3
"""Self-test of notify_recorder.py with notify-send and direct D-Bus calls, in its own session bus."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from gui_support import TOOLS, Checks, Processes, run_in_session, wait_until

RECORDER = os.path.join(TOOLS, "notify_recorder.py")
NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def notify_send(*args):
    run = subprocess.run(["notify-send", "--print-id", *args], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip(), run.stderr


def main():
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    checks = Checks()
    with Processes() as processes, tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "notifications.jsonl")
        recorder = processes.start([RECORDER, out])
        if not checks.check("the recorder creates its file once it owns the name",
                            wait_until(lambda: os.path.exists(out))):
            return checks.finish()

        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def call(method, args=None):
            reply = bus.call_sync(NAME, PATH, NAME, method, args, None, Gio.DBusCallFlags.NONE, 60000, None)
            return reply.unpack() if reply else ()

        checks.check("GetServerInformation", call("GetServerInformation")[0] == "notify-recorder")
        checks.check("GetCapabilities", "body" in call("GetCapabilities")[0])

        sent = [
            (["-a", "Demo app", "First summary", "First body"], "1"),
            (["-a", "Demo app", "-u", "critical", "Caf\u00e9 \u2026", ""], "2"),
            (["-a", "Other", "-r", "1", "Replacement", "New body"], "1"),
            (["Third"], "3"),
        ]
        for args, expected_id in sent:
            code, printed, err = notify_send(*args)
            checks.check(f"notify-send {args} gets id {expected_id}", code == 0 and printed == expected_id,
                         f"{code} {printed!r} {err}")
        got = [(r["id"], r["app_name"], r["summary"], r["body"], r["replaces_id"]) for r in records(out)]
        checks.check("one line per notification, in order", got == [
            (1, "Demo app", "First summary", "First body", 0),
            (2, "Demo app", "Caf\u00e9 \u2026", "", 0),
            (1, "Other", "Replacement", "New body", 1),
            (3, "notify-send", "Third", "", 0),
        ], got)
        checks.check("plain hints are kept", records(out)[1]["hints"].get("urgency") == 2, records(out)[1])

        closed = []
        bus.signal_subscribe(NAME, NAME, "NotificationClosed", PATH, None, Gio.DBusSignalFlags.NONE,
                             lambda *a: closed.append(a[5].unpack()))
        call("CloseNotification", GLib.Variant("(u)", (2,)))
        context = GLib.MainContext.default()
        deadline = time.monotonic() + 60
        while not closed and time.monotonic() < deadline:
            context.iteration(False) or time.sleep(0.05)
        checks.check("CloseNotification emits NotificationClosed(id, 3)", closed == [(2, 3)], closed)

        second = subprocess.run([RECORDER, os.path.join(tmp, "second")], capture_output=True, text=True,
                                timeout=60)
        checks.check("a second recorder gives up with code 1", second.returncode == 1, second.stderr)
        usage = subprocess.run([RECORDER], capture_output=True, text=True, timeout=60)
        checks.check("no OUTFILE is a usage error", usage.returncode == 2 and "usage" in usage.stderr)
        checks.check("the recorder ends with 0 on SIGTERM", processes.stop(recorder) == 0)
    return checks.finish()


if __name__ == "__main__":
    run_in_session(main, x11=False)
