"""The programs the benchmark runs: the app (from a copy whose server program takes extra flags),
the bare WebKitGTK window, Chromium --app, the stand-in server and the GUI harness."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

import proc_stats
from e2e_support import APP_ID, alive, read_json, read_lines
from gui_support import wait_until

TITLE = 'Tovrane OS'


class Build:
    def __init__(self, build, root):
        self.dir = build
        self.app = os.path.join(build, 'tovrane-os-desktop')
        self.server = os.path.join(build, 'tovrane-server', 'tovrane-server')
        self.harness = os.path.join(build, 'tests', 'gui', 'gui_harness')
        self.bare = os.path.join(build, 'bench', 'bare_window')
        self.first_paint = os.path.join(build, 'bench', 'first_paint')
        self.start_page = 'file://' + os.path.join(root, 'ui', 'index.html')


def bundle(build, folder):
    """The app installed as a user installs it, its bundle under `folder`, with a server program
    that runs the stand-in with the flags in BENCH_SERVER_FLAGS: the app takes its server from
    its own folder and passes no flags."""
    subprocess.run(['cmake', '--install', build.dir, '--prefix', folder], check=True,
                   stdout=subprocess.DEVNULL)
    app = os.path.join(folder, 'tovrane-os-desktop', 'tovrane-os-desktop')
    wrapper = os.path.join(folder, 'tovrane-os-desktop', 'tovrane-server', 'tovrane-server')
    os.remove(wrapper)
    with open(wrapper, 'w') as f:
        f.write(f'#!/bin/sh\nexec "{build.server}" "$@" $BENCH_SERVER_FLAGS\n')
    os.chmod(wrapper, 0o755)
    return app


class Home:
    """A fresh home; the app's settings file holds `settings`, and without them there is none,
    as at a user's very first start."""

    def __init__(self, root, server_flags='', **settings):
        self.path = tempfile.mkdtemp(dir=root, prefix='home-')
        self.env = dict(os.environ, HOME=self.path, XDG_CONFIG_HOME=f'{self.path}/c',
                        XDG_DATA_HOME=f'{self.path}/d', XDG_STATE_HOME=f'{self.path}/s',
                        XDG_CACHE_HOME=f'{self.path}/k', TOVRANE_UPDATES='off',
                        BENCH_SERVER_FLAGS=server_flags)
        for name in ('TOVRANE_SERVER', 'TOVRANE_DATA', 'TOVRANE_PORT', 'TOVRANE_UPDATE_URL'):
            self.env.pop(name, None)
        if settings:
            os.makedirs(f'{self.path}/c/{APP_ID}')
            with open(f'{self.path}/c/{APP_ID}/settings.json', 'w') as f:
                json.dump(settings, f)


def loads(data):
    """How many times a page of the stand-in serving data has loaded."""
    record = read_lines(os.path.join(data, 'stand-in-record.jsonl'))
    return sum(e.get('event') == 'load' for e in record)


def announced_url(data):
    return (read_json(os.path.join(data, 'server.json')) or {}).get('url')


def must(ok, what):
    if not ok:
        raise RuntimeError(f'timed out waiting for {what}')


def visible(name):
    return subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', f'^{name}$'],
                          capture_output=True).stdout.strip() != b''


def read_line(stream, timeout=60):
    """A line of a child's output, or None when none comes in time."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline().strip() if ready else None


def stand_in(processes, build, root, *flags):
    """A stand-in server of its own; returns (process, data folder, announced url)."""
    data = tempfile.mkdtemp(dir=root, prefix='served-')
    server = processes.start([build.server, '--data', data, 'serve', '--no-browser', '--port', '0',
                              '--parent-pid', '0', *flags], stdout=subprocess.DEVNULL)
    must(wait_until(lambda: announced_url(data)), 'the stand-in server')
    return server, data, announced_url(data).rstrip('/')


def start_app(processes, app, home):
    return processes.start([app], env=home.env, stderr=subprocess.DEVNULL)


def start_bare(processes, build, url, status=None):
    """The bare window on url, once it has loaded."""
    argv = [build.bare, url] + ([json.dumps(status)] if status else [])
    bare = processes.start(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    must(read_line(bare.stdout) == 'loaded', 'the bare window to load')
    return bare


def chromium_path():
    return shutil.which('chromium') or shutil.which('chromium-browser')


def start_chromium(processes, root, url):
    """Chromium --app on url with a fresh profile (root needs its sandbox off)."""
    argv = [chromium_path(), f'--app={url}',
            f'--user-data-dir={tempfile.mkdtemp(dir=root, prefix="chromium-")}',
            '--no-first-run', '--no-default-browser-check', '--password-store=basic',
            '--window-size=1360,880']
    if os.geteuid() == 0:
        argv.append('--no-sandbox')
    return processes.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def crash_handlers():
    """Chromium's crash handlers: they start sessions of their own."""
    return {pid for pid in map(int, filter(str.isdigit, os.listdir('/proc')))
            if proc_stats.name_of(pid).startswith('chrome_crashpad')}


def settle(seconds=5):
    time.sleep(seconds)  # the idle a benchmark measures, not a wait for a condition

