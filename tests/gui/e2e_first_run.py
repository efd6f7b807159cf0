#!/usr/bin/python3
"""First run with no data folder: the start page asks where Tovrane OS runs; starting a new folder,
or choosing one that holds data already in the folder picker, saves it, starts the server and the
window shows the server's page."""
import json
import os
import signal
import subprocess

from e2e_support import read_json, run, wait_until

PICKER_TITLE = 'Choose the Tovrane OS data folder'
PICKER = f'^{PICKER_TITLE}$'


def main(desk, checks):
    env = {k: v for k, v in desk.env.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    done = subprocess.run([desk.app_path], env=env, capture_output=True, text=True, timeout=60)
    checks.check('without a display the program aborts, saying it could not start',
                 done.returncode == -signal.SIGABRT and
                 'couldn\'t start Tovrane OS: cannot open display' in done.stderr, done)

    app = desk.launch()
    window = desk.wait_visible()
    checks.check('the window shows itself once the start page has loaded', window is not None)
    suggested = os.path.join(desk.env['XDG_DATA_HOME'], 'os.tovrane.app', 'data')
    checks.check('the start page shows the needs_data view',
                 desk.wait_text('Or keep the data on this computer') and
                 desk.wait_text('New folder: ' + suggested), desk.page_text())
    shot = desk.screenshot('e2e-first-run-needs-data.png', window)
    checks.check('a screenshot of the view is kept', os.path.getsize(shot) > 0, shot)
    checks.check('no server runs before a folder is chosen', not os.path.exists(suggested))

    checks.check('"Start a new folder" can be pressed', desk.press_button('Start a new folder'))
    load = desk.wait_record(suggested, lambda e: e.get('event') == 'load')
    checks.check('the server starts on the default folder and the window shows its page',
                 load is not None and load.get('api') == 'object', load)
    saved = read_json(os.path.join(desk.config, 'settings.json'))
    checks.check('the folder is saved in the settings', saved == {'data_dir': suggested, 'port': None},
                 json.dumps(saved))
    desk.processes.stop(app)

    # A user with data already: "Choose a folder…" and the folder picker.
    existing = os.path.join(desk.root, 'existing data')
    os.makedirs(existing)
    desk.settings()
    app = desk.launch()
    checks.check('with no folder set, the start page asks again',
                 desk.wait_text('Or keep the data on this computer'), desk.page_text())
    checks.check('"Choose a folder…" can be pressed', desk.press_button('Choose a folder…'))
    picker = desk.wait_visible(PICKER)
    checks.check('the folder picker opens', picker is not None)
    window = desk.wait_visible()
    checks.check('in front of the main window, as its dialog',
                 picker is not None and window is not None and
                 desk.transient_for(picker) == int(window), (picker, window))
    shown = []
    checks.check('on the home folder', wait_until(
        lambda: shown.append(desk.picker_folder(PICKER_TITLE)) or shown[-1] == desk.home),
        (shown[-1:], desk.home))
    desk.choose_folder(picker, existing)
    checks.check('a folder typed into the picker is accepted', desk.wait_hidden(PICKER))
    load = desk.wait_record(existing, lambda e: e.get('event') == 'load')
    announced = read_json(os.path.join(existing, 'server.json')) or {}
    checks.check('the server starts on the chosen folder and the window shows its page',
                 load is not None and load.get('href') == announced.get('url') and
                 load.get('api') == 'object', (load, announced))
    saved = read_json(os.path.join(desk.config, 'settings.json'))
    checks.check('the chosen folder is saved in the settings',
                 saved == {'data_dir': existing, 'port': None}, json.dumps(saved))
    desk.processes.stop(app)


if __name__ == '__main__':
    run(main)
