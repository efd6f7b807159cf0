#!/usr/bin/python3
"""The README's run command around the app, with stand-ins for the build tools and the app in a
copy of the scripts: the Debian step never asks the npm registry unless for a test run, and
the run's folder goes when the app ends, unless the user keeps it."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import PATHS, main

DEADLINE = 120


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write('#!/bin/sh\n' + text)
    os.chmod(path, 0o755)


def wait_for(condition):
    until = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


class Commands(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        root = self.work.name
        self.tree = os.path.join(root, 'tree')
        for path in ('scripts/deps.sh', 'scripts/run-app.sh', 'tests/privileged/setup.sh',
                     'tests/startpage/package.json', 'tests/startpage/package-lock.json'):
            os.makedirs(os.path.dirname(os.path.join(self.tree, path)), exist_ok=True)
            shutil.copy(os.path.join(PATHS.source, path), os.path.join(self.tree, path))
        self.calls = os.path.join(root, 'calls')
        bin_folder = os.path.join(root, 'bin')
        # The registry is out of reach, and nothing is installed or built for real.
        for tool, status in (('npm', 1), ('apt-get', 0), ('cmake', 0)):
            write_program(os.path.join(bin_folder, tool),
                          f'echo "{tool} $*" >> "{self.calls}"\nexit {status}\n')
        write_program(os.path.join(bin_folder, 'sudo'), 'exec "$@"\n')
        self.build = os.path.join(root, 'build')
        self.tmp = os.path.join(root, 'tmp')
        os.makedirs(self.tmp)
        env = {k: v for k, v in os.environ.items()
               if k not in ('TOVRANE_TEST_SETUP', 'TOVRANE_KEEP_RUN', 'CI', 'WAYLAND_DISPLAY')}
        self.env = dict(env, PATH=bin_folder + ':' + os.environ['PATH'], BUILD_DIR=self.build,
                        TMPDIR=self.tmp, DISPLAY=':99')

    def tearDown(self):
        self.work.cleanup()

    def called(self, tool):
        try:
            with open(self.calls, encoding='utf-8') as f:
                return [line.split(' ', 1)[1].strip() for line in f if line.startswith(tool + ' ')]
        except FileNotFoundError:
            return []

    def script(self, name, env=None, **popen):
        return subprocess.Popen(['bash', os.path.join(self.tree, 'scripts', name)],
                                env=env or self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **popen)

    def test_the_debian_step_needs_the_npm_registry_only_for_a_test_run(self):
        done = subprocess.run(['bash', os.path.join(self.tree, 'scripts', 'deps.sh')],
                              env=self.env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.called('npm'), [])
        for_tests = subprocess.run(
            ['bash', os.path.join(self.tree, 'scripts', 'deps.sh')],
            env=dict(self.env, TOVRANE_TEST_SETUP='1'), capture_output=True, text=True,
            timeout=DEADLINE)
        self.assertNotEqual(for_tests.returncode, 0, 'an unreachable registry fails a test run')
        self.assertEqual(self.called('npm'), ['ci --no-audit --no-fund'])

    def app(self, text):
        write_program(os.path.join(self.build, 'tovrane-os-desktop'), text)

    def runs(self):
        return [name for name in os.listdir(self.tmp) if name.startswith('tovrane-run.')]

    def test_the_run_folder_goes_when_the_app_ends_unless_kept(self):
        # The app writes into its data folder and ends with a status of its own.
        self.app('mkdir -p "$TOVRANE_DATA" && echo x > "$TOVRANE_DATA/server.json"\nexit 3\n')
        for keep, left in ((None, 0), ('1', 1)):
            with self.subTest(keep=keep):
                env = dict(self.env, **({'TOVRANE_KEEP_RUN': keep} if keep else {}))
                run = self.script('run-app.sh', env=env)
                out, err = run.communicate(timeout=DEADLINE)
                self.assertEqual(run.returncode, 3, err)
                self.assertEqual(len(self.runs()), left, err)
                self.assertEqual(self.called('npm'), [])
        kept = os.path.join(self.tmp, self.runs()[0])
        self.assertTrue(os.path.isfile(os.path.join(kept, 'data', 'server.json')))
        self.assertIn(f'kept: {kept}', err)

    def test_a_run_ended_by_a_signal_stops_the_app_and_removes_its_folder(self):
        ended = os.path.join(self.work.name, 'ended')
        started = os.path.join(self.work.name, 'started')
        # Quits on SIGTERM as the app does, noting that it was asked to.
        self.app(f'trap \'echo term > "{ended}"; exit 0\' TERM\nmkdir -p "$TOVRANE_DATA"\n'
                 f'echo "$TOVRANE_DATA" > "{started}"\n'
                 'while :; do sleep 0.1; done\n')
        run = self.script('run-app.sh', start_new_session=True)
        self.assertTrue(wait_for(lambda: os.path.exists(started)))
        run.send_signal(signal.SIGTERM)
        _, err = run.communicate(timeout=DEADLINE)
        self.assertEqual(run.returncode, 143, err)
        self.assertTrue(os.path.exists(ended), 'the app was asked to quit')
        self.assertEqual(self.runs(), [])


if __name__ == '__main__':
    main()
