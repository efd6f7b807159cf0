#!/usr/bin/python3
"""A stand-in org.freedesktop.FileManager1 that records each ShowItems call as a JSON line.

Usage: file_manager.py OUTFILE  (OUTFILE is created once the name is owned)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))
from bus_service import Service, append_line  # noqa: E402

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


class FileManager(Service):
    def __init__(self, out_path):
        super().__init__(XML, "/org/freedesktop/FileManager1")
        self.out_path = out_path
        self.own("org.freedesktop.FileManager1", lambda: open(out_path, "a").close())

    def call_ShowItems(self, _sender, uris, startup_id):
        append_line(self.out_path, {"call": "ShowItems", "uris": list(uris)})
        return None


if __name__ == "__main__":
    sys.exit(FileManager(sys.argv[1]).run())
