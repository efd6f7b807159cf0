#!/usr/bin/python3
"""A notification server for GUI tests that records every notification it is sent.

Usage: notify_recorder.py [--body-markup] [--hold] OUTFILE

Owns org.freedesktop.Notifications on the session bus and runs until SIGTERM or SIGINT.
With --body-markup it names "body-markup" among its capabilities, as services that render a
body's markup do. With --hold it answers no Notify, as a service that hangs: the call is recorded
with "held": true and left waiting until SIGUSR1, which answers every held call.
OUTFILE is created once the name is owned (so a test can wait for it; pass a fresh path),
and each Notify call appends one JSON line to it:
  {"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
   "expire_timeout"}
"hints" keeps strings, numbers and booleans; any other hint (say image-data) is null.
Ids count up from 1; a Notify that replaces a notification gets that notification's id back.
CloseNotification emits NotificationClosed(id, 3). Exits 1 when the name is already owned.
"""

import signal
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from bus_service import GLib, Service, append_line

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
</node>
"""

class Recorder(Service):
    def __init__(self, out_path, body_markup=False, hold=False):
        super().__init__(XML, PATH)
        self.out_path = out_path
        self.body_markup = body_markup
        self.hold = hold
        self.held = []  # the unanswered calls, kept for as long as the service runs
        self.last_id = 0

    def start(self):
        self.own(NAME, self.ready)

    def ready(self):
        # Created only now, so its existence tells a test that notifications will be recorded.
        with open(self.out_path, "a", encoding="utf-8"):
            pass

    def call_Notify(self, _sender, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if replaces_id:
            notification_id = replaces_id
        else:
            self.last_id += 1
            notification_id = self.last_id
        record = {
            "id": notification_id,
            "app_name": app_name,
            "replaces_id": replaces_id,
            "app_icon": app_icon,
            "summary": summary,
            "body": body,
            "actions": actions,
            "hints": {key: plain_hint(value) for key, value in hints.items()},
            "expire_timeout": timeout,
        }
        append_line(self.out_path, record)
        return GLib.Variant("(u)", (notification_id,))

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify" and self.hold:
            self.held.append(invocation)
            append_line(self.out_path, {"held": True, "summary": params.unpack()[3]})
            return
        super()._on_call(conn, sender, path, iface, method, params, invocation)

    def release(self):
        for invocation in self.held:
            self.last_id += 1
            invocation.return_value(GLib.Variant("(u)", (self.last_id,)))
        self.held = []
        return True  # keeps the signal handler

    def call_CloseNotification(self, _sender, notification_id):
        self.emit("NotificationClosed", "(uu)", (notification_id, 3))
        return None

    def call_GetCapabilities(self, _sender):
        caps = ["body", "actions"] + (["body-markup"] if self.body_markup else [])
        return GLib.Variant("(as)", (caps,))

    def call_GetServerInformation(self, _sender):
        return GLib.Variant("(ssss)", ("notify-recorder", "tests", "1.0", "1.2"))


def plain_hint(value):
    """The hint's value when JSON holds it plainly (a byte as a number); None for others."""
    return value if isinstance(value, (str, bool, int, float)) else None


def main(argv):
    flags = {"--body-markup", "--hold"}
    options = [arg for arg in argv if arg in flags]
    argv = [arg for arg in argv if arg not in flags]
    if len(argv) != 1 or argv[0].startswith("-"):
        sys.stderr.write("usage: notify_recorder.py [--body-markup] [--hold] OUTFILE\n")
        return 2
    recorder = Recorder(argv[0], "--body-markup" in options, "--hold" in options)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, recorder.release)
    recorder.start()
    return recorder.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
