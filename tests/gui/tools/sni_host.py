#!/usr/bin/python3
"""A StatusNotifier watcher and host for GUI tests, and a client that reads and clicks tray menus.

`serve` owns org.kde.StatusNotifierWatcher and org.kde.StatusNotifierHost-<pid> on the session
bus, so a tray item (libayatana-appindicator) registers with it; every other command is a
client that asks the running watcher for its items and talks to the item over D-Bus. Every
command waits for its condition up to --wait seconds (default 30), polling; while the wanted item
is missing, the watcher re-announces itself every few seconds (README.md, "missed watcher").

Commands (see --help of each):
  serve                       run until SIGTERM/SIGINT; prints one JSON line per event
  ready                       exit 0 once the watcher answers and has a host
  items                       print the registered items now, one JSON line each
  item                        print the first item's properties as one JSON line
  menu [--all]                print the item's menu entries, one JSON line each
  wait-entry LABEL [STATE]    wait until the entry is in STATE; print it
  click LABEL [--time T]      send the entry a "clicked" event stamped T (default: now, in s)
  activate [X Y]              call the item's Activate
  secondary-activate [X Y]    call the item's SecondaryActivate

Entries are printed as {"id", "parent", "label", "raw_label", "enabled", "visible", "type",
"toggle-type", "toggle-state", "shortcut", "submenu"} with the menu protocol's defaults filled in
(enabled/visible true, type "standard", toggle-type "", toggle-state -1). "label" is the text as
the user sees it: a "_" before a character marks the mnemonic and is dropped, "__" is a literal
"_"; "raw_label" is the label as sent. LABEL arguments match "label", else "raw_label".
"shortcut" is "Control+q" style (several shortcuts joined by ", "), or null.

Exit codes: 0 done; 1 deadline passed or bus failure; 2 usage; 3 the entry cannot be clicked
(disabled, hidden or a separator); 4 the item answered the call with an error.
"""

import argparse
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from bus_service import log_error, print_line  # noqa: E402
from sni_watcher import PROPERTIES, WATCHER_NAME, WATCHER_PATH, Watcher  # noqa: E402

REANNOUNCE_EVERY = 3.0  # seconds without the wanted item
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


def serve(_args):
    watcher = Watcher()
    watcher.start()
    return watcher.run()


class NotYet(Exception):
    """The condition does not hold yet; the text says why, for the deadline's message."""


class Refused(Exception):
    """The condition can never hold as asked (exit code 3)."""


class ItemError(Exception):
    """The item answered a call with an error (exit code 4)."""


class Client:
    def __init__(self, wait, item_id=None):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.deadline = time.monotonic() + wait
        self.item_id = item_id

    def call(self, name, path, interface, method, args=None, signature=None):
        remaining_ms = int((self.deadline - time.monotonic()) * 1000)
        reply = self.bus.call_sync(
            name,
            path,
            interface,
            method,
            args,
            GLib.VariantType(signature) if signature else None,
            Gio.DBusCallFlags.NO_AUTO_START,
            max(remaining_ms, 1000),
            None,
        )
        return reply.unpack() if reply else ()

    def until(self, attempt):
        """Calls attempt() until it returns without NotYet or a bus error, or the deadline passes."""
        while True:
            try:
                return attempt()
            except NotYet as why:
                reason = str(why)
            except GLib.Error as error:
                reason = error.message
            if time.monotonic() >= self.deadline:
                raise TimeoutError(reason)
            time.sleep(0.1)

    def watcher_property(self, name):
        return self.call(WATCHER_NAME, WATCHER_PATH, PROPERTIES, "Get",
                         GLib.Variant("(ss)", (WATCHER_NAME, name)), "(v)")[0]

    def registered(self):
        return self.watcher_property("RegisteredStatusNotifierItems")

    def item_properties(self, service):
        bus, path = split_service(service)
        props = self.call(bus, path, PROPERTIES, "GetAll", GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]
        tooltip = props.get("ToolTip")
        return {
            "service": service,
            "bus": bus,
            "path": path,
            "id": props.get("Id"),
            "title": props.get("Title"),
            "icon_description": props.get("IconAccessibleDesc"),
            "status": props.get("Status"),
            "category": props.get("Category"),
            "icon_name": props.get("IconName"),
            "icon_theme_path": props.get("IconThemePath"),
            # Not every item has a ToolTip (libayatana-appindicator has none; its Title is the tooltip).
            "tooltip": {"title": tooltip[2], "text": tooltip[3]} if tooltip else None,
            "menu": props.get("Menu"),
        }

    def item(self):
        """The first registered item (with the wanted Id) that answers for its properties.

        While none does, the watcher re-announces itself every few seconds (see Reannounce)."""
        next_reannounce = time.monotonic() + REANNOUNCE_EVERY

        def attempt():
            nonlocal next_reannounce
            if time.monotonic() >= next_reannounce:
                next_reannounce = time.monotonic() + REANNOUNCE_EVERY
                self.reannounce()
            services = self.registered()
            if not services:
                raise NotYet("no item is registered with the watcher")
            for service in services:
                try:
                    props = self.item_properties(service)
                except GLib.Error as error:
                    reason = f"{service}: {error.message}"
                    continue
                if self.item_id is None or props["id"] == self.item_id:
                    return props
                reason = f"no registered item has the Id {self.item_id!r}"
            raise NotYet(reason)

        return self.until(attempt)

    def reannounce(self):
        log_error("no item yet: the watcher re-announces itself")
        try:
            self.call(WATCHER_NAME, WATCHER_PATH, "tests.SniHost", "Reannounce")
        except GLib.Error as error:
            log_error(f"Reannounce: {error.message}")

    def menu_call(self, item, method, args, signature):
        if not item["menu"] or item["menu"] == "/":
            raise NotYet(f"the item {item['service']} exports no menu")
        return self.call(item["bus"], item["menu"], MENU_INTERFACE, method, args, signature)

    def entries(self, item):
        """Every entry of the item's menu, depth first, as a host sees it before showing the menu."""
        try:
            self.menu_call(item, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        except GLib.Error:
            pass  # optional for a menu server; the layout is what counts
        _revision, root = self.menu_call(
            item, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))"
        )
        found = []

        def walk(node, parent):
            for child in node[2]:
                found.append(entry(child, parent))
                walk(child, child[0])

        walk(root, root[0])
        if not found:
            raise NotYet(f"the menu of {item['service']} has no entries")
        return found

    def find_entry(self, label):
        item = self.item()
        for e in self.entries(item):
            if e["label"] == label or e["raw_label"] == label:
                return item, e
        raise NotYet(f"no menu entry is labelled {label!r}")

    def click(self, label, timestamp=None):
        if timestamp is None:
            timestamp = int(time.time()) & 0xFFFFFFFF

        def attempt():
            item, e = self.find_entry(label)
            if e["type"] == "separator" or not e["enabled"] or not e["visible"]:
                raise Refused(f"the entry {label!r} cannot be clicked: {e}")
            if e["parent"] != 0:
                self.menu_call(item, "AboutToShow", GLib.Variant("(i)", (e["parent"],)), "(b)")
            try:
                self.menu_call(item, "Event", GLib.Variant(
                    "(isvu)", (e["id"], "clicked", GLib.Variant("i", 0), timestamp)
                ), None)
            except GLib.Error as error:
                if not delivered(error):
                    # Refused (say the menu was rebuilt and the id is gone): look it up again.
                    raise NotYet(f"Event on {label!r}: {error.message}") from None
            return e

        return self.until(attempt)

    def item_method(self, method, x, y):
        item = self.item()
        try:
            self.call(item["bus"], item["path"], ITEM_INTERFACE, method, GLib.Variant("(ii)", (x, y)), None)
        except GLib.Error as error:
            if delivered(error):
                return item
            raise ItemError(f"{method} on {item['service']}: {error.message}") from None
        return item


def delivered(error):
    """Whether a call that failed still reached the item: it left the bus (say it quit on this very
    click, before its reply went out) or did not answer in time."""
    if Gio.DBusError.get_remote_error(error) != "org.freedesktop.DBus.Error.NoReply":
        return False
    log_error(f"the item did not reply, taken as delivered: {error.message}")
    return True


def split_service(service):
    slash = service.index("/")
    return service[:slash], service[slash:]


def visible_label(raw):
    """The label without its mnemonic marks, as GTK shows it: "_x" is "x", "__" is "_"."""
    out = []
    i = 0
    while i < len(raw):
        if raw[i] == "_" and i + 1 < len(raw):
            i += 1
        out.append(raw[i])
        i += 1
    return "".join(out)


def shortcut_text(shortcut):
    if not shortcut:
        return None
    return ", ".join("+".join(keys) for keys in shortcut)


def entry(node, parent):
    entry_id, props, children = node
    raw = props.get("label", "")
    return {
        "id": entry_id,
        "parent": parent,
        "label": visible_label(raw),
        "raw_label": raw,
        "enabled": props.get("enabled", True),
        "visible": props.get("visible", True),
        "type": props.get("type", "standard"),
        "toggle-type": props.get("toggle-type", ""),
        "toggle-state": props.get("toggle-state", -1),
        "shortcut": shortcut_text(props.get("shortcut")),
        "submenu": props.get("children-display") == "submenu" or bool(children),
    }


ENTRY_STATES = {
    "present": lambda e: e is not None,
    "absent": lambda e: e is None,
    "checked": lambda e: e is not None and e["toggle-state"] == 1,
    "unchecked": lambda e: e is not None and e["toggle-state"] == 0,
    "enabled": lambda e: e is not None and e["enabled"],
    "disabled": lambda e: e is not None and not e["enabled"],
}


def cmd_ready(args):
    client = Client(args.wait)

    def attempt():
        if not client.watcher_property("IsStatusNotifierHostRegistered"):
            raise NotYet("the watcher has no host")

    client.until(attempt)
    return 0


def cmd_items(args):
    for service in Client(args.wait).registered():
        bus, path = split_service(service)
        print_line({"service": service, "bus": bus, "path": path})
    return 0


def cmd_item(args):
    print_line(Client(args.wait, args.id).item())
    return 0


def cmd_menu(args):
    client = Client(args.wait, args.id)
    for e in client.until(lambda: client.entries(client.item())):
        if args.all or e["parent"] == 0:
            print_line(e)
    return 0


def cmd_wait_entry(args):
    client = Client(args.wait, args.id)
    holds = ENTRY_STATES[args.state]

    def attempt():
        item = client.item()
        found = next((e for e in client.entries(item) if args.label in (e["label"], e["raw_label"])), None)
        if not holds(found):
            raise NotYet(f"the entry {args.label!r} is not {args.state}: {found}")
        return found

    found = client.until(attempt)
    if found:
        print_line(found)
    return 0


def cmd_click(args):
    print_line(Client(args.wait, args.id).click(args.label, args.time))
    return 0


def cmd_activate(args):
    method = "Activate" if args.command == "activate" else "SecondaryActivate"
    Client(args.wait, args.id).item_method(method, args.x, args.y)
    return 0


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("serve", help="run the watcher and host").set_defaults(run=serve)

    def client_command(name, run, help_text, item=True):
        sub = commands.add_parser(name, help=help_text)
        sub.add_argument("--wait", type=float, default=30.0, metavar="SECONDS",
                         help="how long to wait for the condition (default 30)")
        if item:
            sub.add_argument("--id", help="use the item whose Id property is this (default: the first)")
        sub.set_defaults(run=run)
        return sub

    client_command("ready", cmd_ready, "wait until the watcher answers", item=False)
    client_command("items", cmd_items, "print the registered items", item=False)
    client_command("item", cmd_item, "print the item's properties")
    client_command("menu", cmd_menu, "print the menu entries").add_argument(
        "--all", action="store_true", help="entries of submenus too")
    sub = client_command("wait-entry", cmd_wait_entry, "wait until an entry is in a state")
    sub.add_argument("label")
    sub.add_argument("state", nargs="?", default="present", choices=sorted(ENTRY_STATES))
    sub = client_command("click", cmd_click, "click a menu entry")
    sub.add_argument("label")
    # A host on X11 stamps the click with the X server's time of the user's click.
    sub.add_argument("--time", type=int, metavar="T", help="the event's timestamp (default: now, in seconds)")
    for name in ("activate", "secondary-activate"):
        sub = client_command(name, cmd_activate, f"call the item's {name} with a position")
        sub.add_argument("x", type=int, nargs="?", default=0)
        sub.add_argument("y", type=int, nargs="?", default=0)
    return parser.parse_args(argv)


def main(argv):
    sys.stdout.reconfigure(encoding="utf-8")  # JSON lines are UTF-8 whatever the locale
    args = parse(argv)
    try:
        return args.run(args)
    except TimeoutError as why:
        log_error(f"{args.command}: gave up after {args.wait:g} s: {why}")
        return 1
    except Refused as why:
        log_error(f"{args.command}: {why}")
        return 3
    except ItemError as why:
        log_error(f"{args.command}: {why}")
        return 4
    except GLib.Error as error:
        log_error(f"{args.command}: {error.message}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
