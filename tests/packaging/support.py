"""What the install tests share: the build and source trees they were given, installs from that
build with cmake, and listings of what landed where."""

import argparse
import os
import subprocess
import sys
import unittest

APP_ID = 'os.tovrane.app'
BUNDLE = 'tovrane-os-desktop'
POLKIT_ACTIONS = 'usr/share/polkit-1/actions'
ICON_SIZES = (32, 128, 256)

PATHS = argparse.Namespace()


def main():
    """unittest's main, given --build and --source first."""
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--source', required=True)
    _, rest = parser.parse_known_args(namespace=PATHS)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def files_below(folder):
    """Every file and link below `folder`, folders left out, as sorted relative paths."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder)
                  for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))])


def bundle_files(prefix):
    """The files of the bundle under `prefix` (relative, no leading "/")."""
    theme = os.path.join(PATHS.source, 'icons', 'hicolor')
    bundle = os.path.join(prefix.lstrip('/'), BUNDLE)
    return [os.path.join(bundle, name) for name in
            (BUNDLE, 'tovrane-updater', 'tovrane-server/tovrane-server')] + [
        os.path.join(bundle, 'icons', 'hicolor', name) for name in files_below(theme)]


def desktop_files(share):
    """The launcher entry and icons under a share/ folder (relative, no leading "/")."""
    share = share.lstrip('/')
    return [f'{share}/applications/{APP_ID}.desktop'] + [
        f'{share}/icons/hicolor/{size}x{size}/apps/{APP_ID}.png' for size in ICON_SIZES]


def install(prefix, destdir=None, umask=None, env=None):
    """`cmake --install` of the build tree; the completed process."""
    env = dict(os.environ if env is None else env)
    env.pop('DESTDIR', None)
    if destdir is not None:
        env['DESTDIR'] = destdir
    return subprocess.run(['cmake', '--install', PATHS.build, '--prefix', prefix],
                          capture_output=True, text=True, env=env,
                          preexec_fn=None if umask is None else lambda: os.umask(umask))
