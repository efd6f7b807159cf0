#!/usr/bin/python3
"""`install-app.sh --remove` and `--remove --purge` in a home of their own, reached through a
link and named with the characters a desktop entry quotes: what the app installed and wrote is
gone, and what is not the app's stays."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from support import APP_ID, PATHS, desktop_files, files_below, install, main

SCRIPT_NAME = 'scripts/install-app.sh'


def write(path, text=''):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


class Home:
    """A user's folders: HOME is a link to the real folder, as the app sees it through its own
    canonical path; the XDG folders lie outside it."""

    def __init__(self, root):
        self.root = root
        self.real = os.path.join(root, 'real home $x%y`b"q')
        os.makedirs(self.real)
        self.home = os.path.join(root, 'home')
        os.symlink(self.real, self.home)
        self.config, self.data, self.state, self.cache, self.runtime, self.tmp = (
            os.path.join(root, name) for name in ('config', 'data', 'state', 'cache', 'run',
                                                  'tmp'))
        os.makedirs(self.tmp)
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.config,
                        XDG_DATA_HOME=self.data, XDG_STATE_HOME=self.state,
                        XDG_CACHE_HOME=self.cache, XDG_RUNTIME_DIR=self.runtime, TMPDIR=self.tmp)
        self.prefix = os.path.join(self.home, '.local', 'opt')
        self.program = os.path.join(self.prefix, 'tovrane-os-desktop', 'tovrane-os-desktop')
        self.autostart = os.path.join(self.config, 'autostart', f'{APP_ID}.desktop')

    def install(self):
        done = install(self.prefix, env=self.env)
        assert done.returncode == 0, done.stdout + done.stderr

    def script(self, *args):
        return subprocess.run(['bash', os.path.join(PATHS.source, SCRIPT_NAME), *args],
                              capture_output=True, text=True, env=self.env, timeout=120)

    def autostart_entry(self, program):
        """The entry the app writes for `program`; its Exec quoted by the app's own code."""
        entry = subprocess.run([os.path.join(PATHS.build, 'tools', 'launcher_entry'), 'entry',
                                program], capture_output=True, text=True, check=True).stdout
        exec_line = next(line for line in entry.splitlines() if line.startswith('Exec='))
        return (f'[Desktop Entry]\nType=Application\nName=Tovrane OS\n{exec_line}\n'
                'X-GNOME-Autostart-enabled=true\n')

    def files(self):
        return files_below(self.root)


class Remove(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.user = Home(self.work.name)

    def tearDown(self):
        self.work.cleanup()

    def plant(self):
        """What a run of the app leaves, and files of others beside them."""
        u = self.user
        chosen = os.path.join(u.root, 'Team data')
        app_files = {
            'settings': os.path.join(u.config, APP_ID, 'settings.json'),
            'default data': os.path.join(u.data, APP_ID, 'data', 'server.json'),
            'log': os.path.join(u.state, APP_ID, 'server.log'),
            'download staging': os.path.join(u.cache, APP_ID, 'downloads', 'download-Ab1', 'x'),
            'engine data': os.path.join(u.data, 'tovrane-os-desktop', 'storage', 'x'),
            'engine cache': os.path.join(u.cache, 'tovrane-os-desktop', 'WebKitCache', 'x'),
            'tray image': os.path.join(u.runtime, f'{APP_ID}-tray-Xy12Zw', 'tray.png'),
            'update in the cache': os.path.join(u.cache, '.tovrane-update-Cd34', 'x'),
            'update in the temporary folder': os.path.join(u.tmp, '.tovrane-update-Ef56', 'x'),
        }
        for path in app_files.values():
            write(path)
        write(app_files['settings'], '{"data_dir": "%s", "port": null}' % chosen)
        others = [os.path.join(chosen, 'db'),
                  os.path.join(u.home, '.local', 'share', 'applications', 'other.desktop'),
                  os.path.join(u.home, '.local', 'share', 'icons', 'hicolor', '32x32', 'apps',
                               'other.png'),
                  os.path.join(u.prefix, 'other-app', 'program'),
                  os.path.join(u.config, 'autostart', 'other.desktop'),
                  os.path.join(u.data, 'other', 'x'),
                  os.path.join(u.cache, 'other', 'x'),
                  os.path.join(u.runtime, 'dconf', 'user')]
        for path in others:
            write(path)
        return app_files, chosen, others

    def test_remove_takes_the_install_and_keeps_the_data_then_purge_takes_the_apps_folders(self):
        u = self.user
        u.install()
        app_files, chosen, others = self.plant()
        update_beside = os.path.join(u.prefix, '.tovrane-update-Ab12', 'tovrane-os-desktop', 'x')
        write(update_beside)
        write(u.autostart, u.autostart_entry(os.path.realpath(u.program)))

        done = u.script('--remove')
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        installed = [os.path.join(u.home, '.local', path) for path in
                     desktop_files('share')] + [u.program, update_beside, u.autostart]
        for path in installed:
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(os.path.lexists(os.path.dirname(u.program)))
        for path in list(app_files.values()) + others:
            self.assertTrue(os.path.exists(path), path)

        again = u.script('--remove')
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertNotIn('removed', again.stdout)

        purged = u.script('--remove', '--purge')
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        for name, path in app_files.items():
            self.assertFalse(os.path.lexists(path), name)
        for folder in (os.path.join(u.config, APP_ID), os.path.join(u.data, APP_ID),
                       os.path.join(u.state, APP_ID), os.path.join(u.cache, APP_ID)):
            self.assertFalse(os.path.lexists(folder), folder)
        for path in others:
            self.assertTrue(os.path.exists(path), path)
        self.assertIn(f'kept: {chosen}', purged.stdout)

    def test_only_the_apps_own_autostart_entry_goes(self):
        u = self.user
        own = u.autostart_entry(os.path.realpath(u.program))
        cases = [
            ('names the program by its canonical path', own, True),
            ('names it through the link of the home', u.autostart_entry(u.program), True),
            ('turned off by the desktop', own.replace('enabled=true', 'enabled=false'), True),
            ('names another copy', u.autostart_entry('/opt/tovrane-os-desktop/tovrane-os-desktop'),
             False),
            ('names the program unquoted, as the app never writes it',
             own.replace('"', ''), False),
            ('names it in another group', own.replace('[Desktop Entry]', '[Other]'), False),
            ('a link to the app\'s own entry', None, False),
        ]
        for name, text, removed in cases:
            with self.subTest(name):
                if text is None:
                    target = os.path.join(u.root, 'entry.desktop')
                    write(target, own)
                    os.makedirs(os.path.dirname(u.autostart), exist_ok=True)
                    os.symlink(target, u.autostart)
                else:
                    write(u.autostart, text)
                done = u.script('--remove')
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(not os.path.lexists(u.autostart), removed)
                if os.path.lexists(u.autostart):
                    os.unlink(u.autostart)

    def test_a_running_app_is_not_removed(self):
        u = self.user
        u.install()
        app_files, _, _ = self.plant()
        # A program that stays running, in the program's place.
        shutil.copyfile(shutil.which('sleep'), u.program)
        before = u.files()
        app = subprocess.Popen([u.program, '600'])
        try:
            for args in (['--remove'], ['--remove', '--purge']):
                done = u.script(*args)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn('quit it first', done.stderr)
                self.assertEqual(u.files(), before)
        finally:
            app.send_signal(signal.SIGKILL)
            app.wait()

    def test_unknown_arguments_change_nothing(self):
        u = self.user
        u.install()
        before = u.files()
        for args in (['--purge'], ['--remove', '--purge', 'x'], ['remove']):
            done = u.script(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(u.files(), before, args)


if __name__ == '__main__':
    main()
