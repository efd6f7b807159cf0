#!/usr/bin/python3
"""A user install from the build tree, as scripts/install-app.sh makes it: the bundle in
~/.local/opt/tovrane-os-desktop and nothing else there, the launcher entry and icons in
~/.local/share; the desktop's launcher finds the entry and starts the installed program, which
runs the server program of its own bundle and names its tray icon from the bundle's theme."""
import os
import struct
import subprocess

from e2e_support import APP_ID, alive, free_port, leftovers, read_json, run, wait_until

BUNDLE = ['tovrane-os-desktop/tovrane-os-desktop',
          'tovrane-os-desktop/tovrane-server/tovrane-server',
          'tovrane-os-desktop/icons/hicolor/index.theme',
          f'tovrane-os-desktop/icons/hicolor/scalable/apps/{APP_ID}-tray-symbolic.svg',
          'tovrane-os-desktop/tovrane-updater']
ICON_SIZES = (32, 128, 256)
DESKTOP = [f'applications/{APP_ID}.desktop'] + [
    f'icons/hicolor/{size}x{size}/apps/{APP_ID}.png' for size in ICON_SIZES]


def files_below(folder):
    """Every file below `folder`, folders left out, as relative paths."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, _, files in os.walk(folder) for name in files)


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    return struct.unpack('>II', head[16:24]) if head[:8] == b'\x89PNG\r\n\x1a\n' else None


def wm_class(desk, window):
    done = subprocess.run(['xprop', '-id', window, 'WM_CLASS'], capture_output=True, text=True,
                          env=desk.env)
    # WM_CLASS(STRING) = "instance", "class"
    return [part.strip().strip('"') for part in done.stdout.split('=', 1)[-1].split(',')]


def main(desk, checks):
    local = os.path.join(desk.home, '.local')
    share = desk.env['XDG_DATA_HOME']
    assert share == os.path.join(local, 'share')
    before = files_below(share)
    # A prefix whose path holds a control character, which a launcher entry cannot hold: the
    # install stops with the reason, and no entry is written beside it.
    odd = os.path.join(desk.root, 'odd\x01prefix')
    done = subprocess.run(['cmake', '--install', desk.args.build, '--prefix',
                           os.path.join(odd, 'opt')], capture_output=True, text=True)
    checks.check('an install path with a control character is refused with the reason',
                 done.returncode != 0 and 'control character U+0001' in done.stderr and
                 'build first' not in done.stderr,
                 done.stdout[-1000:] + done.stderr[-2000:])
    checks.check('and no launcher entry is written',
                 not os.path.exists(os.path.join(odd, 'share', 'applications')))
    done = subprocess.run(['cmake', '--install', desk.args.build, '--prefix',
                           os.path.join(local, 'opt')], capture_output=True, text=True)
    if not checks.check('cmake --install succeeds', done.returncode == 0, done.stdout + done.stderr):
        return
    bundle = os.path.join(local, 'opt', 'tovrane-os-desktop')
    program = os.path.join(bundle, 'tovrane-os-desktop')
    checks.check('the prefix holds the bundle and nothing else', files_below(
        os.path.join(local, 'opt')) == sorted(BUNDLE), files_below(os.path.join(local, 'opt')))
    checks.check('the programs are executable', all(
        os.access(os.path.join(local, 'opt', path), os.X_OK) for path in BUNDLE[:2] + BUNDLE[-1:]))
    added = sorted(set(files_below(share)) - set(before))
    checks.check('share/ beside it gets the launcher entry and the icons', added == sorted(DESKTOP),
                 added)
    checks.check('the icons are 32, 128 and 256 px', [
        png_size(os.path.join(share, f'icons/hicolor/{size}x{size}/apps/{APP_ID}.png'))
        for size in ICON_SIZES] == [(size, size) for size in ICON_SIZES])

    entry_file = os.path.join(share, 'applications', f'{APP_ID}.desktop')
    valid = subprocess.run(['desktop-file-validate', entry_file], capture_output=True, text=True)
    checks.check('desktop-file-validate finds nothing to say about the entry',
                 valid.returncode == 0 and not valid.stdout.strip(), valid.stdout + valid.stderr)
    entry = desk.lookup('entry', f'{APP_ID}.desktop') or {}
    checks.check('the launcher finds the entry in the user\'s data folder',
                 entry.get('file') == entry_file, entry)
    checks.check('named "Tovrane OS", with the configuration\'s description and the app\'s icon',
                 (entry.get('name'), entry.get('comment'), entry.get('icon')) ==
                 ('Tovrane OS', 'Tovrane OS for the desktop: the app in a window, the server '
                  'beside it', APP_ID), entry)
    checks.check('its Exec names the installed program by its absolute path',
                 entry.get('argv') == [program], entry)

    # Started from the launcher, with the temporary and runtime folders watched for leftovers.
    data = os.path.join(desk.root, 'data')
    desk.settings(data_dir=data, port=free_port())
    scratch = list(desk.scratch_folders().values())
    launched = desk.lookup('launch', f'{APP_ID}.desktop', os.path.join(desk.root, 'app.log'))
    checks.check('the launcher starts it', launched.get('pid') is not None, launched)
    announced = os.path.join(data, 'server.json')
    if not checks.check('the server announces itself', wait_until(
            lambda: 'url' in (read_json(announced) or {}), 60)):
        return
    server = read_json(announced)
    app_pid = launched['pid']
    checks.check('the running program is the installed one, the server\'s parent',
                 os.path.realpath(f'/proc/{app_pid}/exe') == program and
                 server['ppid'] == app_pid)
    checks.check('its server program is the one in its own bundle',
                 os.path.realpath(f'/proc/{server["pid"]}/exe') ==
                 os.path.join(bundle, 'tovrane-server', 'tovrane-server'))
    icon, item = desk.tray_icon_file()
    checks.check('its tray icon is the bundle\'s symbolic icon', icon == os.path.join(
        bundle, BUNDLE[3].split('/', 1)[1]), (icon, item))
    window = desk.wait_visible()
    checks.check('its window\'s class is the entry\'s StartupWMClass', window is not None and
                 wm_class(desk, window)[-1] == entry.get('wm_class') == APP_ID,
                 (window and wm_class(desk, window), entry.get('wm_class')))

    desk.call(data, server['url'], 'notify')
    hints = [n['hints'] for n in desk.notifications()]
    checks.check('its notifications name the launcher entry', [h.get('desktop-entry') for h in hints]
                 == [APP_ID] and os.path.exists(entry_file), hints)

    checks.check('"Quit Tovrane OS" can be clicked',
                 desk.sni_command('click', '--id', 'tray', 'Quit Tovrane OS').returncode == 0)
    checks.check('the program ends', wait_until(lambda: not alive(app_pid), 60))
    checks.check('leaving nothing in the temporary or runtime folders', leftovers(scratch) == [],
                 leftovers(scratch))


if __name__ == '__main__':
    run(main)
