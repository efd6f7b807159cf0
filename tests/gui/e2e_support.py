#!/usr/bin/python3
"""What the end-to-end tests share: the real program in a home of its own, under a private
display and session bus, beside the recording desktop services, observed through the stand-in's
record, X11, the page's accessible text, the files it writes and /proc.

    with Desktop(args) as desk:          # services up, home made
        desk.settings(data_dir=...)      # settings.json
        app = desk.launch()              # the program
        desk.wait_record(data, lambda e: e['event'] == 'load')
"""

import argparse
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, 'tools')
sys.path.insert(0, TOOLS)
import gui_support  # noqa: E402
from gui_support import Checks, Processes, wait_until  # noqa: E402,F401

APP_ID = 'os.tovrane.app'
TITLE = '^Tovrane OS$'
DEADLINE = 60


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True)
    parser.add_argument('--artefacts', required=True)
    parser.add_argument('--build', help='the build tree, for tests that install from it')
    return parser.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def read_lines(path):
    try:
        with open(path, encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def find(entries, predicate):
    return next((e for e in entries if predicate(e)), None)


def alive(pid):
    """Running and not a zombie."""
    try:
        with open(f'/proc/{pid}/stat') as stat:
            return stat.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def files_in(folder):
    """Every file and folder below `folder`, as relative paths."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


def leftovers(folders):
    """What is left in temporary or runtime folders, but dconf's settings file, which GLib keeps
    in the runtime folder."""
    return [path for folder in folders for path in files_in(folder)
            if path not in ('dconf', 'dconf/user')]


def proc_list(pid, name):
    with open(f'/proc/{pid}/{name}', 'rb') as f:
        return [part.decode(errors='replace') for part in f.read().split(b'\0') if part]


def environment(pid):
    return dict(item.split('=', 1) for item in proc_list(pid, 'environ') if '=' in item)


# Wayland compositors without a display of their own: weston's headless backend, and GNOME's
# mutter, which offers what weston 10 lacks (xdg-activation, a seat).
COMPOSITORS = {
    'weston': lambda socket: ['weston', '--backend=headless-backend.so', f'--socket={socket}',
                              '--idle-time=0'],
    'mutter': lambda socket: ['mutter', '--wayland', '--headless', '--no-x11',
                              '--virtual-monitor', '1920x1200', f'--wayland-display={socket}'],
}


class Desktop:
    """window_manager: metacity on the X display. compositor: a Wayland session instead of X
    (a key of COMPOSITORS). tray_host: a StatusNotifier host runs, as on most desktops but not
    on stock GNOME. notify_args: options of the notification service (tools/notify_recorder.py)."""

    def __init__(self, args, window_manager=False, compositor=None, tray_host=True,
                 notify_args=()):
        self.args = args
        self.notify_args = list(notify_args)
        self.window_manager = window_manager
        self.compositor = compositor
        self.tray_host = tray_host
        self.app_path = os.path.realpath(args.app)
        self.server_path = os.path.join(os.path.dirname(self.app_path), 'tovrane-server',
                                        'tovrane-server')
        os.makedirs(args.artefacts, exist_ok=True)

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix='tovrane-e2e-')
        self.root = self.tmp.name
        self.home = os.path.join(self.root, 'home')
        self.env = dict(os.environ, HOME=self.home,
                        XDG_CONFIG_HOME=f'{self.home}/.config',
                        XDG_DATA_HOME=f'{self.home}/.local/share',
                        XDG_STATE_HOME=f'{self.home}/.local/state',
                        XDG_CACHE_HOME=f'{self.home}/.cache')
        for name in ('TOVRANE_SERVER', 'TOVRANE_DATA', 'TOVRANE_PORT', 'TOVRANE_UPDATES',
                     'TOVRANE_UPDATE_URL'):
            self.env.pop(name, None)
        # No update check reaches for the network from a test.
        self.env['TOVRANE_UPDATES'] = 'off'
        # The server's port where the settings name none: a free one rather than the program's
        # default, where tests that run at once would meet.
        self.env['TOVRANE_PORT'] = str(free_port())
        self.downloads = os.path.join(self.home, 'Downloads')
        os.makedirs(self.downloads)
        self.config = os.path.join(self.env['XDG_CONFIG_HOME'], APP_ID)
        self.log = os.path.join(self.env['XDG_STATE_HOME'], APP_ID, 'server.log')
        self._write(f'{self.env["XDG_CONFIG_HOME"]}/user-dirs.dirs',
                    'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self._fake_browser()
        self.processes = Processes()
        if self.compositor:
            self._start_compositor()
        self.notifications_file = os.path.join(self.root, 'notifications.jsonl')
        self.notify_service = self.processes.start(
            [os.path.join(TOOLS, 'notify_recorder.py'), *self.notify_args,
             self.notifications_file], env=self.env)
        self.filemanager_file = os.path.join(self.root, 'filemanager.jsonl')
        self.processes.start([os.path.join(HERE, 'file_manager.py'), self.filemanager_file],
                             env=self.env)
        if self.tray_host:
            self.processes.start([os.path.join(TOOLS, 'sni_host.py'), 'serve'], env=self.env,
                                 stdout=subprocess.DEVNULL)
        # Each service creates its file once it owns its name.
        self.must(wait_until(lambda: os.path.exists(self.notifications_file) and
                             os.path.exists(self.filemanager_file), DEADLINE),
                  'the notification or file-manager recorder did not start')
        if self.tray_host:
            self.must(self.sni_command('ready').returncode == 0, 'the tray host did not start')
        if self.window_manager:
            self._start_window_manager()
        return self

    def _start_compositor(self):
        """A Wayland session with no X display: GTK and the web engine draw on the compositor."""
        runtime = os.path.join(self.root, 'runtime')
        os.makedirs(runtime, mode=0o700)
        socket_name = 'wayland-e2e'
        self.env.pop('DISPLAY', None)
        self.env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=socket_name,
                        GDK_BACKEND='wayland')
        log = open(os.path.join(self.root, f'{self.compositor}.txt'), 'w')
        self.processes.start(COMPOSITORS[self.compositor](socket_name), env=self.env,
                             stdout=log, stderr=log)
        self.must(wait_until(lambda: os.path.exists(os.path.join(runtime, socket_name)),
                             DEADLINE), f'{self.compositor} did not start')

    def _start_window_manager(self):
        """Metacity, whose focus-stealing prevention a window must pass to come forward."""
        log = open(os.path.join(self.root, 'metacity.txt'), 'w')
        self.processes.start(['metacity', '--replace', '--sm-disable', '--no-composite'],
                             env=self.env, stdout=log, stderr=log)
        self.must(wait_until(lambda: 'window id' in subprocess.run(
            ['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], capture_output=True, text=True,
            env=self.env).stdout, DEADLINE), 'the window manager did not start')

    def __exit__(self, *_):
        self.processes.stop_all()
        self.tmp.cleanup()

    @staticmethod
    def must(ok, message):
        if not ok:
            raise RuntimeError(message)

    def _write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)

    def _fake_browser(self):
        """The system's default application for outside addresses: it writes each to a file."""
        self.opened_file = os.path.join(self.root, 'opened.txt')
        opener = os.path.join(self.root, 'opener.sh')
        self._write(opener, f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        os.chmod(opener, 0o755)
        schemes = ['http', 'https', 'mailto', 'tel']
        self._write(f'{self.env["XDG_DATA_HOME"]}/applications/test-opener.desktop',
                    '[Desktop Entry]\nType=Application\nName=Test opener\n'
                    f'Exec={opener} %u\nNoDisplay=true\nMimeType=' +
                    ''.join(f'x-scheme-handler/{s};' for s in schemes) + '\n')
        self._write(f'{self.env["XDG_CONFIG_HOME"]}/mimeapps.list',
                    '[Default Applications]\n' +
                    ''.join(f'x-scheme-handler/{s}=test-opener.desktop\n' for s in schemes))

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except OSError:
            return []

    def notifications(self):
        return read_lines(self.notifications_file)

    def revealed(self):
        return read_lines(self.filemanager_file)

    # The program.

    def scratch_folders(self):
        """Fresh private temporary and runtime folders for the program, by their variables'
        names, so that a test can see what it leaves in them."""
        scratch = {name: os.path.join(self.root, name) for name in ('TMPDIR', 'XDG_RUNTIME_DIR')}
        for name, folder in scratch.items():
            os.makedirs(folder, mode=0o700)
            self.env[name] = folder
        return scratch

    def settings(self, **fields):
        self._write(os.path.join(self.config, 'settings.json'), json.dumps(fields, indent=2))

    def launch(self, wait=False, env=None):
        """Starts the program; with wait, runs it to its end and returns its exit code."""
        stderr = open(os.path.join(self.root, f'stderr-{time.monotonic_ns()}.txt'), 'w')
        argv = [self.app_path]
        env = env if env is not None else self.env
        if wait:
            return subprocess.run(argv, env=env, stderr=stderr, timeout=DEADLINE,
                                  cwd=self.root).returncode
        app = self.processes.start(argv, env=env, stderr=stderr, cwd=self.root)
        app.stderr_path = stderr.name
        return app

    def wait_for_stderr(self, app, pattern, timeout=DEADLINE):
        """Whether the program's standard error comes to match the regular expression."""
        def matches():
            with open(app.stderr_path, encoding='utf-8', errors='replace') as f:
                return pattern.search(f.read()) is not None
        return wait_until(matches, timeout)

    def exit_code(self, app, timeout=DEADLINE):
        try:
            return app.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    # The stand-in.

    def start_stand_in(self, data, port=0, flags=()):
        """A stand-in of the test's own, as a hosted or an older server (flags such as
        --unclaimed); returns (process, its url)."""
        server = self.processes.start([self.server_path, '--data', data, 'serve', '--no-browser',
                                       '--port', str(port), '--parent-pid', '0', *flags],
                                      env=self.env, stdout=subprocess.DEVNULL)
        announced = os.path.join(data, 'server.json')
        self.must(wait_until(lambda: 'url' in (read_json(announced) or {}), DEADLINE),
                  'the stand-in did not announce itself')
        return server, read_json(announced)['url']

    def record(self, data):
        return read_lines(os.path.join(data, 'stand-in-record.jsonl'))

    def wait_record(self, data, predicate, after=0, timeout=DEADLINE):
        """The first entry of the record, from index `after` on, that matches."""
        found = []
        wait_until(lambda: found.append(find(self.record(data)[after:], predicate)) or found[-1],
                   timeout)
        return found[-1] if found else None

    def act(self, url, action):
        """Queues an action for the stand-in's page, which runs it as its button would."""
        request = urllib.request.Request(url.rstrip('/') + '/act?do=' + action, method='POST')
        urllib.request.urlopen(request, timeout=10).close()

    def call(self, data, url, action, timeout=DEADLINE):
        """Runs a page call through the page and returns what the call answered."""
        seen = len(self.record(data))
        self.act(url, action)
        return self.wait_record(
            data, lambda e: e.get('event') == 'call' and e.get('action') == action, seen, timeout)

    # X11 and the page.

    def windows(self, name=TITLE, visible=True):
        argv = ['xdotool', 'search'] + (['--onlyvisible'] if visible else []) + ['--name', name]
        found = subprocess.run(argv, capture_output=True, text=True, env=self.env).stdout.split()
        return found

    def wait_visible(self, name=TITLE, timeout=DEADLINE):
        found = []
        wait_until(lambda: found.append(self.windows(name)) or found[-1], timeout)
        return found[-1][0] if found and found[-1] else None

    def wait_hidden(self, name=TITLE, timeout=DEADLINE):
        return wait_until(lambda: not self.windows(name), timeout)

    def screenshot(self, name, window=None):
        """A picture of the window once its paint has settled (two captures alike, and more than
        a blank)."""
        path = os.path.join(self.args.artefacts, name)
        previous = [None]

        def settled():
            subprocess.run(['import', '-window', window or 'root', path], env=self.env,
                           check=True, stderr=subprocess.DEVNULL)
            with open(path, 'rb') as f:
                picture = f.read()
            same = picture == previous[0]
            previous[0] = picture
            colours = subprocess.run(['identify', '-format', '%k', path], env=self.env,
                                     capture_output=True, text=True).stdout
            return same and colours.isdigit() and int(colours) > 1

        wait_until(settled, 10, interval=0.5)
        return path

    def geometry(self, window):
        """x, y, width and height of the window on the screen."""
        return gui_support.window_geometry(window, self.env)

    def on_screen(self, window):
        return gui_support.on_screen(window, self.env)

    def close_window(self, window):
        """Asks the window to close as a window manager does: WM_DELETE_WINDOW."""
        send_delete(int(window))

    def click(self, window, x, y):
        """A real pointer click (with the server's time, as a user's) at x, y in the window."""
        subprocess.run(['xdotool', 'mousemove', '--sync', '--window', str(window), str(x), str(y),
                        'click', '1'], env=self.env, capture_output=True, timeout=DEADLINE)

    def active_window(self):
        """The window the window manager has given the focus, or None."""
        done = subprocess.run(['xprop', '-root', '_NET_ACTIVE_WINDOW'], capture_output=True,
                              text=True, env=self.env)
        return window_ids(done.stdout)[0] if window_ids(done.stdout) else None

    def transient_for(self, window):
        """The window that the window names as its owner (WM_TRANSIENT_FOR), or None."""
        done = subprocess.run(['xprop', '-id', str(window), 'WM_TRANSIENT_FOR'],
                              capture_output=True, text=True, env=self.env)
        return window_ids(done.stdout)[0] if window_ids(done.stdout) else None

    def stacking(self):
        """The managed windows, bottom to top."""
        done = subprocess.run(['xprop', '-root', '_NET_CLIENT_LIST_STACKING'],
                              capture_output=True, text=True, env=self.env)
        return window_ids(done.stdout)

    def viewable(self, window):
        done = subprocess.run(['xwininfo', '-id', str(window)], capture_output=True, text=True,
                              env=self.env)
        return 'Map State: IsViewable' in done.stdout

    def forward(self, window):
        """What says the window is in front: mapped, on top of the stacking order, focused."""
        return {'viewable': self.viewable(window),
                'on top': (self.stacking() or [None])[-1] == int(window),
                'focused': self.active_window() == int(window)}

    def press(self, window, key):
        subprocess.run(['xdotool', 'windowfocus', '--sync', window, 'key', '--window', window,
                        key], env=self.env, capture_output=True, timeout=DEADLINE)

    def choose_folder(self, picker, path):
        """Types a folder into the folder picker and accepts it, from the keyboard: Ctrl+L, the
        path and Enter."""
        for keys in (['key', '--clearmodifiers', 'ctrl+l'], ['type', '--delay', '20', path],
                     ['key', 'Return']):
            subprocess.run(['xdotool', 'windowfocus', '--sync', picker, *keys], env=self.env,
                           capture_output=True, timeout=DEADLINE)

    def page_text(self):
        """The accessible text of the main window's page, from the accessibility bus."""
        done = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'e2e_page_text.py'),
                               os.path.basename(self.app_path)],
                              capture_output=True, text=True, env=self.env, timeout=DEADLINE)
        return done.stdout

    def picker_folder(self, title):
        """The folder that the program's folder picker of this title shows, from the
        accessibility bus, or None."""
        done = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'e2e_page_text.py'),
                               os.path.basename(self.app_path), '--folder', title],
                              capture_output=True, text=True, env=self.env, timeout=DEADLINE)
        return done.stdout.strip() if done.returncode == 0 else None

    def wait_text(self, text, timeout=DEADLINE):
        return wait_until(lambda: text in self.page_text(), timeout, interval=0.5)

    def press_button(self, label):
        done = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'e2e_page_text.py'),
                               os.path.basename(self.app_path), '--press', label],
                              capture_output=True, text=True, env=self.env, timeout=DEADLINE)
        return done.returncode == 0

    # The tray.

    def activate(self):
        """Activates the running program as a launcher does; its main loop handles the call."""
        return subprocess.run(
            ['gdbus', 'call', '--session', '--dest', APP_ID, '--object-path', '/os/tovrane/app',
             '--method', 'org.freedesktop.Application.Activate', '{}'],
            env=self.env, capture_output=True, timeout=DEADLINE).returncode == 0

    def sni_command(self, *argv):
        return subprocess.run([os.path.join(TOOLS, 'sni_host.py'), *argv], capture_output=True,
                              text=True, env=self.env, timeout=DEADLINE + 30)

    def tray_menu(self):
        done = self.sni_command('menu', '--id', 'tray')
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def tray_item(self):
        done = self.sni_command('item', '--id', 'tray')
        return json.loads(done.stdout) if done.returncode == 0 else {}

    def lookup(self, *argv, env=None):
        """What desktop_lookup.py answers: how a panel or launcher sees the app's files."""
        done = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'desktop_lookup.py'), *argv],
                              capture_output=True, text=True, env=env or self.env,
                              timeout=DEADLINE)
        return json.loads(done.stdout) if done.returncode == 0 else {'error': done.stderr}

    def tray_icon_file(self):
        """The file a tray host finds for the item's icon, through the theme folder it names."""
        item = self.tray_item()
        if not item.get('icon_theme_path'):
            return None, item
        found = self.lookup('icon', item['icon_theme_path'], item['icon_name'])
        return (found['file'] if found.get('symbolic') else None), item


def read_json(path):
    try:
        with open(path, encoding='utf-8') as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def glib_complaints(stderr_path, levels=('WARNING', 'CRITICAL'), ignored=()):
    """Lines of GLib's log (GLib, GIO, GTK, GDK ...) at these levels on a standard error, less
    those that hold an ignored text."""
    pattern = re.compile(r'-(%s) \*\*' % '|'.join(levels))
    with open(stderr_path, encoding='utf-8', errors='replace') as f:
        return [line for line in f
                if pattern.search(line) and not any(text in line for text in ignored)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong),
                ('message_type', ctypes.c_ulong), ('format', ctypes.c_int),
                ('data', ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [('client', _ClientMessage), ('pad', ctypes.c_long * 24)]


def window_ids(xprop_line):
    """The window ids in an xprop answer such as "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x4"."""
    _, _, ids = xprop_line.partition('#')
    return [int(part.strip(), 16) for part in ids.split(',') if part.strip().startswith('0x')]


def _x11():
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + \
        [ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_int]
    x11.XWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long, ctypes.c_void_p]
    x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class _PropertyEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('atom', ctypes.c_ulong),
                ('time', ctypes.c_ulong), ('state', ctypes.c_int)]


def server_time():
    """The X server's time now, as a launcher or a tray host stamps a user's click: the time of
    a property change on a window of our own."""
    x11 = _x11()
    display = x11.XOpenDisplay(None)
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    property_change_mask = 1 << 22
    x11.XSelectInput(display, window, property_change_mask)
    atom = x11.XInternAtom(display, b'E2E_TIME', 0)
    x11.XChangeProperty(display, window, atom, 31, 8, 0, b'', 0)  # XA_STRING, replace
    event = _Event()
    x11.XWindowEvent(display, window, property_change_mask, ctypes.byref(event))
    time_ = ctypes.cast(ctypes.byref(event), ctypes.POINTER(_PropertyEvent)).contents.time
    x11.XDestroyWindow(display, window)
    x11.XCloseDisplay(display)
    return time_


def send_delete(window):
    x11 = _x11()
    display = x11.XOpenDisplay(None)
    event = _Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b'WM_PROTOCOLS', 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def run(main, *desktops, **desktop):
    """Runs main(desk, checks) in a private session and exits with the checks' verdict.
    `desktop` goes to Desktop (window_manager=True adds one); with `desktops`, a list of such
    keyword sets, main runs once on each desktop in turn."""
    args = parse_args()
    desktops = desktops or (desktop,)

    def inside():
        checks = Checks()
        for kind in desktops:
            with Desktop(args, **kind) as desk:
                try:
                    main(desk, checks)
                except Exception as error:  # a broken step fails the test, with what broke
                    checks.check('the test ran to its end', False, repr(error))
        return checks.finish()

    # An X display only for desktops that want one.
    gui_support.run_in_session(inside, x11=any(not kind.get('compositor') for kind in desktops))
