#!/usr/bin/python3
"""A packager's staged install, `DESTDIR=<stage> cmake --install <build> --prefix <prefix>`, as
root with umask 0000: every file lands under the stage exactly once, at the path it runs from,
and nothing outside it; the launcher entry and the polkit action name the path the bundle runs
from, not the stage."""

import os
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from support import (APP_ID, POLKIT_ACTIONS, bundle_files, desktop_files, files_below, install,
                     main)

ACTION = f'{POLKIT_ACTIONS}/{APP_ID}.update.policy'

# prefix, the share/ folder of the launcher entry and icons, whether polkit's action is installed
CASES = [
    ('/opt', '/usr/local/share', True),
    ('/usr/lib', '/usr/share', True),
    ('/usr/local/a&b <c>"d', '/usr/local/share', True),
    ('/srv/apps', '/srv/share', False),
]


def state_of(path):
    """What a file of the machine looks like, to see that an install left it alone."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)


class StagedInstall(unittest.TestCase):
    def test_every_file_lands_once_under_the_stage(self):
        for prefix, share, with_action in CASES:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as stage:
                expected = bundle_files(prefix) + desktop_files(share) + (
                    [ACTION] if with_action else [])
                # The places outside the stage where a file of this install could land.
                outside = {'/' + path: state_of('/' + path) for path in expected}
                done = install(prefix, destdir=stage, umask=0)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(files_below(stage), sorted(expected))
                self.assertEqual({path: state_of(path) for path in outside}, outside)

                entry = open(os.path.join(stage, desktop_files(share)[0]), encoding='utf-8').read()
                self.assertNotIn(stage, entry)
                if prefix == '/opt':
                    self.assertIn('\nExec="/opt/tovrane-os-desktop/tovrane-os-desktop"\n', entry)
                if with_action:
                    self.check_action(os.path.join(stage, ACTION), prefix)
                self.check_modes(stage, share, with_action)

    def check_action(self, path, prefix):
        root = ElementTree.parse(path).getroot()
        actions = root.findall('action')
        self.assertEqual([a.get('id') for a in actions], [f'{APP_ID}.update'])
        action = actions[0]
        self.assertEqual(action.findtext('message'),
                         'Authentication is required to update Tovrane OS')
        self.assertEqual({d.tag: d.text for d in action.find('defaults')},
                         {'allow_any': 'auth_admin', 'allow_inactive': 'auth_admin',
                          'allow_active': 'auth_admin'})
        self.assertEqual({a.get('key'): a.text for a in action.findall('annotate')}, {
            'org.freedesktop.policykit.exec.path': f'{prefix}/tovrane-os-desktop/tovrane-updater',
            'org.freedesktop.policykit.exec.argv1': '--privileged'})

    def check_modes(self, stage, share, with_action):
        """The desktop files and the action are readable by all and changed by root alone, whatever
        the installing umask: the folders the install made for them 0755, the files 0644."""
        files = desktop_files(share) + ([ACTION] if with_action else [])
        tops = {share.lstrip('/'), POLKIT_ACTIONS.rsplit('/', 2)[0]}
        for path in files:
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(stage, path)).st_mode), 0o644, path)
            folder = os.path.dirname(path)
            while folder not in tops and folder:
                self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(stage, folder)).st_mode),
                                 0o755, folder)
                folder = os.path.dirname(folder)


if __name__ == '__main__':
    main()
