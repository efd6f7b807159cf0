#!/usr/bin/python3
"""Self-test of sni_host.py against a real libayatana-appindicator item (demo_tray_item.py).

Runs in its own Xvfb display and session bus; prints one line per check and exits non-zero
when any fails.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from gui_support import TOOLS, Checks, Processes, run_in_session, wait_until

HOST = os.path.join(TOOLS, "sni_host.py")
DEMO = os.path.join(TOOLS, "demo_tray_item.py")
LATE = os.path.join(TOOLS, "late_item.py")
WATCHER = "org.kde.StatusNotifierWatcher"

# label, enabled, type, toggle-type, toggle-state, shortcut, submenu
TOP_LEVEL = [
    ("Open window", True, "standard", "", -1, None, False),
    ("Disabled entry", False, "standard", "", -1, None, False),
    ("Start at login", True, "standard", "checkmark", 1, None, False),
    ("", True, "separator", "", -1, None, False),
    ("snake_case name", True, "standard", "", -1, None, False),
    ("More", True, "standard", "", -1, None, True),
    ("Quit demo\u2026", True, "standard", "", -1, "Control+q", False),
]


def host(*args):
    run = subprocess.run([HOST, *args], capture_output=True, encoding="utf-8", timeout=180)
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    return run.returncode, lines, run.stderr


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def gdbus_call(dest, path, method, *args):
    run = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                          "--method", method, *args], capture_output=True, text=True, timeout=60)
    return run.stdout + run.stderr


def main():
    checks = Checks()
    with Processes() as processes, tempfile.TemporaryDirectory() as tmp:
        serve_log = os.path.join(tmp, "serve.log")
        events = os.path.join(tmp, "events")
        monitor_log = os.path.join(tmp, "monitor.log")

        def serve():
            log = open(serve_log, "a")
            return processes.start([HOST, "serve"], stdout=log, stderr=subprocess.STDOUT)

        def logged(kind):
            return [json.loads(line) for line in lines_of(serve_log) if f'"{kind}"' in line]

        def start_demo(*args):
            demo = processes.start([DEMO, events, *args])
            wait_until(lambda: "started" in lines_of(events))
            return demo

        # The watcher and its host.
        watcher = serve()
        code, _, err = host("ready")
        if not checks.check("the watcher comes up and reports a host", code == 0, err):
            return checks.finish()
        processes.start(["gdbus", "monitor", "--session", "--dest", WATCHER],
                        stdout=open(monitor_log, "w"), stderr=subprocess.DEVNULL)
        # The monitor names the watcher's owner only after its match rule is on the bus; a
        # registration before that would never reach its log.
        checks.check("the signal monitor is listening",
                     wait_until(lambda: "is owned by" in "\n".join(lines_of(monitor_log))),
                     lines_of(monitor_log))
        host_name = (logged("ready") or [{"host": ""}])[0]["host"]
        owned = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner", host_name)
        checks.check("the host name is owned",
                     host_name.startswith("org.kde.StatusNotifierHost-") and "true" in owned, host_name + owned)
        props = gdbus_call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.GetAll", WATCHER)
        checks.check("the watcher's properties", all(p in props for p in (
            "'IsStatusNotifierHostRegistered': <true>", "'ProtocolVersion': <0>",
            "'RegisteredStatusNotifierItems': <@as []>")), props)
        second = subprocess.run([HOST, "serve"], capture_output=True, text=True, timeout=60)
        checks.check("a second watcher gives up with code 1", second.returncode == 1, second.stderr)

        # The item and its menu.
        demo = start_demo()
        code, item, err = host("item")
        item = item[0] if item else {}
        checks.check("the item registers and shows its properties",
                     code == 0 and item.get("id") == "demo-tray" and item.get("title") == "Demo tray"
                     and item.get("status") == "Active" and item.get("menu", "").endswith("/Menu"), f"{item} {err}")
        registered = [e["service"] for e in logged("item-registered")]
        checks.check("the registration is logged", registered == [item.get("service")], registered)
        code, wrong, err = host("item", "--id", "other", "--wait", "1")
        checks.check("an item Id nobody has is not found", code == 1 and not wrong, err)

        code, entries, err = host("menu")
        got = [(e["label"], e["enabled"], e["type"], e["toggle-type"], e["toggle-state"], e["shortcut"],
                e["submenu"]) for e in entries]
        checks.check("menu: the top-level entries", code == 0 and got == TOP_LEVEL, f"{got} {err}")
        raw = {e["label"]: e["raw_label"] for e in entries}
        checks.check("menu: labels lose mnemonic marks, raw labels keep them",
                     raw.get("Open window") == "_Open window" and raw.get("snake_case name") == "snake__case name",
                     raw)
        code, everything, err = host("menu", "--all")
        more = next((e["id"] for e in entries if e["label"] == "More"), None)
        nested = next((e for e in everything if e["label"] == "Nested entry"), {})
        checks.check("menu --all: the submenu's entry under its parent",
                     code == 0 and more is not None and nested.get("parent") == more, f"{everything} {err}")

        # Clicks and activations, each seen by the item's handler.
        def clicked(label, line, count=1):
            code, out, err = host("click", label)
            arrived = wait_until(lambda: lines_of(events).count(line) >= count)
            checks.check(f"click {label!r} runs its action", code == 0 and out and arrived,
                         f"{code} {err} {lines_of(events)}")

        clicked("Open window", "open")
        clicked("_Open window", "open", 2)
        clicked("Nested entry", "nested")
        clicked("Start at login", "login off")
        code, out, err = host("wait-entry", "Start at login", "unchecked")
        checks.check("wait-entry sees the check item's new state", code == 0 and out[0]["toggle-state"] == 0, err)
        code, _, err = host("wait-entry", "No such entry", "--wait", "1")
        checks.check("wait-entry gives up at its deadline", code == 1 and "No such entry" in err, err)
        code, _, err = host("click", "Disabled entry")
        checks.check("a disabled entry is refused with code 3", code == 3, err)
        code, _, err = host("click", "")
        checks.check("a separator is refused with code 3", code == 3, err)

        code, _, err = host("secondary-activate", "10", "20")
        checks.check("secondary-activate reaches the item's target",
                     code == 0 and wait_until(lambda: lines_of(events).count("open") >= 3), f"{err} {lines_of(events)}")
        code, _, err = host("activate", "10", "20")
        checks.check("activate reports the item's refusal with code 4 (the item has no Activate)",
                     code == 4 and "Activate" in err, err)

        clicked("Quit demo\u2026", "quit")
        checks.check("the item exits 0 after its quit entry",
                     wait_until(lambda: demo.poll() is not None) and demo.returncode == 0, demo.returncode)
        checks.check("events arrived in order and the disabled one never",
                     lines_of(events) == ["started", "open", "open", "nested", "login off", "open", "quit"],
                     lines_of(events))

        # The item's departure, the signals, and an item that was there before the watcher.
        checks.check("the watcher drops the item whose owner left",
                     wait_until(lambda: host("items")[1] == [] and len(logged("item-unregistered")) == 1),
                     lines_of(serve_log))
        signals = ("StatusNotifierItemRegistered", "StatusNotifierItemUnregistered")
        checks.check("the watcher's signals went out",
                     wait_until(lambda: all(s in "\n".join(lines_of(monitor_log)) for s in signals)),
                     lines_of(monitor_log))

        # A program that exits straight from its quit handler often leaves before its reply to the
        # click goes out; the click was delivered all the same. A few rounds, as it is a race.
        outcomes = []
        for _ in range(5):
            os.remove(events)
            demo = start_demo("--quit-at-once")
            code, _, err = host("click", "Quit demo\u2026")
            gone = wait_until(lambda: demo.poll() is not None and host("items")[1] == [])
            outcomes.append((code, demo.returncode, gone, lines_of(events), err))
        checks.check("a click that quits at once counts as delivered",
                     all(o[:4] == (0, 0, True, ["started", "quit"]) for o in outcomes), outcomes)

        # An item that missed the watcher registers once the client has the watcher re-announce
        # itself; an item already registered stays registered through that.
        os.remove(events)
        demo = start_demo()
        late = processes.start([LATE, "late"])
        code, item, err = host("item", "--id", "late")
        checks.check("an item that missed the watcher registers after a re-announce",
                     code == 0 and item and item[0]["id"] == "late" and logged("reannounced"), err)
        code, item, err = host("item", "--id", "demo-tray")
        checks.check("an item registered before stays through the re-announce",
                     code == 0 and item and len(host("items")[1]) == 2, err)
        processes.stop(late)
        processes.stop(demo)

        checks.check("the watcher ends with 0 on SIGTERM", processes.stop(watcher) == 0)
        os.remove(events)
        start_demo()
        serve()
        code, item, err = host("item")
        checks.check("an item started before the watcher registers with it",
                     code == 0 and item and item[0]["id"] == "demo-tray", err)
    return checks.finish()


if __name__ == "__main__":
    run_in_session(main)
