#!/usr/bin/python3
"""Stress of the main window's first frames: many very first starts, each in a fresh session and
fresh folders, under compositing window managers while other load keeps every core busy. Counts
the starts whose window the screen showed black, wholly or in part.

    bench/first_frames.py [--build BUILD ...] [--starts N] [--wm metacity,mutter]
                          [--view start,server] [--load N] [--grace S] [--threshold F]
                          [--shots DIR]

A start, as a user's first one at login: a new display, the window manager and a tray host on
it, a new home with no settings (the start page's needs_data view) or, for the server view, with
a data folder (the window shows the start page, then the stand-in server's page); then the app.
bench/black_frames.c watches the window from the moment it is mapped (the app maps it once its
first page has loaded) until GRACE seconds after the page is up (for the server view, after the
server's page has run): every 15 ms it samples the screen where the window stands (the root
window, as the compositing manager drew it) and the window's own pixels. Black is pure black
(#000000) over more than THRESHOLD of the window's area: neither the start page (light or dark
colours) nor the stand-in's page has any of its own, so it is area not painted. Counted, per
build, window manager and view:
- black at the first look: the first sample after the map (a window mapped before its page is
  drawn shows black until it is); with the time the screen showed it black, median and max;
- the screen behind the window: it showed black that the window's own pixels no longer held (a
  missed paint), and for how long at most;
- still black at the end: the screen never caught up; a picture of it is kept in DIR.

With several --build, the builds take turns start by start, so each sees the same load. Window
managers: metacity with its XRender compositor, and mutter as an X11 compositing manager (OpenGL,
in software under Xvfb). The load is stress-ng's CPU workers, one per core unless --load says
otherwise; Debian's stress-ng is installed when it is missing. A separate command, never a test:
its counts depend on the machine and its load.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'gui', 'tools'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'gui'))
import gui_support  # noqa: E402
from gui_support import Processes, wait_until  # noqa: E402
import programs  # noqa: E402
from programs import Home, must  # noqa: E402

WINDOW_MANAGERS = {
    'metacity': ['metacity', '--replace', '--sm-disable', '--composite', '--compositor=xrender'],
    'mutter': ['mutter', '--x11', '--replace', '--sm-disable'],
}
VIEWS = ('start', 'server')
SAMPLE_INTERVAL = 0.02
DEADLINE = 60  # for each step of a start, on a loaded machine


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', action='append', help='a build tree; several take turns')
    parser.add_argument('--starts', type=int, default=50,
                        help='per build, window manager and view')
    parser.add_argument('--wm', default=','.join(WINDOW_MANAGERS))
    parser.add_argument('--view', default='start')
    parser.add_argument('--load', type=int, default=os.cpu_count(), help='busy CPU workers')
    parser.add_argument('--grace', type=float, default=3)
    parser.add_argument('--threshold', type=float, default=0.01)
    parser.add_argument('--shots', default=os.path.join(tempfile.gettempdir(), 'first-frames'))
    args = parser.parse_args()
    args.build = [os.path.abspath(build) for build in args.build or [os.path.join(ROOT, 'build')]]
    args.wm = args.wm.split(',')
    args.view = args.view.split(',')
    for name in args.wm:
        if name not in WINDOW_MANAGERS:
            parser.error(f'unknown window manager {name}')
    for name in args.view:
        if name not in VIEWS:
            parser.error(f'unknown view {name}')
    return args


ARGS = parse_args()
BUILDS = [programs.Build(build, ROOT) for build in ARGS.build]
BLACK_FRAMES = os.path.join(BUILDS[0].dir, 'bench', 'black_frames')


def compositing():
    """Whether a compositing manager owns the screen's compositing selection."""
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    owner = x11.XGetSelectionOwner(display, x11.XInternAtom(display, b'_NET_WM_CM_S0', 0))
    x11.XCloseDisplay(display)
    return owner != 0


class Session:
    """The processes of one start, stopped at its end, last started first; the load goes on."""

    def __init__(self, processes):
        self.processes = processes
        self.children = []

    def start(self, argv, **popen_args):
        child = self.processes.start(argv, **popen_args)
        self.children.append(child)
        return child

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for child in reversed(self.children):
            self.processes.stop(child)
            self.processes.started.remove(child)
        # What the stopped processes left behind, this process adopted.
        gui_support.stop_adopted(10, keep={child.pid for child in self.processes.started})


def first_start(processes, wm, app, view, root, shot):
    """One very first start on a display of its own; returns the watcher's figures, or None when
    the window manager did not composite."""
    with Session(processes) as session:
        os.environ['DISPLAY'] = gui_support.start_xvfb(session)
        session.start([os.path.join(ROOT, 'tests', 'gui', 'tools', 'sni_host.py'), 'serve'],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = open(os.path.join(root, f'{wm}.log'), 'a')
        manager = session.start(WINDOW_MANAGERS[wm], stdout=log, stderr=log)
        if not wait_until(lambda: compositing() or manager.poll() is not None, DEADLINE) or \
                manager.poll() is not None:
            return None
        watcher = session.start([BLACK_FRAMES, programs.TITLE, str(ARGS.threshold)],
                                stdout=subprocess.PIPE, text=True)
        must(programs.read_line(watcher.stdout) == 'ready', 'the watcher')
        data = os.path.join(root, f'data-{time.monotonic_ns()}')
        home = Home(root, **({'data_dir': data} if view == 'server' else {}))
        session.start([app], env=home.env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        must(wait_until(lambda: programs.visible(programs.TITLE), DEADLINE, SAMPLE_INTERVAL),
             'the window')
        if view == 'server':
            must(wait_until(lambda: programs.loads(data) >= 1, DEADLINE, SAMPLE_INTERVAL),
                 "the server's page")
        time.sleep(ARGS.grace)  # the span watched, not a wait for a condition
        watcher.terminate()
        line = programs.read_line(watcher.stdout)
        must(line, 'the watcher\'s figures')
        seen = {key: float(value) for key, value in
                (field.split('=') for field in line.split())}
        if seen['last'] > ARGS.threshold:
            subprocess.run(['import', '-window', 'root', shot], stderr=subprocess.DEVNULL)
        if manager.poll() is not None or not compositing():
            seen = None
    subprocess.run(['rm', '-rf', home.path, data])
    return seen


def load_average():
    return ' '.join(f'{v:.1f}' for v in os.getloadavg())


def main():
    root = tempfile.mkdtemp(prefix='tovrane-frames-')
    os.makedirs(ARGS.shots, exist_ok=True)
    rows = []
    with Processes() as processes:
        apps = [programs.bundle(build, os.path.join(root, f'bundle-{i}'))
                for i, build in enumerate(BUILDS)]
        if ARGS.load > 0:
            processes.start(['stress-ng', '--cpu', str(ARGS.load), '--quiet'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for wm in ARGS.wm:
            for view in ARGS.view:
                rows += run_block(processes, wm, view, apps, root)
    print('| window manager | view | build | starts | black at the first look | its time black, '
          'median / max (ms) | screen behind the window (max ms) | still black at the end | '
          'sessions without compositing, made again | load average (1, 5, 15 min) |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    for row in rows:
        print('| ' + ' | '.join(str(cell) for cell in row) + ' |')
    print(f'{os.cpu_count()} cores; {ARGS.load} stress-ng CPU workers; black: more than '
          f'{ARGS.threshold:.0%} of the window pure black on the screen; watched until '
          f'{ARGS.grace:g} s after the page was up.')
    subprocess.run(['rm', '-rf', root])
    return 0


def run_block(processes, wm, view, apps, root):
    """Every build's starts under one window manager on one view, the builds taking turns."""
    seen = [[] for _ in apps]
    lost = [0 for _ in apps]
    before = load_average()
    for n in range(ARGS.starts):
        for i, app in enumerate(apps):
            shot = os.path.join(ARGS.shots, f'{wm}-{view}-build{i}-{n}.png')
            # A session whose window manager gave up compositing is no sample; it is counted
            # and the start is made again.
            while (figures := first_start(processes, wm, app, view, root, shot)) is None:
                lost[i] += 1
                print(f'{wm} {view} build {i} start {n}: {wm} did not composite', flush=True)
            seen[i].append(figures)
            print(f'{wm} {view} build {i} start {n}: {figures} (load {load_average()})',
                  flush=True)
    loads = f'{before} → {load_average()}'
    rows = []
    for i, starts in enumerate(seen):
        looked = [s for s in starts if s['look'] > ARGS.threshold]
        times = sorted(s['black_ms'] for s in looked)
        behind = [s['unpainted_ms'] for s in starts if s['unpainted_ms'] > 0]
        rows.append((wm, view, BUILDS[i].dir, len(starts), len(looked),
                     f'{statistics.median(times):.0f} / {max(times):.0f}' if times else '',
                     f'{len(behind)} ({max(behind):.0f})' if behind else '0',
                     sum(s['last'] > ARGS.threshold for s in starts), lost[i], loads))
    return rows


def prepare():
    """Outside the session: the sampler, and stress-ng when it is missing."""
    os.makedirs(os.path.dirname(BLACK_FRAMES), exist_ok=True)
    subprocess.run(['cc', '-O2', '-o', BLACK_FRAMES, os.path.join(HERE, 'black_frames.c'),
                    '-lX11'], check=True)
    if ARGS.load > 0 and subprocess.run(['which', 'stress-ng'],
                                        capture_output=True).returncode != 0:
        sudo = [] if os.geteuid() == 0 else ['sudo']
        env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
        subprocess.run(sudo + ['apt-get', '-o', 'DPkg::Lock::Timeout=900', 'install', '-y',
                               'stress-ng'], env=env, check=True)


if __name__ == '__main__':
    if not os.environ.get(gui_support.INSIDE):
        prepare()
    # A bus only: every start brings a display of its own.
    gui_support.run_in_session(main, x11=False)
