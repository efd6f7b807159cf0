#!/usr/bin/python3
"""The first run and a second launch in a Wayland session with no X display: under weston's
headless backend with a tray host and without one, and under GNOME's compositor (mutter) with
no tray host, as on stock GNOME. The program prints no GTK criticals of its own, and presents
its window with the activation token that a second launch hands over."""
import os
import re
import signal

from e2e_support import APP_ID, glib_complaints, read_json, run

# A compositor without a seat (weston's headless backend) makes GDK complain about the keyboard:
# the test bed's noise, not the program's.
NO_SEAT = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed"


def main(desk, checks):
    where = f'{desk.compositor}, {"with" if desk.tray_host else "without"} a tray host'
    # The client side of the protocol on standard error, to see what the window is presented with.
    app = desk.launch(env=dict(desk.env, WAYLAND_DEBUG='client'))
    suggested = os.path.join(desk.env['XDG_DATA_HOME'], APP_ID, 'data')
    checks.check(f'{where}: the start page asks where Tovrane OS runs',
                 desk.wait_text('New folder: ' + suggested), desk.page_text())
    checks.check(f'{where}: "Start a new folder" can be pressed',
                 desk.press_button('Start a new folder'))
    load = desk.wait_record(suggested, lambda e: e.get('event') == 'load')
    checks.check(f'{where}: the server starts and the window shows its page',
                 load is not None and load.get('api') == 'object', load)
    server = (read_json(os.path.join(suggested, 'server.json')) or {}).get('pid')

    # A launcher on Wayland hands the new process an activation token.
    token = f'e2e-token-{desk.compositor}-{os.getpid()}'
    second = desk.launch(wait=True, env=dict(desk.env, XDG_ACTIVATION_TOKEN=token))
    checks.check(f'{where}: a second launch exits 0', second == 0)
    checks.check(f'{where}: and starts no server',
                 (read_json(os.path.join(suggested, 'server.json')) or {}).get('pid') == server
                 and app.poll() is None)
    if desk.compositor == 'mutter':  # weston 10 offers no xdg-activation
        presented = re.compile(r'xdg_activation_v1@\d+\.activate\("' + re.escape(token) + '"')
        checks.check(f'{where}: the window is presented with the second launch\'s token',
                     desk.wait_for_stderr(app, presented), token)

    app.send_signal(signal.SIGTERM)
    checks.check(f'{where}: SIGTERM ends the program with code 0', desk.exit_code(app) == 0)
    found = glib_complaints(app.stderr_path, ('CRITICAL',), (NO_SEAT,))
    checks.check(f'{where}: no GTK critical on standard error', not found, found)


if __name__ == '__main__':
    run(main, {'compositor': 'weston', 'tray_host': True},
        {'compositor': 'weston', 'tray_host': False},
        {'compositor': 'mutter', 'tray_host': False})
