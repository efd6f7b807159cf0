#!/usr/bin/python3
"""Update checks in the real program: "Check for updates…" without a feed address shows the
not-set-up message; a program copied on its own into a folder refuses to update; with a local
HTTPS feed offering 0.3.0, "Install and restart" replaces the bundle with the signed archive's,
through the updater helper of the bundle, and the program restarts as one instance with its
server stopped and started again.

The program trusts only its compiled-in key, so this test builds a copy of it with a key of its
own (kept in the build folder, so later runs build incrementally) and installs that copy in a
folder of its own, which the update replaces."""
import base64
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import threading

from e2e_support import DEADLINE, alive, free_port, read_json, run, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
NOT_SET_UP = ("Updates aren't set up for this copy of Tovrane OS: it has no address to ask. "
              "See README.md (Updates).")


def sh(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f'{argv[0]} failed: {done.stdout}{done.stderr}')
    return done


def keyed_program(build_root):
    """The program and its updater helper built with a test key; gives (the program's path, the
    secret key's path). The helper is built beside the program."""
    keys = os.path.join(build_root, 'e2e-updates-key')
    secret, public = os.path.join(keys, 'test.key'), os.path.join(keys, 'test.pub')
    if not os.path.exists(secret):
        os.makedirs(keys, exist_ok=True)
        sh(['minisign', '-G', '-W', '-f', '-p', public, '-s', secret])
    with open(public, 'rb') as f:
        pubkey = base64.b64encode(f.read()).decode()
    build = os.path.join(build_root, 'e2e-updates-build')
    sh(['cmake', '-S', SOURCE, '-B', build, '-G', 'Ninja', '-DBUILD_TESTING=OFF',
        f'-DUPDATER_PUBKEY={pubkey}'])
    sh(['cmake', '--build', build, '--target', 'tovrane-os-desktop', 'tovrane-updater'])
    return os.path.join(build, 'tovrane-os-desktop'), secret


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


def tar_gz(folder, marker):
    """The install folder as an update archive, with a marker file added."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w:gz') as archive:
        archive.add(folder, arcname='tovrane')
        info = tarfile.TarInfo('tovrane/marker')
        info.size = len(marker)
        archive.addfile(info, io.BytesIO(marker))
    return out.getvalue()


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
                 wait_until(lambda: expected in open(app.stderr_path).read(), DEADLINE))
    desk.sni_command('click', '--id', 'tray', 'Quit Tovrane OS')
    checks.check('the program then quits with code 0', desk.exit_code(app) == 0)
    desk.app_path = app_path


def install_and_restart(desk, checks):
    program, secret = keyed_program(os.path.dirname(os.path.abspath(desk.args.artefacts)))
    install = os.path.join(desk.root, 'install', 'tovrane')
    os.makedirs(os.path.join(install, 'tovrane-server'))
    exe = os.path.join(install, 'tovrane-os-desktop')
    shutil.copy2(program, exe)
    shutil.copy2(os.path.join(os.path.dirname(program), 'tovrane-updater'),
                 os.path.join(install, 'tovrane-updater'))
    shutil.copy2(desk.server_path, os.path.join(install, 'tovrane-server', 'tovrane-server'))

    archive_path = os.path.join(desk.root, 'update.tar.gz')
    with open(archive_path, 'wb') as f:
        f.write(tar_gz(install, b'0.3.0\n'))
    sh(['minisign', '-S', '-s', secret, '-m', archive_path, '-t', 'version:0.3.0'])
    with open(archive_path + '.minisig', 'rb') as f:
        signature = base64.b64encode(f.read()).decode()
    with open(archive_path, 'rb') as f:
        archive = f.read()

    cert_dir = os.path.join(desk.root, 'certs')
    os.makedirs(cert_dir)
    ca, cert, key = certificates(cert_dir)
    files = {'/update.tar.gz': archive}
    server, base = serve_https(files, cert, key)
    files['/feed.json'] = json.dumps({
        'version': '0.3.0', 'notes': 'The marker release.',
        'url': base + '/update.tar.gz', 'signature': signature}).encode()
    desk.env.update(SSL_CERT_FILE=ca, NO_PROXY='127.0.0.1', no_proxy='127.0.0.1')

    data = os.path.join(desk.root, 'data-b')
    desk.settings(data_dir=data, port=free_port(), update_url=base + '/feed.json')
    desk.app_path = exe
    app = desk.launch()
    checks.check('the installed copy starts its server',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)
    first_server = (read_json(os.path.join(data, 'server.json')) or {}).get('pid')

    desk.sni_command('click', '--id', 'tray', 'Check for updates\u2026')
    dialog = desk.wait_visible('^Update available$')
    checks.check('0.3.0 is offered', dialog is not None)
    if not dialog:
        return
    desk.press(dialog, 'Return')  # the default button: "Install and restart"

    checks.check('the install folder is replaced: the marker appears',
                 wait_until(lambda: os.path.exists(os.path.join(install, 'marker')), DEADLINE))
    checks.check('the old process ends with code 0', desk.exit_code(app) == 0)
    checks.check('its server was stopped', first_server and not alive(first_server))
    found = []
    checks.check('the new program runs, as one instance, under a new pid',
                 wait_until(lambda: found.append(instances(exe)) or
                            (len(found[-1]) == 1 and found[-1][0] != app.pid), DEADLINE),
                 found[-1] if found else None)
    checks.check('and starts its server again', wait_until(
        lambda: (read_json(os.path.join(data, 'server.json')) or {}).get('pid') not in
        (None, first_server), DEADLINE))
    with open(app.stderr_path) as f:
        checks.check('the old process reported no update error', 'update check' not in f.read())
    for pid in instances(exe):
        os.kill(pid, 15)
    wait_until(lambda: not instances(exe), DEADLINE)
    server.shutdown()


def main(desk, checks):
    not_set_up(desk, checks)
    copied_alone(desk, checks)
    install_and_restart(desk, checks)


if __name__ == '__main__':
    run(main)
