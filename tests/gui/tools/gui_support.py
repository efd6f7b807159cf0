#!/usr/bin/python3
"""Process handling for GUI tests written in Python.

    run_in_session(main)   runs main() in a private Xvfb display and session bus
    Processes              starts children in their own process groups; stops every one on exit
    wait_until(condition)  polls until true or a generous deadline
    Checks                 named checks, closing with "N passed, N failed"
    window_geometry(id)    where an X window lies on the screen; on_screen(id) whether wholly

As a command, `gui_support.py [--no-x11] CMD [ARG...]` runs CMD that way and exits with its code.

The session: this process starts `Xvfb -displayfd` (which picks a free display itself, so tests
running in parallel never race for one), then runs the same script again under
`dbus-run-session` with DISPLAY set, and stops the display when that run ends.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

INSIDE = "GUI_SUPPORT_SESSION"
TOOLS = os.path.dirname(os.path.abspath(__file__))


class Processes:
    """Children in their own process groups, all stopped at the end.

    This process becomes a child subreaper, so what a child leaves running when it dies is
    adopted here rather than by init, and is stopped too: only unreaped children are ever
    signalled, whose ids the kernel cannot have handed to anyone else.
    """

    def __init__(self):
        self.started = []
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def start(self, argv, **popen_args):
        child = subprocess.Popen(argv, start_new_session=True, **popen_args)
        self.started.append(child)
        return child

    def stop(self, child, grace=10):
        """SIGTERM to the child's process group, SIGKILL after `grace` seconds; returns its code."""
        if child.poll() is None:
            signal_group(child.pid, signal.SIGTERM)
            try:
                child.wait(grace)
            except subprocess.TimeoutExpired:
                signal_group(child.pid, signal.SIGKILL)
                child.wait()
        return child.returncode

    def stop_all(self, grace=10):
        # Last started first, each with what it left behind, so a display outlives its clients.
        while self.started:
            self.stop(self.started.pop(), grace)
            stop_adopted(grace, keep={child.pid for child in self.started})

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop_all()


PR_SET_CHILD_SUBREAPER = 36


def signal_group(pid, signum):
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def signal_one(pid, signum):
    try:
        os.kill(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def stop_adopted(grace, keep):
    """Stops this process's children other than `keep` (orphans it adopted), and theirs in turn."""
    deadline = time.monotonic() + grace
    told = set()
    while orphans := [pid for pid in adopted() if pid not in keep and not reaped(pid)]:
        late = time.monotonic() >= deadline
        for pid in orphans:
            if late or pid not in told:
                signal_one(pid, signal.SIGKILL if late else signal.SIGTERM)
                told.add(pid)
        time.sleep(0.05)


def adopted():
    """The ids of this process's children."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            found.append(int(entry))
    return found


def reaped(pid):
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:
        return True


def wait_until(condition, timeout=60, interval=0.1):
    """True once condition() is true; False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def window_geometry(window, env=None):
    """x, y, width and height of an X window on the screen; the window 'root' is the screen."""
    argv = ["xwininfo", "-root"] if window == "root" else ["xwininfo", "-id", str(window)]
    info = subprocess.run(argv, capture_output=True, text=True, check=True, env=env).stdout

    def field(name):
        return int(info.split(name + ":")[1].split()[0])

    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def on_screen(window, env=None):
    """Whether the whole X window lies on the screen."""
    x, y, width, height = window_geometry(window, env)
    screen_width, screen_height = window_geometry("root", env)[2:]
    return 0 <= x and x + width <= screen_width and 0 <= y and y + height <= screen_height


def run_in_session(main, x11=True):
    """Calls main() inside a private display and session bus and exits with its code."""
    # A SIGTERM (say a test runner's timeout) unwinds through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if os.environ.get(INSIDE):
        sys.exit(main())
    sys.exit(run_command_in_session([sys.executable, *sys.argv], x11))


def run_command_in_session(argv, x11=True):
    """Runs argv under dbus-run-session with DISPLAY on a fresh Xvfb; returns its exit code."""
    env = dict(os.environ, **{INSIDE: "1"})
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    with Processes() as processes:
        if x11:
            env["DISPLAY"] = start_xvfb(processes)
        return processes.start(["dbus-run-session", "--", *argv], env=env).wait()


def start_xvfb(processes, timeout=60):
    """Starts Xvfb on a display it chooses; returns ":N" once it accepts clients."""
    read_end, write_end = os.pipe()
    try:
        processes.start(
            # Wide enough for the main window at its full 1360 x 880. -noreset: by default the
            # server resets when its last client leaves and refuses clients meanwhile, so a
            # program started just after a short-lived client could not open the display.
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
             "-screen", "0", "1920x1200x24"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        write_end = -1
        number = b""
        deadline = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not report a display")
            number += chunk
        return ":" + number.decode().strip()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok - {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAILED - {name}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 1 if self.failed or not self.passed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args = sys.argv[1:]
    with_x11 = not (args and args[0] == "--no-x11")
    command = args if with_x11 else args[1:]
    if not command:
        sys.stderr.write("usage: gui_support.py [--no-x11] CMD [ARG...]\n")
        sys.exit(2)
    sys.exit(run_command_in_session(command, with_x11))
