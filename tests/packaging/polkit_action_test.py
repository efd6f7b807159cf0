#!/usr/bin/python3
"""A system-wide install's polkit action as polkit itself reads it: the staged install's action
folder in place of the machine's, inside private mount and process namespaces, with a system
bus and polkitd of their own; `pkaction` then describes the action. Needs root; nothing of it
is left on the machine, since every mount and process ends with the namespaces."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import APP_ID, POLKIT_ACTIONS, install, main

POLKITD = '/usr/lib/polkit-1/polkitd'
DEADLINE = 300

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Runs as process 1 of the new namespaces: when it ends, the kernel ends the bus and polkitd.
# /run is a fresh tmpfs, so the machine's own bus (if any) is out of reach and nothing is made
# in the machine's /run.
INSIDE = r"""set -eu
mount --make-rprivate /
mount --bind "$1" /usr/share/polkit-1/actions
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/dbus
dbus-daemon --config-file="$2" --nofork 2>/dev/null &
tries=0
until [ -S /run/dbus/system_bus_socket ]; do
  tries=$((tries + 1)); [ $tries -lt 600 ] || { echo "the bus did not start" >&2; exit 1; }
  sleep 0.1
done
"$3" --no-debug >/dev/null 2>&1 &
tries=0
until timeout 30 pkaction >/dev/null 2>&1; do
  tries=$((tries + 1)); [ $tries -lt 600 ] || { echo "polkitd did not answer" >&2; exit 1; }
  sleep 0.1
done
timeout 30 pkaction --verbose --action-id "$4"
"""


def usable():
    """Why polkit cannot run here, or None."""
    if os.geteuid() != 0:
        return 'needs root'
    for tool in ('unshare', 'dbus-daemon', 'pkaction'):
        if shutil.which(tool) is None:
            return f'{tool} is not installed'
    if not os.access(POLKITD, os.X_OK):
        return 'polkitd is not installed'
    if not os.path.isdir('/usr/share/polkit-1/actions'):
        return "polkit's action folder is missing"
    # A container may forbid new namespaces even to root.
    probe = subprocess.run(['unshare', '--mount', '--pid', '--fork', 'true'],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return 'no mount and process namespaces here: ' + probe.stderr.strip()
    return None


class PolkitAction(unittest.TestCase):
    def test_polkit_describes_the_action_of_a_system_install(self):
        with tempfile.TemporaryDirectory() as work:
            stage = os.path.join(work, 'stage')
            done = install('/opt', destdir=stage, umask=0o022)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            config = os.path.join(work, 'bus.conf')
            with open(config, 'w', encoding='utf-8') as f:
                f.write(BUS_CONFIG)
            run = subprocess.run(
                ['unshare', '--mount', '--pid', '--fork', '--mount-proc', 'sh', '-c', INSIDE,
                 'inside', os.path.join(stage, POLKIT_ACTIONS), config, POLKITD,
                 f'{APP_ID}.update'],
                capture_output=True, text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL,
                env={k: v for k, v in os.environ.items() if k != 'DBUS_SYSTEM_BUS_ADDRESS'})
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            described = {}
            for line in run.stdout.splitlines()[1:]:
                key, _, value = line.strip().partition(':')
                if key == 'annotation':
                    name, _, value = value.partition('->')
                    key = name.strip()
                described[key] = value.strip()
            self.assertEqual(run.stdout.splitlines()[0], f'{APP_ID}.update:')
            self.assertEqual(described['description'], 'Update Tovrane OS')
            self.assertEqual(described['message'],
                             'Authentication is required to update Tovrane OS')
            for kind in ('any', 'inactive', 'active'):
                self.assertEqual(described[f'implicit {kind}'], 'auth_admin')
            self.assertEqual(described['org.freedesktop.policykit.exec.path'],
                             '/opt/tovrane-os-desktop/tovrane-updater')
            self.assertEqual(described['org.freedesktop.policykit.exec.argv1'], '--privileged')


if __name__ == '__main__':
    reason = usable()
    if reason:
        print(f'skipped: {reason}')
        sys.exit(77)
    main()
