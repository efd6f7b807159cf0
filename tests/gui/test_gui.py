#!/usr/bin/env python3
"""GUI tests of the GTK window shell: the harness program under Xvfb and a private D-Bus session,
both started here, observed through its event lines, X11, the stand-in services and the files it
writes. Every wait polls for a condition up to a generous deadline."""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, 'tools')
sys.path.insert(0, TOOLS)
import gui_support  # noqa: E402
DEADLINE = 40
ARGS = None


def poll(condition, timeout=DEADLINE, what='condition'):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


class Harness:
    """One run of the harness program; its event lines are collected as they come."""

    def __init__(self, home, extra_env=None, args=(), cwd=None):
        self.home = home
        env = base_env(home)
        env.update(extra_env or {})
        env = {name: value for name, value in env.items() if value is not None}
        self.stderr = open(os.path.join(home, f'stderr-{time.monotonic_ns()}.txt'), 'w+')
        self.proc = subprocess.Popen([ARGS.harness, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     text=True, cwd=cwd or home)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def wait_event(self, predicate, what, start=0):
        def found():
            with self.lock:
                for event in self.events[start:]:
                    if predicate(event):
                        return event
            return None
        return poll(found, what=what)

    def mark(self):
        with self.lock:
            return len(self.events)

    def command(self, line):
        start = self.mark()
        name = line.split(' ')[0]
        self.send(line)
        return self.wait_event(lambda e: e.get('event') == 'result' and e['command'] == name,
                               f'answer to {name}', start)

    def report(self, key, start=0):
        return self.wait_event(lambda e: e.get('event') == 'report' and key in e['args'],
                               f'report {key}', start)['args'][key]

    def ready(self):
        return self.wait_event(lambda e: e.get('event') == 'ready', 'ready')

    def loaded(self, url, start=0):
        return self.wait_event(lambda e: e.get('event') == 'page_load' and
                               e['state'] == 'finished' and e['url'] == url,
                               f'load of {url}', start)

    def page_loads(self, start=0):
        """The page loads reported from `start` on, as (state, url)."""
        with self.lock:
            return [(e['state'], e['url']) for e in self.events[start:]
                    if e.get('event') == 'page_load']

    def wait_exit(self, timeout=DEADLINE):
        return self.proc.wait(timeout=timeout)

    def kinds(self, name):
        with self.lock:
            return [e.get('kind') for e in self.events if e.get('event') == name]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def base_env(home):
    env = dict(os.environ)
    for name in ('config', 'data', 'cache', 'state', 'runtime'):
        os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_CONFIG_HOME=f'{home}/config', XDG_DATA_HOME=f'{home}/data',
               XDG_CACHE_HOME=f'{home}/cache', XDG_STATE_HOME=f'{home}/state',
               XDG_RUNTIME_DIR=f'{home}/runtime', NO_AT_BRIDGE='1', GDK_BACKEND='x11',
               GTK_USE_PORTAL='0', HARNESS_KEY_FILE=f'{home}/key', HARNESS_DOWNLOADS=home)
    return env


class Service:
    """A stand-in desktop service that records each call as a JSON line in its file."""

    def __init__(self, home, script, name, args=()):
        self.record = os.path.join(home, f'{name}.jsonl')
        self.proc = subprocess.Popen(['/usr/bin/python3', script, *args, self.record],
                                     stdout=subprocess.DEVNULL)
        poll(lambda: os.path.exists(self.record), what=f'{name} on the bus')

    def calls(self):
        with open(self.record, encoding='utf-8') as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class TrayHost:
    """The StatusNotifier watcher and host of the GUI tools, and its client commands."""

    def __init__(self):
        self.proc = subprocess.Popen(['/usr/bin/python3', f'{TOOLS}/sni_host.py', 'serve'],
                                     stdout=subprocess.DEVNULL)
        self.run('ready')

    def run(self, *args):
        done = subprocess.run(['/usr/bin/python3', f'{TOOLS}/sni_host.py', *args],
                              capture_output=True, text=True, timeout=DEADLINE * 2)
        if done.returncode != 0:
            raise AssertionError(f'sni_host {args}: {done.returncode} {done.stderr}')
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Site:
    """A local HTTP server of one origin: serves the test pages and records their reports."""

    def __init__(self, host):
        site = self
        self.reports = {}
        self.pages = {}
        self.downloads = {}
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path in site.downloads:
                    body = site.downloads[path]
                    self.send_response(200)
                    self.send_header('Content-Type', 'application/octet-stream')
                    self.send_header('Content-Disposition', 'attachment; filename="report.txt"')
                    self.send_header('Content-Length', str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                page = site.pages.get(path)
                if page is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                body = page.encode()
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get('Content-Length', 0))
                entry = json.loads(self.rfile.read(length))
                with site.lock:
                    site.reports[entry['name']] = entry['value']
                self.send_response(204)
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.origin = f'http://{host}:{self.server.server_address[1]}'
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def report(self, name):
        def get():
            with self.lock:
                return self.reports.get(name)
        return poll(lambda: get() is not None, what=f'{self.origin} report {name}') and get()

    def stop(self):
        self.server.shutdown()


# Calls the bridge, then the ipc scheme directly without a key and with a wrong one.
CALLS_PAGE = """<!doctype html><meta charset="utf-8"><title>calls</title><script>
const report = (name, value) =>
  fetch('/report', {method: 'POST', body: JSON.stringify({name, value})});
(async () => {
  const seen = {bridge: typeof window.__pageBridge, init: window.__initSawBridge || null};
  try { seen.ok = await window.__pageBridge.invoke('echo', {from: location.origin}); }
  catch (e) { seen.err = String(e); }
  await report('bridge', seen);
  const attempts = [['nokey', {}], ['wrongkey', {'X-Tovrane-Invoke-Key': 'AAAAAAAAAAAAAAAAAAAA'}]];
  for (const [name, headers] of attempts) {
    try {
      const res = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}', headers});
      await report(name, {status: res.status, body: await res.text()});
    } catch (e) { await report(name, {error: String(e)}); }
  }
})();
</script>"""

# Inside a cross-origin iframe: handed the real key, it tries the bridge's transport itself.
CHILD_PAGE = """<!doctype html><meta charset="utf-8"><script>
const report = (name, value) =>
  fetch('/report', {method: 'POST', body: JSON.stringify({name, value})});
(async () => {
  const key = decodeURIComponent(location.search.slice(5));
  const seen = {bridge: typeof window.__pageBridge, init: window.__initSawBridge || null};
  try {
    const res = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json', 'X-Tovrane-Invoke-Key': key}});
    seen.status = res.status; seen.body = await res.text();
  } catch (e) { seen.error = String(e); }
  await report('child', seen);
})();
</script>"""

# Plants getters on Object.prototype for every member the engine may look up on fetch's options
# and headers, each recording what it was read from, then calls the bridge.
GETTERS_PAGE = """<!doctype html><meta charset="utf-8"><title>getters</title><script>
const post = window.fetch.bind(window), stringify = JSON.stringify;
const report = (name, value) =>
  post('/report', {method: 'POST', body: stringify({name, value})});
const seen = [];
const names = [Symbol.iterator, 'signal', 'referrerPolicy', 'referrer', 'headers', 'body',
  'method', 'mode', 'credentials', 'cache', 'redirect', 'integrity', 'keepalive', 'window',
  'duplex', 'priority', 'then', 'Content-Type'];
for (const name of names) {
  Object.defineProperty(Object.prototype, name, {configurable: true, get() {
    try { seen.push(String(name.toString()) + ' ' + stringify(this)); } catch (e) { seen.push(String(e)); }
    return undefined;
  }});
}
(async () => {
  // A fetch of the page's own shows the getters are read.
  await fetch('/nothing', {});
  const shown = seen.length;
  let answer;
  try { answer = {ok: await window.__pageBridge.invoke('notify', {title: 'Planted', body: 'getters'})}; }
  catch (e) { answer = {err: String(e)}; }
  await report('getters', {answer, shown, seen});
})();
</script>"""

START_PAGE = 'tovrane://app.invalid/index.html'
HARNESS_ID = 'os.tovrane.harness'

# A session bus like any other, except that nobody may own the application's name.
BUS_REFUSING_THE_NAME = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny own="{app_id}"/>
  </policy>
</busconfig>
"""

HOOKS_PAGE = """<!doctype html><meta charset="utf-8"><title>hooks</title>
<a id="blank" href="mailto:someone@example.org" target="_blank">mail</a>
<iframe src="/blocked-frame.html"></iframe>"""


class GuiTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='gui-')
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, extra_env=None, args=(), cwd=None):
        harness = Harness(self.home, extra_env, args, cwd)
        self.cleanups.append(harness.close)
        return harness

    def service(self, script, name, args=()):
        service = Service(self.home, script, name, args)
        self.cleanups.append(service.stop)
        return service

    def site(self, host):
        site = Site(host)
        self.cleanups.append(site.stop)
        return site

    def key(self):
        return poll(lambda: os.path.exists(f'{self.home}/key') and
                    open(f'{self.home}/key').read(), what='invoke key')

    def test_app_page_calls_through_the_bridge(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        app.command("eval __pageBridge.invoke('echo', {x: [1, 'two']}).then(v => "
                    "__pageBridge.invoke('report', {echo: v, init: window.__initSawBridge}))")
        self.assertEqual(app.report('echo'), {'x': [1, 'two']})
        # The init script ran after the bridge had been defined.
        self.assertEqual(app.report('init'), 'object')
        app.command("eval __pageBridge.invoke('frob', {}).catch(e => "
                    "__pageBridge.invoke('report', {frob: e}))")
        self.assertEqual(app.report('frob'), 'Command frob not allowed by ACL')
        app.command("eval __pageBridge.invoke('ghost', {}).catch(e => "
                    "__pageBridge.invoke('report', {ghost: e}))")
        self.assertEqual(app.report('ghost'), 'Command ghost not found')
        # JSON text handed over as it is keeps its key order.
        app.command("eval __pageBridge.invoke('ordered', {}).then(v => "
                    "__pageBridge.invoke('report', {ordered: JSON.stringify(v)}))")
        self.assertEqual(app.report('ordered'), '{"b":1,"a":[2,"x"]}')
        # The app's page may not call what only a granted server may.
        app.command("eval __pageBridge.invoke('notify', {title: 't'}).catch(e => "
                    "__pageBridge.invoke('report', {notify: e}))")
        self.assertEqual(app.report('notify'), 'Command notify not allowed by ACL')
        # A name that is not UTF-8 is refused with valid JSON text, and the program lives on.
        app.command("eval fetch('ipc://localhost/%FF', {method: 'POST'}).then(r => r.text()"
                    ".then(t => __pageBridge.invoke('report', {bad: [r.status, t]})))")
        self.assertEqual(app.report('bad'), [403, '"Command \ufffd not allowed by ACL"'])

    def test_call_arguments_are_bounded(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        # The body is the JSON text {"x":"..."}: eight bytes around the letters, so these make
        # bodies of exactly 64 KiB and one byte more.
        app.command("eval Promise.all([65528, 65529].map(n => __pageBridge.invoke('echo',"
                    " {x: 'a'.repeat(n)}).then(v => v.x.length, String)))"
                    ".then(sizes => __pageBridge.invoke('report', {sizes}))")
        self.assertEqual(app.report('sizes'), [65528, 'Command echo arguments are too large'])
        app.command("eval __pageBridge.invoke('echo', {x: 'b'.repeat(16 << 20)}).catch(e =>"
                    " __pageBridge.invoke('report', {large: e}))")
        self.assertEqual(app.report('large'), 'Command echo arguments are too large')

    def test_calls_waiting_at_once_are_bounded(self):
        # Each waiting call may hold a thread and descriptors of the program's (a notification
        # while the service is slow); a page that floods them must not exhaust the process.
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        app.command("eval window.flood = Array.from({length: 100}, () =>"
                    " __pageBridge.invoke('held', {}).then(() => 'answered', String))")
        poll(lambda: len(app.kinds('held')) == 64, what='64 calls held')
        app.command('release')
        app.command("eval Promise.all(flood).then((outcomes) =>"
                    " __pageBridge.invoke('report', {outcomes}))")
        outcomes = app.report('outcomes')
        self.assertEqual(len(app.kinds('held')), 64)
        self.assertEqual(outcomes.count('answered'), 64)
        self.assertEqual(outcomes.count('Command held refused: too many calls are waiting'), 36)

    def test_a_failed_load_is_not_a_finished_load(self):
        app = self.start({'NO_AT_BRIDGE': '0'})  # the error page is read over accessibility
        app.ready()
        app.loaded(START_PAGE)
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            closed = f'http://127.0.0.1:{s.getsockname()[1]}/'
        start = app.mark()
        app.command(f'navigate {closed}')
        app.wait_event(lambda e: e.get('event') == 'page_load' and e['state'] == 'started' and
                       e['url'] == closed, 'the failing load to start', start)
        # A load that works after it shows when the failed one is over.
        app.command(f'navigate {START_PAGE}?again')
        app.loaded(START_PAGE + '?again', start)
        self.assertEqual(app.page_loads(start), [('started', closed),
                                                 ('started', START_PAGE + '?again'),
                                                 ('finished', START_PAGE + '?again')])
        self.assertIs(app.command('visible')['value'], False)

        # A visible window shows the engine's error page, which is no finished load either.
        app.command('show')
        start = app.mark()
        app.command(f'navigate {closed}')
        page_text = [sys.executable, os.path.join(HERE, 'e2e_page_text.py'), 'gui_harness']
        poll(lambda: 'Could not connect' in subprocess.run(
            page_text, capture_output=True, text=True, timeout=DEADLINE).stdout,
            what='the error page')
        app.command(f'navigate {START_PAGE}?after')
        app.loaded(START_PAGE + '?after', start)
        self.assertEqual(app.page_loads(start), [('started', closed),
                                                 ('started', START_PAGE + '?after'),
                                                 ('finished', START_PAGE + '?after')])

    def test_app_scheme_serves_assets_under_the_policy(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        # start.js runs under the policy (its own origin, its hash) and draws the program's status.
        app.command("eval (async () => { while (!document.querySelector('#state .dots'))"
                    " await new Promise((done) => setTimeout(done, 50));"
                    " __pageBridge.invoke('report', {drawn: document.getElementById('state')"
                    ".textContent}); })()")
        self.assertEqual(app.report('drawn'), 'Starting')
        # The URL Standard turns encoded dot segments into real ones before a request is made,
        # so those land inside the table; everything else outside its keys is not found.
        normalised = ['%2e%2e/start.css', 'x/%2E%2E/start.css', '.%2e/start.css']
        paths = ['start.css', 'nope.css', '..%2fstart.css', '%2e%2e%2fstart.css', '%73tart.css',
                 'START.CSS', '../../../../etc/passwd', '%2e%2e/%2e%2e/etc/passwd', *normalised]
        # Frames of the app's own origin can be read back; the policy keeps fetch off it.
        app.command("eval (async () => { const out = {}; for (const p of " + json.dumps(paths) +
                    ") { out[p] = await new Promise(done => { const f ="
                    " document.createElement('iframe'); f.onload = () => { const d ="
                    " f.contentDocument; done(d ? d.documentElement.textContent.trim()"
                    ".slice(0, 30) : null); f.remove(); }; f.src = p;"
                    " document.body.appendChild(f); }); }"
                    " __pageBridge.invoke('report', {assets: out}); })()")
        assets = app.report('assets')
        self.assertTrue(assets['start.css'].startswith('@font-face') or
                        '{' in assets['start.css'], assets)
        for path in normalised:
            self.assertEqual(assets[path], assets['start.css'], path)
        for path in paths[1:-len(normalised)]:
            self.assertEqual(assets[path], 'not found', f'{path}: {assets}')
        # An inline script is refused by the policy the scheme sends.
        start = app.mark()
        app.command("eval const s = document.createElement('script'); s.textContent ="
                    " \"__pageBridge.invoke('report', {inline: true})\";"
                    " document.body.appendChild(s);"
                    " __pageBridge.invoke('report', {after: true})")
        app.report('after', start)
        app.command("eval __pageBridge.invoke('report', {later: true})")
        app.report('later', start)
        with app.lock:
            self.assertFalse([e for e in app.events[start:]
                              if e.get('event') == 'report' and 'inline' in e['args']])

    def test_other_origins_frames_and_keyless_calls_are_refused(self):
        granted, other = self.site('127.0.0.1'), self.site('localhost')
        for site in (granted, other):
            site.pages['/page.html'] = CALLS_PAGE
            site.pages['/child.html'] = CHILD_PAGE
        app = self.start({'HARNESS_GRANT': granted.origin,
                          'HARNESS_URL': granted.origin + '/page.html'})
        app.ready()
        key = self.key()
        # The granted server's page gets through, but not without the key.
        seen = granted.report('bridge')
        self.assertEqual(seen['ok'], {'from': granted.origin})
        self.assertEqual(seen['init'], 'object')
        for name in ('nokey', 'wrongkey'):
            self.assertEqual(granted.report(name),
                             {'status': 403, 'body': '"Command echo not allowed by ACL"'})
        # A page of another origin is refused.
        app.command(f'navigate {other.origin}/page.html')
        seen = other.report('bridge')
        self.assertEqual(seen['bridge'], 'object')
        self.assertEqual(seen['err'], 'Command echo not allowed by ACL')
        self.assertNotIn('ok', seen)
        # A cross-origin frame in the granted page gets no bridge, and even with the real key
        # its calls are refused.
        granted.pages['/frame.html'] = (
            '<!doctype html><iframe src="' + other.origin + '/child.html?key=' +
            urllib.parse.quote(key, safe='') + '"></iframe>')
        app.command(f'navigate {granted.origin}/frame.html')
        child = other.report('child')
        self.assertEqual(child['bridge'], 'undefined')
        self.assertIsNone(child['init'])
        self.assertEqual(child.get('status'), 403, child)
        self.assertEqual(child['body'], '"Command echo not allowed by ACL"')

    def test_hidden_window_has_its_size_and_shows(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        self.assertEqual(app.command('visible')['value'], False)
        self.assertEqual(visible_windows('Tovrane OS'), [])
        app.command('show')
        window = poll(lambda: visible_windows('Tovrane OS'), what='a visible window')[0]
        info = subprocess.run(['xwininfo', '-id', window], capture_output=True, text=True).stdout
        self.assertIn('Width: 640', info)
        self.assertIn('Height: 480', info)
        self.assertIn('Map State: IsViewable', info)
        self.assertEqual(app.command('visible')['value'], True)
        # The compiled-in icon is every window's default icon.
        icon = subprocess.run(['xprop', '-id', window, '_NET_WM_ICON'], capture_output=True,
                              text=True).stdout
        self.assertIn('Icon (32 x 32)', icon)
        app.command('hide')
        poll(lambda: not visible_windows('Tovrane OS'), what='the window to hide')

    def test_getters_a_page_plants_never_see_the_invoke_key(self):
        site = self.site('127.0.0.1')
        site.pages['/getters.html'] = GETTERS_PAGE
        notifications = self.service(f'{TOOLS}/notify_recorder.py', 'notifications')
        app = self.start({'HARNESS_GRANT': site.origin,
                          'HARNESS_URL': site.origin + '/getters.html'})
        app.ready()
        key = self.key()
        seen = site.report('getters')
        self.assertGreater(seen['shown'], 0, 'the planted getters were never read')
        self.assertNotIn(key, json.dumps(seen))
        self.assertEqual(seen['answer'], {'ok': None})
        calls = poll(notifications.calls, what='the notification')
        self.assertEqual((calls[0]['summary'], calls[0]['body']), ('Planted', 'getters'))

    def test_notification_reaches_the_service(self):
        app = self.start({'HARNESS_GRANT': 'http://127.0.0.1:1'})
        app.ready()
        self.assertFalse(app.command('notify Before\tno service')['ok'])
        notifications = self.service(f'{TOOLS}/notify_recorder.py', 'notifications')
        self.assertTrue(app.command('notify Downloaded\treport.pdf is in Downloads')['ok'])
        calls = poll(notifications.calls, what='a notification')
        self.assertEqual(calls[0]['summary'], 'Downloaded')
        self.assertEqual(calls[0]['body'], 'report.pdf is in Downloads')
        self.assertEqual(calls[0]['app_name'], 'Tovrane OS')

    def test_notifications_from_many_threads_go_one_at_a_time(self):
        # libnotify is not thread-safe, and workers notify at the same time: the service, which
        # holds each notification until told to answer, must never hold two at once.
        notifications = self.service(f'{TOOLS}/notify_recorder.py', 'notifications', ['--hold'])
        app = self.start()
        app.ready()
        app.send('notify_at_once 20')
        answered, most = 0, 0
        while answered < 20:
            held = poll(lambda: len(notifications.calls()) > answered,
                        what='a notification held') and len(notifications.calls())
            most = max(most, held - answered)
            notifications.proc.send_signal(signal.SIGUSR1)
            answered = held
        done = app.wait_event(lambda e: e.get('event') == 'notified', 'the last answer')
        self.assertEqual(done['failed'], 0)
        self.assertEqual(most, 1)

    def test_notification_text_never_renders_as_markup(self):
        title = '<b>Paid</b> & <i>done</i>'
        body = '<a href="file:///etc/passwd">open</a> & <img src="file:///home/a.png"/>'
        for markup in (True, False):
            notifications = self.service(f'{TOOLS}/notify_recorder.py', f'markup-{markup}',
                                         ['--body-markup'] if markup else [])
            app = self.start({'HARNESS_GRANT': 'http://127.0.0.1:1'})
            app.ready()
            self.assertTrue(app.command(f'notify {title}\t{body}')['ok'])
            call = poll(notifications.calls, what='a notification')[0]
            # The title is plain text to every service; the body is escaped only for one that
            # renders markup, as one that does not shows it as it is.
            self.assertEqual(call['summary'], title)
            self.assertEqual(call['body'], (
                '&lt;a href="file:///etc/passwd"&gt;open&lt;/a&gt; &amp; '
                '&lt;img src="file:///home/a.png"/&gt;') if markup else body)
            app.close()
            notifications.stop()

    def test_reveal_asks_the_file_manager(self):
        app = self.start()
        app.ready()
        files = self.service(f'{HERE}/file_manager.py', 'files')
        target = os.path.join(self.home, 'a file.txt')
        open(target, 'w').close()
        self.assertTrue(app.command(f'reveal {target}')['ok'])
        calls = poll(files.calls, what='ShowItems')
        self.assertEqual(calls[0]['uris'], ['file://' + urllib.parse.quote(target)])
        self.assertFalse(app.command(f'reveal {self.home}/missing')['ok'])

    def test_standard_folders(self):
        os.makedirs(f'{self.home}/config', exist_ok=True)
        with open(f'{self.home}/config/user-dirs.dirs', 'w') as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        app = self.start({'TMPDIR': f'{self.home}/tmp'})
        app.ready()
        folders = app.command('folders')['value']
        self.assertEqual(folders, {
            'config': f'{self.home}/config/{HARNESS_ID}',
            'data': f'{self.home}/data/{HARNESS_ID}',
            'log': f'{self.home}/state/{HARNESS_ID}',
            'resource': os.path.dirname(os.path.realpath(ARGS.harness)),
            'downloads': f'{self.home}/Fetched',
            'temp': f'{self.home}/tmp',
            'cache': f'{self.home}/cache/{HARNESS_ID}'})
        app.close()
        # Without a user-dirs entry the desktop's default stands, whether or not it exists yet.
        os.remove(f'{self.home}/config/user-dirs.dirs')
        app = self.start()
        app.ready()
        self.assertEqual(app.command('folders')['value']['downloads'], f'{self.home}/Downloads')

    def test_autostart_entry_is_written_and_removed(self):
        app = self.start()
        app.ready()
        entry = os.path.join(self.home, 'config', 'autostart', f'{HARNESS_ID}.desktop')
        self.assertEqual(app.command('autostart_query')['value'], False)
        # A link planted at the save's temporary name is replaced, never written through.
        target = os.path.join(self.home, 'someone else\'s file')
        with open(target, 'w', encoding='utf-8') as f:
            f.write('kept\n')
        os.makedirs(os.path.dirname(entry))
        os.symlink(target, entry + '.tmp')
        self.assertTrue(app.command('autostart_on')['ok'])
        with open(target, encoding='utf-8') as f:
            self.assertEqual(f.read(), 'kept\n')
        self.assertEqual(app.command('autostart_query')['value'], True)
        with open(entry, encoding='utf-8') as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], '[Desktop Entry]')
        self.assertIn('Type=Application', lines)
        self.assertIn(f'Exec="{os.path.realpath(ARGS.harness)}"', lines)
        self.assertTrue(app.command('autostart_off')['ok'])
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(app.command('autostart_query')['value'], False)
        # Turned off by the desktop's own settings, which keep the file.
        with open(entry, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines + ['Hidden=true', '']))
        self.assertEqual(app.command('autostart_query')['value'], False)
        self.assertTrue(app.command('autostart_on')['ok'])
        self.assertEqual(app.command('autostart_query')['value'], True)

    def test_second_launch_hands_over_and_exits_0(self):
        first = self.start()
        first.ready()
        elsewhere = tempfile.mkdtemp(dir=self.home)
        # From a shell with no display (an ssh session, a cron job): the hand-over needs none.
        second = self.start({'DISPLAY': None, 'WAYLAND_DISPLAY': None}, ('--look', 'here'),
                            elsewhere)
        self.assertEqual(second.wait_exit(), 0)
        event = first.wait_event(lambda e: e.get('event') == 'second_instance', 'the callback')
        self.assertEqual(event['args'][1:], ['--look', 'here'])
        self.assertEqual(os.path.realpath(event['cwd']), os.path.realpath(elsewhere))
        with second.lock:
            self.assertFalse(any(e.get('event') == 'ready' for e in second.events))

    def test_signals_end_through_the_exit_path_with_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            app = self.start()
            app.ready()
            app.proc.send_signal(sig)
            self.assertEqual(app.wait_exit(), 0, sig)
            self.assertEqual(app.kinds('run_event'), ['exit_requested', 'exit'])

    def test_exit_code_and_lone_instance_without_a_bus(self):
        app = self.start({'DBUS_SESSION_BUS_ADDRESS': 'unix:path=/nonexistent/bus'})
        app.ready()
        app.loaded(START_PAGE)
        app.send('exit 3')
        self.assertEqual(app.wait_exit(), 3)
        self.assertEqual(app.kinds('run_event'), ['exit_requested', 'exit'])

    def test_lone_instances_when_the_bus_refuses_the_name(self):
        # Registration fails, for a reason other than a missing bus: each instance runs alone
        # rather than ending with GLib's status 1.
        config = os.path.join(self.home, 'bus.conf')
        with open(config, 'w') as f:
            f.write(BUS_REFUSING_THE_NAME.format(folder=self.home, app_id=HARNESS_ID))
        bus = subprocess.Popen(['dbus-daemon', '--nofork', '--print-address', '--config-file',
                                config], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        self.cleanups.append(lambda: (bus.terminate(), bus.wait()))
        env = {'DBUS_SESSION_BUS_ADDRESS': bus.stdout.readline().strip()}
        first = self.start(env)
        first.ready()
        first.loaded(START_PAGE)
        second = self.start(env)
        second.ready()
        second.loaded(START_PAGE)
        with first.lock:
            self.assertFalse(any(e.get('event') == 'second_instance' for e in first.events))
        for app, code in ((first, 3), (second, 4)):
            app.send(f'exit {code}')
            self.assertEqual(app.wait_exit(), code)

    def test_message_dialog_from_a_worker(self):
        app = self.start()
        app.ready()
        app.send('dialog')
        window = poll(lambda: visible_windows('Question'), what='the dialog')[0]
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=True)
        subprocess.run(['xdotool', 'key', 'Return'], check=True)
        event = app.wait_event(lambda e: e.get('event') == 'dialog', 'the dialog answer')
        self.assertTrue(event['accepted'])
        # Enter dismisses a dialog with the one OK button too.
        start = app.mark()
        app.send('dialog ok')
        window = poll(lambda: visible_windows('Question'), what='the OK dialog')[0]
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=True)
        subprocess.run(['xdotool', 'key', 'Return'], check=True)
        app.wait_event(lambda e: e.get('event') == 'dialog', 'the OK dialog closed', start)
        poll(lambda: not visible_windows('Question'), what='the OK dialog to go')
        # It runs no nested loop, so SIGTERM ends the program while it is open.
        app.send('dialog')
        poll(lambda: visible_windows('Question'), what='the dialog again')
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

    def test_long_dialog_text_scrolls_and_the_buttons_stay_on_the_screen(self):
        # Thousands of lines would make the dialog taller than the screen, a long word wider;
        # 4 MiB of lines would hold the main loop for minutes while they are laid out.
        app = self.start()
        app.ready()
        for text in ('lines 3000', 'word 100000', 'lines 400000'):
            start = app.mark()
            app.send(f'dialog {text}')
            window = poll(lambda: visible_windows('Question'), what=f'the dialog ({text})')[0]
            x, y, width, height = gui_support.window_geometry(window)
            self.assertTrue(gui_support.on_screen(window), f'{text}: {width}x{height} at {x},{y}')
            # The first button sits in the bottom right corner, where a pointer reaches it.
            subprocess.run(['xdotool', 'mousemove', '--sync', '--window', window,
                            str(width - 40), str(height - 25), 'click', '1'], check=True)
            event = app.wait_event(lambda e: e.get('event') == 'dialog', 'the answer', start)
            self.assertTrue(event['accepted'], text)
            poll(lambda: not visible_windows('Question'), what='the dialog to close')

    def test_print_opens_the_print_dialog(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        start = app.mark()
        app.send('print')
        window = poll(lambda: visible_windows('Print'), what='the print dialog')[0]
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=True)
        subprocess.run(['xdotool', 'key', 'Escape'], check=True)
        self.assertTrue(app.wait_event(lambda e: e.get('event') == 'result' and
                                       e['command'] == 'print', 'the print result', start)['ok'])
        # Printing goes on once the dialog is done: the file printer writes the page.
        start = app.mark()
        app.send('print')
        window = poll(lambda: visible_windows('Print'), what='the print dialog again')[0]
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=True)
        subprocess.run(['xdotool', 'key', 'Down', 'Return'], check=True)
        self.assertTrue(app.wait_event(lambda e: e.get('event') == 'result' and
                                       e['command'] == 'print', 'the print result', start)['ok'])
        output = os.path.join(self.home, 'output.pdf')

        def printed():
            try:
                with open(output, 'rb') as f:
                    return f.read().startswith(b'%PDF') and os.path.getsize(output) > 1000
            except OSError:
                return False
        poll(printed, what='the printed file')

    def test_a_print_loop_opens_one_dialog_and_nests_no_loop(self):
        app = self.start()
        app.ready()
        app.loaded(START_PAGE)
        # Fifty calls at once: all but the first are refused while its dialog is open.
        app.send("eval const answers = []; for (let i = 0; i < 50; i++)"
                 " __pageBridge.invoke('print_page', {}).then(v => ['ok', v], e => ['err', e])"
                 ".then(a => { answers.push(a); if (answers.length >= 49)"
                 " __pageBridge.invoke('report', {['answers' + answers.length]: answers}); });")
        refused = app.report('answers49')
        self.assertEqual(refused, [['err', 'a print dialog is already open']] * 49)
        window = poll(lambda: visible_windows('Print'), what='the print dialog')
        self.assertEqual(len(window), 1)
        self.assertEqual(app.command('visible')['value'], False, 'the main loop answers')
        subprocess.run(['xdotool', 'windowfocus', '--sync', window[0]], check=True)
        subprocess.run(['xdotool', 'key', 'Escape'], check=True)
        self.assertEqual(app.report('answers50')[-1], ['ok', None])
        poll(lambda: not visible_windows('Print'), what='the dialog to close')

        # The page's own window.print() meets the same one dialog, and SIGTERM ends the program
        # while it is open.
        start = app.mark()
        app.send("eval for (let i = 0; i < 50; i++) window.print();"
                 " __pageBridge.invoke('print_page', {}).catch(e => "
                 "__pageBridge.invoke('report', {later: e}))")
        self.assertEqual(app.report('later', start), 'a print dialog is already open')
        self.assertEqual(len(poll(lambda: visible_windows('Print'), what='the dialog')), 1)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

    def test_folder_picker_shows_and_cancels(self):
        app = self.start()
        app.ready()
        # The picker shows with its title, and the caller learns of a cancel.
        start = app.mark()
        app.send('pick Choose a data folder')
        window = poll(lambda: visible_windows('Choose a data folder'), what='the picker')[0]
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=True)
        subprocess.run(['xdotool', 'key', 'Escape'], check=True)
        self.assertIsNone(app.wait_event(lambda e: e.get('event') == 'picked', 'cancel',
                                         start)['path'])

    def test_tray_menu_over_dbus(self):
        host = TrayHost()
        self.cleanups.append(host.stop)
        app = self.start()
        app.ready()
        self.assertTrue(app.command(f'tray {ARGS.icon}')['ok'])
        item = host.run('item', '--id', 'tray')[0]
        self.assertEqual(item['title'], 'Tovrane OS')
        # No icon theme lies beside the harness, so the image itself is named: a file in the
        # user's runtime folder, removed when the program ends.
        image = item['icon_name']
        self.assertTrue(image.startswith(f'{self.home}/runtime/') and os.path.isfile(image), image)
        entries = [e for e in host.run('menu', '--id', 'tray') if e['type'] != 'separator']
        self.assertEqual([e['label'] for e in entries], ['Open', 'Start at login', 'Version',
                                                         'Quit'])
        by_label = {e['label']: e for e in entries}
        self.assertEqual(by_label['Start at login']['toggle-type'], 'checkmark')
        self.assertEqual(by_label['Start at login']['toggle-state'], 1)
        self.assertFalse(by_label['Version']['enabled'])
        self.assertEqual(by_label['Quit']['shortcut'], 'Control+q')
        self.assertIsNone(by_label['Open']['shortcut'])

        def chosen(action, *args):
            start = app.mark()
            host.run(action, '--id', 'tray', *args)
            return app.wait_event(lambda e: e.get('event') == 'menu', 'the item', start)['id']
        self.assertEqual(chosen('click', 'Open'), 'open')
        # The host's activation of the icon itself chooses the first plain item.
        self.assertEqual(chosen('secondary-activate'), 'open')
        # A new menu replaces the old one whole.
        self.assertTrue(app.command('menu second')['ok'])
        host.run('wait-entry', '--id', 'tray', 'Open', 'absent')
        # An underscore is the text's own, not a mnemonic's mark.
        entries = host.run('menu', '--id', 'tray')
        self.assertEqual([e['raw_label'] for e in entries], ['Fresh__item', 'Quit'])
        self.assertEqual([e['label'] for e in entries], ['Fresh_item', 'Quit'])
        self.assertEqual(chosen('click', 'Fresh_item'), 'fresh')
        app.send('exit 0')
        self.assertEqual(app.wait_exit(), 0)
        self.assertFalse(os.path.exists(image), 'the image outlived the program')

    def test_web_view_hooks(self):
        site = self.site('127.0.0.1')
        site.pages['/hooks.html'] = HOOKS_PAGE
        site.pages['/blocked.html'] = site.pages['/blocked-frame.html'] = 'nothing'
        site.downloads['/file.bin'] = b'downloaded bytes'
        page = site.origin + '/hooks.html'
        app = self.start({'HARNESS_URL': page})
        app.ready()
        app.wait_event(lambda e: e.get('event') == 'page_load' and e['state'] == 'started' and
                       e['url'] == page, 'the load start')
        app.loaded(page)
        # Sub-frame navigations reach the handler too; the refused one never loads.
        app.wait_event(lambda e: e.get('event') == 'navigation' and
                       e['url'] == site.origin + '/blocked-frame.html', 'the frame navigation')
        start = app.mark()
        app.command("eval location.href = '/blocked.html'")
        app.wait_event(lambda e: e.get('event') == 'navigation' and
                       e['url'] == site.origin + '/blocked.html', 'the refused navigation', start)
        app.command("eval window.open('https://example.org/new', '_blank')")
        app.wait_event(lambda e: e.get('event') == 'new_window' and
                       e['url'] == 'https://example.org/new', 'window.open', start)
        app.command("eval document.getElementById('blank').click()")
        app.wait_event(lambda e: e.get('event') == 'new_window' and
                       e['url'] == 'mailto:someone@example.org', 'the new-window link', start)
        # The handler's destination replaces the engine's.
        app.command("eval location.href = '/file.bin'")
        requested = app.wait_event(lambda e: e.get('event') == 'download_requested',
                                   'the download request', start)
        self.assertEqual(requested['url'], site.origin + '/file.bin')
        finished = app.wait_event(lambda e: e.get('event') == 'download_finished',
                                  'the download end', start)
        self.assertTrue(finished['success'])
        chosen = os.path.join(self.home, 'chosen-name.txt')
        self.assertEqual(finished['path'], chosen)
        with open(chosen, 'rb') as f:
            self.assertEqual(f.read(), b'downloaded bytes')
        with app.lock:
            self.assertFalse([e for e in app.events if e.get('event') == 'page_load' and
                              'blocked' in e['url']])
        self.assertEqual(visible_windows('hooks'), [])

    def test_app_pages_are_drawn_without_compositing_other_pages_keep_the_default(self):
        # The engine matches the 3D-transform media query only on a page that it composites.
        three_d = "String(matchMedia('(-webkit-transform-3d)').matches)"
        site = self.site('127.0.0.1')
        site.pages['/plain.html'] = ("<!doctype html><script>fetch('/report', {method: 'POST', "
                                     "body: JSON.stringify({name: 'load' + location.search, "
                                     f"value: {three_d}}})}});</script>")
        app = self.start()
        app.ready()
        # The first page's load starts in the mode it is drawn in: a view that the engine
        # switched out of compositing before its first paint would report its default here.
        started = app.wait_event(lambda e: e.get('event') == 'page_load', 'the first load')
        self.assertEqual((started['state'], started['url'], started['policy']),
                         ('started', START_PAGE, 'never'))

        def start_page(how):
            start = app.mark()
            how()
            app.loaded(START_PAGE, start)
            start = app.mark()
            app.command(f"eval __pageBridge.invoke('report', {{three_d: {three_d}}})")
            return app.report('three_d', start)

        self.assertEqual(start_page(lambda: None), 'false')
        app.command(f'navigate {site.origin}/plain.html?shell')
        self.assertEqual(site.report('load?shell'), 'true')
        self.assertEqual(start_page(lambda: app.command(f'navigate {START_PAGE}')), 'false')
        # Navigations the pages start themselves, both ways.
        app.command(f"eval location.href = '{site.origin}/plain.html?page'")
        self.assertEqual(site.report('load?page'), 'true')
        self.assertEqual(start_page(lambda: app.command(f"eval location.href = '{START_PAGE}'")),
                         'false')

    def test_activation_while_running_is_reopen(self):
        from gi.repository import Gio, GLib
        app = self.start()
        app.ready()
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            HARNESS_ID, '/' + HARNESS_ID.replace('.', '/'), 'org.freedesktop.Application',
            'Activate', GLib.Variant('(a{sv})', ({},)), None, Gio.DBusCallFlags.NONE, -1, None)
        app.wait_event(lambda e: e.get('event') == 'run_event' and e['kind'] == 'reopen',
                       'the reopen event')

    def test_relaunch_starts_a_primary_instance(self):
        # The old process stays a while after its loop, still connected to the bus.
        app = self.start({'HARNESS_LINGER_MS': '4000'})
        first = app.ready()
        app.send('restart')
        # The new process writes to the same output; it runs its own loop rather than handing
        # over to the dying one.
        second = app.wait_event(lambda e: e.get('event') == 'ready' and
                                e['pid'] != first['pid'], 'the relaunched instance')
        self.cleanups.append(lambda: kill_quietly(second['pid']))
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.kinds('run_event'), ['exit_requested', 'exit'])
        os.kill(second['pid'], signal.SIGTERM)
        poll(lambda: app.kinds('run_event') == ['exit_requested', 'exit'] * 2,
             what='the relaunched instance to exit')


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def visible_windows(name):
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', f'^{name}$'],
                           capture_output=True, text=True)
    return found.stdout.split()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--harness', required=True)
    parser.add_argument('--icon', required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.harness = os.path.abspath(ARGS.harness)
    ARGS.icon = os.path.abspath(ARGS.icon)

    def run():
        result = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    # A private display and session bus for the whole run, so nothing of the desktop leaks in.
    gui_support.run_in_session(run)


if __name__ == '__main__':
    main()
