#!/usr/bin/python3
"""Benchmark of the desktop app against its yardsticks, in one run under a private display and
session bus, with the stand-in as the server. Prints each measure as min / median / max beside its
yardstick and its goal; asserts nothing.

    bench/run.py [--build BUILD] [--runs N] [--ready-runs N] [--cpu-seconds S] [--cpu-samples N]
                 [--only memory,startup,readiness,cpu,bridge]

Compiles bench/bare_window.c and bench/first_paint.c into BUILD/bench, and installs Debian's
chromium when it is missing. Memory, start-up and idle CPU take their rounds interleaved (app,
yardstick, app, ...), so a busy spell of the machine falls on both.
"""
import argparse
import json
import os
import random
import signal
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
import proc_stats  # noqa: E402
from programs import Home, must  # noqa: E402

SECTIONS = ('memory', 'startup', 'readiness', 'cpu', 'bridge')
MIB = 1024
SETTLE_SECONDS = 5  # before an idle-CPU sample


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--runs', type=int, default=5, help='rounds of memory and start-up')
    parser.add_argument('--ready-runs', type=int, default=10)
    parser.add_argument('--cpu-seconds', type=float, default=30, help='per sample')
    parser.add_argument('--cpu-samples', type=int, default=3, help='per view')
    parser.add_argument('--only', default=','.join(SECTIONS))
    args = parser.parse_args()
    args.only = args.only.split(',')
    return args


ARGS = parse_args()
BUILD = programs.Build(ARGS.build, ROOT)


def spread(values, scale=1.0, digits=1):
    """"min / median / max" of the values, scaled."""
    if not values:
        return 'n/a'
    low, mid, high = min(values), statistics.median(values), max(values)
    return ' / '.join(f'{v * scale:.{digits}f}' for v in (low, mid, high))


def ratio(a, b):
    return f'{statistics.median(a) / statistics.median(b):.2f}×' if a and b else 'n/a'


class Report:
    def __init__(self):
        self.rows = []
        self.notes = []

    def row(self, *cells):
        self.rows.append(cells)

    def print(self):
        print('| measure | app (min / median / max) | yardstick (min / median / max) '
              '| app ÷ yardstick | goal |')
        print('|---|---|---|---|---|')
        for cells in self.rows:
            print('| ' + ' | '.join(cells) + ' |')
        for note in self.notes:
            print(note)


def memory(processes, app, root, report):
    """Idle on the stand-in's page, each program alone: PSS splits a shared page among the
    processes that map it, so one measured beside another would be charged for less."""
    _, data, url = programs.stand_in(processes, BUILD, root)
    chromium = programs.chromium_path()
    runs = {'app': [], 'bare': [], 'chromium': []}
    for _ in range(ARGS.runs):
        own = tempfile.mkdtemp(dir=root, prefix='data-')
        program = programs.start_app(processes, app, Home(root, data_dir=own))
        must(wait_until(lambda: programs.loads(own) >= 1), "the app on its server's page")
        runs['app'].append(idle_memory(processes, program))

        program = programs.start_bare(processes, BUILD, url + '/')
        runs['bare'].append(idle_memory(processes, program))
        if chromium:
            seen = programs.loads(data)
            handlers = programs.crash_handlers()
            program = programs.start_chromium(processes, root, url + '/')
            must(wait_until(lambda: programs.loads(data) > seen), 'Chromium on the page')
            runs['chromium'].append(idle_memory(
                processes, program, lambda: programs.crash_handlers() - handlers))
            # The handlers left Chromium's session; this process adopted them when it ended.
            gui_support.stop_adopted(10, keep={child.pid for child in processes.started})

    app_runs, bare_runs, chromium_runs = runs['app'], runs['bare'], runs['chromium']
    for key, label in ((0, 'PSS'), (1, 'USS')):
        a = [r[key] for r in app_runs]
        b = [r[key] for r in bare_runs]
        goal = '≤ 1.05× the bare window' if key == 0 else ''
        report.row(f'whole-program {label}, idle on the stand-in page (MiB)',
                   spread(a, 1 / MIB), f'bare window {spread(b, 1 / MIB)}', ratio(a, b), goal)
        if chromium_runs:
            c = [r[key] for r in chromium_runs]
            report.row(f'whole-program {label}, Chromium --app as the yardstick (MiB)',
                       spread(a, 1 / MIB), f'Chromium {spread(c, 1 / MIB)}', ratio(a, c), '')
    a = [r[2] for r in app_runs]
    b = [r[2] for r in bare_runs]
    report.row('USS of the UI process alone (MiB)', spread(a, 1 / MIB),
               f'bare window {spread(b, 1 / MIB)}',
               f'{(statistics.median(a) - statistics.median(b)) / MIB:+.1f} MiB',
               '≤ bare window + 1 MiB')
    report.row('shared objects mapped by the UI process', spread([r[3] for r in app_runs], 1, 0),
               f'bare window {spread([r[3] for r in bare_runs], 1, 0)}', '', '')
    linked = subprocess.run(['ldd', BUILD.app], capture_output=True, text=True).stdout
    named = [lib for lib in ('libcurl', 'libarchive', 'libsodium') if lib in linked]
    report.notes.append(f'ldd on the program lists: {", ".join(named) or "none"} of libcurl, '
                        'libarchive, libsodium (goal: none).')
    if not chromium:
        report.notes.append('Chromium: not installed, and installing it failed.')


def idle_memory(processes, program, outside=set):
    """(whole PSS, whole USS, UI process USS, UI process shared objects) after the idle; then
    the program is stopped. `outside` gives its processes that left its session."""
    programs.settle(10)
    pids = set(proc_stats.session(program.pid)) | outside()
    pss, uss = proc_stats.memory_kib(pids)
    ui_uss = proc_stats.memory_kib([program.pid])[1]
    objects = proc_stats.shared_objects(program.pid)
    processes.stop(program)
    return pss, uss, ui_uss, objects


def startup(processes, app, root, report):
    """Exec to the first paint with content: the app on its start page against the bare window,
    which also stays hidden until its page (the same start page, the same view) has loaded."""
    status = {'state': 'needs_data', 'suggested': '/home/someone/Tovrane OS', 'server_hint': ''}
    times = {'app': [], 'bare': []}
    for _ in range(ARGS.runs):
        home = Home(root)
        times['app'].append(first_paint(processes, programs.TITLE,
                                        lambda: programs.start_app(processes, app, home)))
        times['bare'].append(first_paint(processes, 'bare-window', lambda: processes.start(
            [BUILD.bare, BUILD.start_page, json.dumps(status)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    report.row('exec to first paint with content, start page (ms)', spread(times['app'], 1000, 0),
               f'bare window {spread(times["bare"], 1000, 0)}', ratio(times['app'], times['bare']),
               '≤ 1.2× the bare window')


def first_paint(processes, name, launch):
    watcher = processes.start([BUILD.first_paint, name], stdout=subprocess.PIPE, text=True)
    must(programs.read_line(watcher.stdout) == 'ready', 'the paint watcher')
    start = time.monotonic_ns()
    program = launch()
    painted = programs.read_line(watcher.stdout)
    must(painted, f'a paint of {name}')
    processes.stop(program)
    processes.stop(watcher)
    return (int(painted) - start) / 1e9


def readiness(processes, app, root, report):
    """A server that announces after a random 1 to 3 s, as a real one does; from its announcement
    to its page having loaded in the window (the page's own script reports it), then the quit."""
    ready, quit_total, quit_after = [], [], []
    for _ in range(ARGS.ready_runs):
        own = tempfile.mkdtemp(dir=root, prefix='data-')
        delay = random.randint(1000, 3000)
        home = Home(root, server_flags=f'--announce-delay-ms {delay}', data_dir=own)
        program = programs.start_app(processes, app, home)
        must(wait_until(lambda: programs.announced_url(own), interval=0.01), 'the announcement')
        announced = os.stat(os.path.join(own, 'server.json')).st_mtime_ns
        must(wait_until(lambda: programs.loads(own) >= 1, interval=0.001), 'the page loaded')
        ready.append((time.time_ns() - announced) / 1e9)

        with open(os.path.join(own, 'server.json')) as f:
            server_pid = json.load(f)['pid']
        start = time.monotonic()
        program.send_signal(signal.SIGTERM)
        must(wait_until(lambda: not programs.alive(server_pid), interval=0.001), 'the server')
        server_gone = time.monotonic()
        program.wait()
        quit_total.append(time.monotonic() - start)
        quit_after.append(time.monotonic() - server_gone)
    report.row(f'readiness: server announced to its page loaded, {len(ready)} runs (ms)',
               spread(ready, 1000, 0), '', '', '≤ 200 ms median')
    report.row('quit on SIGTERM, after the server exited (ms)', spread(quit_after, 1000, 0), '',
               '', '≤ 150 ms')
    report.row('quit on SIGTERM, in all (ms)', spread(quit_total, 1000, 0), '', '', '')


def idle_cpu(processes, app, root, report):
    """Each view idle, summed over the program and every process of the engine (the X server is
    shown apart); the bare window shows the same page and view as the yardstick. The app gives a
    server that does not announce itself a minute, so a sample of the starting view ends before;
    the start page gives a hosted server 20 s to answer, so the connecting view's samples are
    short enough to end before that."""
    _, _, never = programs.stand_in(processes, BUILD, root, '--never-answer')
    _, _, url = programs.stand_in(processes, BUILD, root)
    folder = os.path.join(root, 'a folder')

    def fresh():
        return tempfile.mkdtemp(dir=root, prefix='data-')

    whole = ARGS.cpu_seconds
    # From the start page's request to the page's deadline, less the settling and a margin.
    connecting = min(whole, 20 - SETTLE_SECONDS - 3)
    views = [  # name, settings, server flags, the status the bare window's page is answered,
        # the seconds of a sample
        ('needs_data', lambda: {}, '',
         {'state': 'needs_data', 'suggested': folder, 'server_hint': ''}, whole),
        ('starting', lambda: {'data_dir': folder}, '--announce-delay-ms 3600000',
         {'state': 'starting', 'data_dir': folder}, whole),
        ('remote, a server that never answers', lambda: {'server_url': never}, '',
         {'state': 'remote', 'url': never}, connecting),
        ('failed', lambda: {'data_dir': folder}, '--exit-code 1',
         {'state': 'failed', 'message': 'The server stopped as it started (exit status: 1).',
          'data_dir': folder}, whole),
        ('the server page', lambda: {'data_dir': fresh()}, '', None, whole),
    ]
    samples = {view[0]: {'app': [], 'bare': [], 'x': []} for view in views}
    for _ in range(ARGS.cpu_samples):
        for name, settings_of, flags, status, seconds in views:
            settings = settings_of()
            program = programs.start_app(processes, app, Home(root, flags, **settings))
            if status is None:
                must(wait_until(lambda: programs.loads(settings['data_dir']) >= 1), 'the page')
            else:
                must(wait_until(lambda: programs.visible(programs.TITLE)), 'the start page')
            used, x = cpu_sample(program, seconds)
            samples[name]['app'].append(used)
            samples[name]['x'].append(x)
            processes.stop(program)
            bare = programs.start_bare(processes, BUILD, url + '/' if status is None
                                       else BUILD.start_page, status)
            samples[name]['bare'].append(cpu_sample(bare, seconds)[0])
            processes.stop(bare)
    for name, *_, seconds in views:
        s = samples[name]
        goal = '< 3 %' if name != 'the server page' else ''
        report.row(f'idle CPU, {name}, {len(s["app"])} × {seconds:.0f} s '
                   f'(% of one core; X server {spread(s["x"], 100, 2)})',
                   spread(s['app'], 100, 2), f'bare window {spread(s["bare"], 100, 2)}',
                   ratio(s['app'], s['bare']), goal)
    if ARGS.cpu_seconds > 45:
        report.notes.append('The starting view\'s samples outlast the minute the app waits for '
                            'its server: they end on the failed view.')


def cpu_sample(program, seconds):
    """Share of one core over the sample: the program's session, and the X server apart."""
    programs.settle(SETTLE_SECONDS)
    x_server = proc_stats.x_server()
    before = proc_stats.cpu_ticks(proc_stats.session(program.pid))
    x_before = proc_stats.cpu_ticks(x_server)
    start = time.monotonic()
    time.sleep(seconds)  # the sample itself
    after = proc_stats.cpu_ticks(proc_stats.session(program.pid))
    x_after = proc_stats.cpu_ticks(x_server)
    elapsed = time.monotonic() - start
    return (proc_stats.cpu_seconds(before, after) / elapsed,
            proc_stats.cpu_seconds(x_before, x_after) / elapsed)


# The page's own poll stops, then `status` is called back to back; the harness notes when each
# call reaches the program, so a round trip is the time between two arrivals.
ROUND_TRIP_SCRIPT = """(async () => {
  const last = setTimeout(() => {}, 0);
  for (let id = 1; id <= last; id++) clearTimeout(id);
  for (let i = 0; i < 20 + 301; i++) await window.__pageBridge.invoke('status', {});
  await window.__pageBridge.invoke('report', {done: true});
})();"""


def bridge(processes, root, report):
    """The program's own status command from the start page, on the GUI harness, which runs the
    same backend and has an application id of its own."""
    home = Home(root)
    harness = processes.start([BUILD.harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=home.env, stderr=subprocess.DEVNULL, text=True)
    trips = []
    while (line := programs.read_line(harness.stdout)) is not None:
        event = json.loads(line)
        if event.get('event') == 'page_load' and event.get('state') == 'finished':
            harness.stdin.write('eval ' + ROUND_TRIP_SCRIPT.replace('\n', ' ') + '\n')
            harness.stdin.flush()
        elif event.get('event') == 'report' and event['args'].get('done'):
            harness.stdin.write('status_calls\n')
            harness.stdin.flush()
        elif event.get('event') == 'result' and event.get('command') == 'status_calls':
            arrivals = event['value'][-301:]
            trips = [(b - a) / 1e6 for a, b in zip(arrivals, arrivals[1:])]
            break
    processes.stop(harness)
    must(len(trips) == 300, 'the round trips')
    report.row('page-bridge round trip of `status` from the start page, 300 calls (ms)',
               spread(trips, 1000, 3), '', '', '≤ 2 ms')


def neighbourhood():
    """What else runs: the load, and the other processes that map the engine, with which PSS and
    USS share the engine's pages (a page mapped by two processes is nobody's own)."""
    load = ' '.join(f'{v:.1f}' for v in os.getloadavg())
    return (f'load average {load}, {proc_stats.mapping("libwebkit2gtk")} other processes '
            'map the engine')


def main():
    root = tempfile.mkdtemp(prefix='tovrane-bench-')
    report = Report()
    report.notes.append(f'{os.cpu_count()} cores; before the run: {neighbourhood()}.')
    with Processes() as processes:
        app = programs.bundle(BUILD, os.path.join(root, 'bundle'))
        for section, measure in (('memory', memory), ('startup', startup),
                                 ('readiness', readiness), ('cpu', idle_cpu)):
            if section in ARGS.only:
                measure(processes, app, root, report)
        if 'bridge' in ARGS.only:
            bridge(processes, root, report)
    report.notes.append(f'After the run: {neighbourhood()}.')
    report.print()
    subprocess.run(['rm', '-rf', root])
    return 0


def prepare():
    """Outside the session: the yardstick programs, and Chromium when it is missing."""
    os.makedirs(os.path.dirname(BUILD.bare), exist_ok=True)
    flags = subprocess.run(['pkg-config', '--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(['cc', '-O2', '-o', BUILD.bare, os.path.join(HERE, 'bare_window.c'), *flags],
                   check=True)
    subprocess.run(['cc', '-O2', '-o', BUILD.first_paint, os.path.join(HERE, 'first_paint.c'),
                    '-lXdamage', '-lX11'], check=True)
    if 'memory' in ARGS.only and not programs.chromium_path():
        sudo = [] if os.geteuid() == 0 else ['sudo']
        env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
        subprocess.run(sudo + ['apt-get', '-o', 'DPkg::Lock::Timeout=900', 'install', '-y',
                               'chromium'], env=env)


if __name__ == '__main__':
    if not os.environ.get(gui_support.INSIDE):
        prepare()
    gui_support.run_in_session(main)
