#!/usr/bin/python3
"""The tray icon under X11 where no StatusNotifier host runs: no icon of the older XEmbed kind,
and no image loader for one, while no XEmbed tray runs either; an icon docked in such a tray
when one announces itself later, as a panel that starts after the program does; withdrawn when
a StatusNotifier host appears and shows the item instead."""
import os
import signal
import subprocess
import threading

from e2e_support import DEADLINE, TOOLS, free_port, run, wait_until


def mapped_objects(pid):
    with open(f'/proc/{pid}/maps') as f:
        return {line.split()[-1] for line in f if '.so' in line}


class Tray:
    """The XEmbed tray tool, and the icons docked in it that still exist."""

    def __init__(self, desk):
        tool = os.path.join(os.path.dirname(desk.app_path), 'tests', 'gui', 'xembed_tray')
        self.process = desk.processes.start([tool], env=desk.env, stdout=subprocess.PIPE,
                                            text=True)
        self.lock = threading.Lock()
        self.ready = False
        self.docked = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            word, *rest = line.split() or ['']
            with self.lock:
                if word == 'ready':
                    self.ready = True
                elif word == 'dock':
                    self.docked.add(rest[0])
                elif word == 'gone':
                    self.docked.discard(rest[0])

    def state(self):
        with self.lock:
            return self.ready, set(self.docked)


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    desk.settings(data_dir=data, port=free_port())
    app = desk.launch()
    checks.check('the server\'s page is up',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)
    # Where an icon is made, the indicator makes it within a second or two of its start.
    drawn = wait_until(lambda: any('librsvg' in name for name in mapped_objects(app.pid)), 10)
    checks.check('with no tray at all, no icon is drawn: the SVG loader stays out', not drawn)

    tray = Tray(desk)
    checks.check('an XEmbed tray starts', wait_until(lambda: tray.state()[0], DEADLINE))
    checks.check('the program asks the tray that appeared to dock its icon',
                 wait_until(lambda: len(tray.state()[1]) == 1, DEADLINE), tray.state())

    desk.processes.start([os.path.join(TOOLS, 'sni_host.py'), 'serve'], env=desk.env,
                         stdout=subprocess.DEVNULL)
    checks.check('a StatusNotifier host starts and shows the item',
                 desk.sni_command('ready').returncode == 0 and
                 wait_until(lambda: desk.tray_item().get('title') == 'Tovrane OS', DEADLINE))
    withdrawn = wait_until(lambda: not tray.state()[1], DEADLINE)
    # The program answers the host after it has done what the host's arrival set off.
    desk.tray_item()
    checks.check('the docked icon is withdrawn, and none docks again',
                 withdrawn and not tray.state()[1], tray.state())

    app.send_signal(signal.SIGTERM)
    checks.check('SIGTERM ends the program with 0', desk.exit_code(app) == 0)


if __name__ == '__main__':
    run(main, tray_host=False)
