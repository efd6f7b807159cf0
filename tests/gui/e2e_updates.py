#!/usr/bin/python3
"""Update checks in the real program: "Check for updates…" without a feed address shows the
not-set-up message; a program copied on its own into a folder refuses to update; and the release
loop: version A installed with cmake --install, version B made by scripts/release.sh and served
as a local HTTPS feed, "Install and restart" from the tray, and B running from the same bundle
folder with its server started again and the launcher entry still valid.

The program trusts only its compiled-in key, so both releases are built by scripts/release.sh
with a test key, in the release build tree that the release test keeps in the build folder (so
later runs build incrementally)."""
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import tarfile
import threading

from e2e_support import (APP_ID, DEADLINE, alive, free_port, glib_complaints, read_json, run,
                         wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
NOT_SET_UP = ("Updates aren't set up for this copy of Tovrane OS: it has no address to ask. "
              "See README.md (Updates).")


def sh(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f'{argv[0]} failed: {done.stdout}{done.stderr}')
    return done


def release_tree(build_root):
    """The release build tree that scripts/release.sh builds into, shared with the release test
    under the lock release_tree, and its key; gives (the tree, the secret key's path)."""
    work = os.path.join(build_root, 'release-test')
    secret = os.path.join(work, 'test.key')
    if not os.path.exists(secret):
        os.makedirs(work, exist_ok=True)
        sh(['minisign', '-G', '-W', '-f', '-p', os.path.join(work, 'test.pub'), '-s', secret])
    return os.path.join(work, 'build'), secret


def release(tree, secret, base, out, version=''):
    """scripts/release.sh of the version (empty: the project's own) into out; gives the archive's
    path."""
    env = dict(os.environ, BUILD_DIR=tree, OUT_DIR=out, TOVRANE_VERSION=version)
    done = sh(['bash', os.path.join(SOURCE, 'scripts', 'release.sh'), secret, base], env=env)
    return done.stdout.strip().splitlines()[-1]


def certificates(folder):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    sh(['openssl', 'req', '-x509', *ec, '-days', '2', '-subj', '/CN=E2E-Test-CA',
        '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign', '-keyout', p('ca.key'), '-out', p('ca.pem')])
    sh(['openssl', 'req', *ec, '-subj', '/CN=127.0.0.1', '-keyout', p('server.key'),
        '-out', p('server.csr')])
    with open(p('ext'), 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
    sh(['openssl', 'x509', '-req', '-days', '2', '-in', p('server.csr'), '-CA', p('ca.pem'),
        '-CAkey', p('ca.key'), '-CAcreateserial', '-extfile', p('ext'), '-out', p('server.pem')])
    return p('ca.pem'), p('server.pem'), p('server.key')


def serve_https(files, cert, key):
    """Serves the {path: bytes} map on 127.0.0.1; gives (the server, its base address)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path)
            self.send_response(200 if body is not None else 404)
            self.send_header('Content-Length', str(len(body or b'')))
            self.end_headers()
            self.wfile.write(body or b'')

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f'https://127.0.0.1:{server.server_address[1]}'


def sha256(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def archived_program(archive):
    """The hash of the program inside a release archive."""
    with tarfile.open(archive) as tar:
        return hashlib.sha256(
            tar.extractfile('tovrane-os-desktop/tovrane-os-desktop').read()).hexdigest()


def instances(exe):
    """Pids of live processes running the executable at this path."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f'/proc/{entry}/exe') == exe and alive(int(entry)):
                found.append(int(entry))
        except OSError:
            pass
    return found


def not_set_up(desk, checks):
    desk.settings(data_dir=os.path.join(desk.root, 'data-a'), port=free_port(), update_url='::')
    app = desk.launch()
    checks.check('"Check for updates…" can be clicked', desk.sni_command(
        'click', '--id', 'tray', 'Check for updates\u2026').returncode == 0)
    dialog = desk.wait_visible('^Updates$')
    checks.check('it shows the "Updates" dialog', dialog is not None)
    if dialog:
        picture = desk.screenshot('updates-not-set-up.png', dialog)
        checks.check('the dialog is on screen', os.path.getsize(picture) > 0)
        desk.press(dialog, 'Return')
        checks.check('Enter dismisses it', desk.wait_hidden('^Updates$'))
    with open(app.stderr_path) as f:
        checks.check('a missing feed address is no error', 'update check' not in f.read())
    desk.sni_command('click', '--id', 'tray', 'Quit Tovrane OS')
    checks.check('the program then quits with code 0', desk.exit_code(app) == 0)


def copied_alone(desk, checks):
    folder = os.path.join(desk.root, 'copied')
    os.makedirs(folder)
    exe = os.path.join(folder, 'tovrane-os-desktop')
    shutil.copy2(desk.app_path, exe)
    # A closed port: a check that went on would fail on the connection instead.
    desk.settings(data_dir=os.path.join(desk.root, 'data-c'), port=free_port(),
                  update_url='https://127.0.0.1:9/feed.json')
    app_path, desk.app_path = desk.app_path, exe
    app = desk.launch()
    desk.sni_command('click', '--id', 'tray', 'Check for updates\u2026')
    dialog = desk.wait_visible('^Updates$')
    checks.check('a program copied alone shows the "Updates" error', dialog is not None)
    if dialog:
        desk.screenshot('updates-not-a-bundle.png', dialog)
        desk.press(dialog, 'Return')
    expected = ('update check: this copy of Tovrane OS is not installed as a bundle; '
                'updates are off\n')
    checks.check('and reports that it is not installed as a bundle',
                 desk.wait_for_stderr(app, re.compile(re.escape(expected))))
    desk.sni_command('click', '--id', 'tray', 'Quit Tovrane OS')
    checks.check('the program then quits with code 0', desk.exit_code(app) == 0)
    desk.app_path = app_path


def release_and_update(desk, checks):
    """The loop a user meets: version A installed with cmake --install, version B released with
    scripts/release.sh and served as a feed, B installed from the tray and running in A's place."""
    cert_dir = os.path.join(desk.root, 'certs')
    os.makedirs(cert_dir)
    ca, cert, key = certificates(cert_dir)
    files = {}
    server, base = serve_https(files, cert, key)

    tree, secret = release_tree(os.path.dirname(os.path.abspath(desk.args.artefacts)))
    release(tree, secret, base, os.path.join(desk.root, 'release-a'))
    opt = os.path.join(desk.home, '.local', 'opt')
    sh(['cmake', '--install', tree, '--prefix', opt])
    bundle = os.path.join(opt, 'tovrane-os-desktop')
    exe = os.path.join(bundle, 'tovrane-os-desktop')
    version_a = sha256(exe)
    entry_file = os.path.join(desk.env['XDG_DATA_HOME'], 'applications', f'{APP_ID}.desktop')

    published = os.path.join(desk.root, 'release-b')
    archive = release(tree, secret, base, published, '0.3.0')
    for name in os.listdir(published):
        with open(os.path.join(published, name), 'rb') as f:
            files['/' + name] = f.read()
    # Notes of nearly the 4 MiB a feed may have, in lines: the offer must still come up, fit
    # the screen and answer its buttons.
    feed = json.loads(files['/latest.json'])
    feed['notes'] = ''.join(f'Change {i}: faster start\n' for i in range(140000))
    files['/latest.json'] = json.dumps(feed).encode()
    checks.check('the feed is within its 4 MiB', 4 << 20 > len(files['/latest.json']) > 4 << 19,
                 len(files['/latest.json']))
    version_b = archived_program(archive)
    checks.check('A and B are different programs', version_a != version_b)
    desk.env.update(SSL_CERT_FILE=ca, NO_PROXY='127.0.0.1', no_proxy='127.0.0.1')

    data = os.path.join(desk.root, 'data-b')
    desk.settings(data_dir=data, port=free_port(), update_url=base + '/latest.json')
    desk.app_path = exe
    app = desk.launch()
    checks.check('the installed A starts its server',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)
    checks.check('A runs from the bundle', sha256(f'/proc/{app.pid}/exe') == version_a and
                 os.path.realpath(f'/proc/{app.pid}/exe') == exe)
    first_server = (read_json(os.path.join(data, 'server.json')) or {}).get('pid')

    desk.sni_command('click', '--id', 'tray', 'Check for updates\u2026')
    dialog = desk.wait_visible('^Update available$')
    checks.check('B (0.3.0) is offered', dialog is not None)
    if not dialog:
        return
    desk.screenshot('update-available.png', dialog)
    checks.check('the offer with its long notes fits the screen', desk.on_screen(dialog),
                 desk.geometry(dialog))
    # "Install and restart", the first button, sits in the dialog's bottom right corner.
    width, height = desk.geometry(dialog)[2:]
    desk.click(dialog, width - 40, height - 25)

    checks.check('the old process ends with code 0', desk.exit_code(app, 600) == 0)
    checks.check('its server was stopped', first_server and not alive(first_server))
    found = []
    checks.check('one instance runs again, under a new pid, from the same bundle folder',
                 wait_until(lambda: found.append(instances(exe)) or
                            (len(found[-1]) == 1 and found[-1][0] != app.pid), DEADLINE),
                 found[-1] if found else None)
    new = found[-1][0] if found and found[-1] else None
    checks.check('and it is B', new is not None and sha256(f'/proc/{new}/exe') == version_b)
    announced = os.path.join(data, 'server.json')
    checks.check('which starts the bundle\'s server again', wait_until(
        lambda: (read_json(announced) or {}).get('pid') not in (None, first_server) and
        (read_json(announced) or {}).get('ppid') == new, DEADLINE))
    server_pid = (read_json(announced) or {}).get('pid')
    checks.check('from B\'s bundle', server_pid is not None and os.path.realpath(
        f'/proc/{server_pid}/exe') == os.path.join(bundle, 'tovrane-server', 'tovrane-server'))
    checks.check('nothing but the bundle is left beside it', os.listdir(opt) ==
                 ['tovrane-os-desktop'], os.listdir(opt))
    valid = subprocess.run(['desktop-file-validate', entry_file], capture_output=True, text=True)
    entry = desk.lookup('entry', f'{APP_ID}.desktop') or {}
    checks.check('the launcher entry is still valid and names the running program',
                 valid.returncode == 0 and entry.get('argv') == [exe] and
                 os.access(exe, os.X_OK), (valid.stdout, entry))
    with open(app.stderr_path) as f:
        checks.check('the old process reported no update error', 'update check' not in f.read())
    # The new process writes to the same standard error.
    found = glib_complaints(app.stderr_path)
    checks.check('neither process logged a GLib or GTK warning', not found, found)
    for pid in instances(exe):
        os.kill(pid, 15)
    wait_until(lambda: not instances(exe), DEADLINE)
    server.shutdown()


def main(desk, checks):
    not_set_up(desk, checks)
    copied_alone(desk, checks)
    release_and_update(desk, checks)


if __name__ == '__main__':
    run(main)
