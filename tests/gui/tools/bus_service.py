"""An object exported on the session bus with Gio, served until SIGTERM or SIGINT.

Shared by the test services in this folder. A subclass names its interfaces in XML and
implements `call_<Method>(sender, *args)` (returning a GLib.Variant tuple or None) and
`get_<Property>()` (returning a GLib.Variant).
"""

import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


class Service:
    def __init__(self, xml, path):
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        # The tests kill us with SIGTERM; a vanished bus ends the loop instead of the process.
        self.conn.set_exit_on_close(False)
        self.conn.connect("closed", lambda *_: self.stop(0))
        interfaces = Gio.DBusNodeInfo.new_for_xml(xml).interfaces
        self.interface = interfaces[0]  # the one whose signals emit() sends
        self.path = path
        self.loop = GLib.MainLoop()
        self.exit_code = 0
        for interface in interfaces:
            self.conn.register_object(path, interface, self._on_call, self._on_get, None)

    def own(self, name, on_acquired=None):
        """Owns `name` and returns the id that releases it (Gio.bus_unown_name); losing it, or
        finding it taken, ends the service with code 1."""

        def acquired(_conn, _name):
            if on_acquired:
                on_acquired()

        def lost(_conn, lost_name):
            log_error(f"could not own or lost the bus name {lost_name}")
            self.stop(1)

        return Gio.bus_own_name_on_connection(
            self.conn, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost
        )

    def emit(self, signal_name, signature=None, args=None):
        params = GLib.Variant(signature, args) if signature else None
        self.conn.emit_signal(None, self.path, self.interface.name, signal_name, params)
        self.conn.flush_sync(None)

    def stop(self, code):
        if not self.exit_code:
            self.exit_code = code
        self.loop.quit()

    def run(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, lambda: self.stop(0) or False)
        self.loop.run()
        return self.exit_code

    def _on_call(self, _conn, sender, _path, _iface, method, params, invocation):
        handler = getattr(self, "call_" + method, None)
        if handler is None:
            invocation.return_dbus_error(
                "org.freedesktop.DBus.Error.UnknownMethod", f"no method {method}"
            )
            return
        try:
            invocation.return_value(handler(sender, *params.unpack()))
        except Exception as error:  # a bad caller must not end the service
            log_error(f"{method} failed: {error!r}")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(error))

    def _on_get(self, _conn, _sender, _path, _iface, prop):
        return getattr(self, "get_" + prop)()


def print_line(record, stream=None):
    """Writes one JSON object as one line and flushes it, so a reader polling sees it whole."""
    stream = stream or sys.stdout
    try:
        stream.write(json.dumps(record, ensure_ascii=False) + "\n")
        stream.flush()
    except OSError:
        pass  # nobody reads any more; the service itself must go on


def append_line(path, record):
    """Appends one JSON line with a single write, so readers never see records interleaved."""
    line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def log_error(text):
    sys.stderr.write(f"{sys.argv[0]}: {text}\n")
    sys.stderr.flush()
