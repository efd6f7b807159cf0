#!/usr/bin/python3
"""Benchmark of the desktop app beside a bare WebKitGTK window, measured side by side in one run
under a private display and session bus. Prints ratios; asserts nothing.

    bench/run.py [--build BUILD] [--runs N]

Needs the build (app, stand-in) and bench/bare_window.c, which it compiles into BUILD.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'gui', 'tools'))
import gui_support  # noqa: E402
from gui_support import Processes, wait_until  # noqa: E402

APP_ID = 'os.tovrane.app'


def args_():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--runs', type=int, default=5)
    return parser.parse_args()


ARGS = args_()
APP = os.path.join(ARGS.build, 'tovrane-os-desktop')
SERVER = os.path.join(ARGS.build, 'tovrane-server', 'tovrane-server')
BARE = os.path.join(ARGS.build, 'bare_window')
HARNESS = os.path.join(ARGS.build, 'tests', 'gui', 'gui_harness')


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            with open(f'/proc/{current}/task/{current}/children') as f:
                todo += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def name_of(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return ''


def web_processes(pid):
    """The program and the web engine's processes it started, without the server."""
    return [p for p in descendants(pid) if name_of(p) != 'tovrane-server']


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def visible(name):
    return subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', name],
                          capture_output=True).stdout.strip() != b''


def read_record(data):
    try:
        with open(os.path.join(data, 'stand-in-record.jsonl')) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


class Home:
    """A fresh home with the app's settings."""

    def __init__(self, root, **settings):
        self.path = tempfile.mkdtemp(dir=root)
        self.env = dict(os.environ, HOME=self.path, XDG_CONFIG_HOME=f'{self.path}/c',
                        XDG_DATA_HOME=f'{self.path}/d', XDG_STATE_HOME=f'{self.path}/s',
                        XDG_CACHE_HOME=f'{self.path}/k', TOVRANE_UPDATES='off')
        os.makedirs(f'{self.path}/c/{APP_ID}')
        with open(f'{self.path}/c/{APP_ID}/settings.json', 'w') as f:
            json.dump(settings, f)


def settle(pids_of, seconds=3):
    time.sleep(seconds)  # a benchmark may idle: this is the "idle" it measures
    return pids_of()


def main():
    root = tempfile.mkdtemp(prefix='tovrane-bench-')
    results = {}
    with Processes() as processes:
        data = os.path.join(root, 'served')
        server = processes.start([SERVER, '--data', data, 'serve', '--no-browser', '--port', '0',
                                  '--parent-pid', '0'], stdout=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(data, 'server.json')))
        with open(os.path.join(data, 'server.json')) as f:
            url = json.load(f)['url']

        # Exec to visible: the app on its start page against the bare window's finished load.
        app_times, bare_times = [], []
        for _ in range(ARGS.runs):
            home = Home(root)
            start = time.monotonic()
            app = processes.start([APP], env=home.env, stderr=subprocess.DEVNULL)
            wait_until(lambda: visible('^Tovrane OS$'), interval=0.005)
            app_times.append(time.monotonic() - start)
            processes.stop(app)
            start = time.monotonic()
            bare = processes.start([BARE, url], stderr=subprocess.DEVNULL)
            wait_until(lambda: visible('^bare-window loaded$'), interval=0.005)
            bare_times.append(time.monotonic() - start)
            processes.stop(bare)
        results['exec to visible'] = (statistics.median(app_times), statistics.median(bare_times))

        # Memory, idle on the stand-in's page. Each runs alone: PSS splits a shared page among
        # the processes mapping it, so one measured beside the other would be charged for only
        # part of the libraries they share.
        home = Home(root, server_url=url.rstrip('/'))
        app = processes.start([APP], env=home.env, stderr=subprocess.DEVNULL)
        wait_until(lambda: sum(e.get('event') == 'load' for e in read_record(data)) >= 1)
        app_pss = pss_kib(settle(lambda: web_processes(app.pid)))
        processes.stop(app)
        bare = processes.start([BARE, url], stderr=subprocess.DEVNULL)
        wait_until(lambda: visible('^bare-window loaded$'))
        bare_pss = pss_kib(settle(lambda: descendants(bare.pid)))
        processes.stop(bare)
        results['PSS'] = (app_pss, bare_pss)

        # Idle CPU with the start page polling: the needs_data view, ten seconds.
        home = Home(root)
        app = processes.start([APP], env=home.env, stderr=subprocess.DEVNULL)
        wait_until(lambda: visible('^Tovrane OS$'))
        pids = settle(lambda: web_processes(app.pid))
        before, start = cpu_ticks(pids), time.monotonic()
        time.sleep(10)
        used = (cpu_ticks(pids) - before) / os.sysconf('SC_CLK_TCK')
        results['idle CPU'] = used / (time.monotonic() - start)
        processes.stop(app)

        # Readiness, and quit with a cooperating server.
        ready, quit_after_server, quit_total = [], [], []
        for _ in range(ARGS.runs):
            own = os.path.join(root, f'own-{time.monotonic_ns()}')
            home = Home(root, data_dir=own)
            app = processes.start([APP], env=home.env, stderr=subprocess.DEVNULL)
            announced = os.path.join(own, 'server.json')
            wait_until(lambda: 'url' in open(announced).read() if os.path.exists(announced)
                       else False, interval=0.002)
            answering = time.monotonic()
            wait_until(lambda: any(e.get('event') == 'load' for e in read_record(own)),
                       interval=0.002)
            ready.append(time.monotonic() - answering)
            with open(announced) as f:
                server_pid = json.load(f)['pid']
            start = time.monotonic()
            app.send_signal(signal.SIGTERM)
            wait_until(lambda: name_of(server_pid) == '' or zombie(server_pid), interval=0.001)
            server_gone = time.monotonic()
            app.wait()
            quit_total.append(time.monotonic() - start)
            quit_after_server.append(time.monotonic() - server_gone)
        results['readiness'] = statistics.median(ready)
        results['quit'] = (statistics.median(quit_total), statistics.median(quit_after_server))
        results['round trip'] = bridge_round_trip(processes, root)
        processes.stop(server)
    shutil.rmtree(root, ignore_errors=True)

    app_t, bare_t = results['exec to visible']
    app_pss, bare_pss = results['PSS']
    print(f'whole-process PSS, idle on the stand-in page: app {app_pss / 1024:.1f} MiB, '
          f'bare window {bare_pss / 1024:.1f} MiB, ratio {app_pss / bare_pss:.2f} '
          f'(target <= 1.05); Chromium --app: {"not installed" if not chromium() else "n/a"}')
    print(f'exec to window visible: app {app_t * 1000:.0f} ms (start page), bare window '
          f'{bare_t * 1000:.0f} ms (stand-in page loaded), ratio {app_t / bare_t:.2f} '
          f'(target <= 1.2)')
    print(f'readiness, server answering to page loaded: median {results["readiness"] * 1000:.0f} '
          f'ms (target <= 200 ms; the server start polls every 150 ms)')
    print(f'quit on SIGTERM: {results["quit"][0] * 1000:.0f} ms in all, '
          f'{results["quit"][1] * 1000:.0f} ms after the server exited (target <= 150 ms)')
    print(f'idle CPU, start page polling: {results["idle CPU"] * 100:.2f}% of one core '
          f'(target <= 0.5%)')
    trip = results['round trip']
    print('page-bridge round trip from the start page: ' +
          (f'median {trip * 1000:.2f} ms' if trip else 'not measured (no GUI harness built)') +
          ' (target for status <= 2 ms)')
    return 0


ROUND_TRIP_SCRIPT = """(async () => {
  const times = [];
  for (let i = 0; i < 300; i++) {
    const start = performance.now();
    await window.__pageBridge.invoke('echo', {});
    times.push(performance.now() - start);
  }
  await window.__pageBridge.invoke('report', {times});
})();"""


def bridge_round_trip(processes, root):
    """The page bridge's round trip from the start page, through the GUI tests' harness on the
    same backend: its echo command answers at once, as status does after a locked copy."""
    if not os.path.exists(HARNESS):
        return None
    harness = processes.start([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=Home(root).env, stderr=subprocess.DEVNULL)
    times = None
    for line in harness.stdout:
        event = json.loads(line)
        if event.get('event') == 'page_load' and event.get('state') == 'finished':
            harness.stdin.write('eval ' + ROUND_TRIP_SCRIPT.replace('\n', ' ') + '\n')
            harness.stdin.flush()
        if event.get('event') == 'report':
            times = event['args']['times'][20:]  # after the warm-up
            break
    processes.stop(harness)
    return statistics.median(times) / 1000 if times else None


def zombie(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except OSError:
        return True


def chromium():
    return shutil.which('chromium') or shutil.which('chromium-browser')


if __name__ == '__main__':
    if not os.environ.get(gui_support.INSIDE):
        subprocess.run(['cc', '-O2', '-o', BARE, os.path.join(ROOT, 'bench', 'bare_window.c')] +
                       subprocess.run(['pkg-config', '--cflags', '--libs', 'webkit2gtk-4.1',
                                       'gtk+-3.0'], capture_output=True, text=True,
                                      check=True).stdout.split(), check=True)
    gui_support.run_in_session(main)
