#!/usr/bin/python3
"""The main window comes forward under a real window manager with focus-stealing prevention
(metacity): from hidden, from minimised and from behind another window, for a second launch and
the tray's "Open Tovrane OS", "Today" and "Needs attention". Before each, the user has worked in
the main window and then in another program, so a present that carries no user time, or a stale
one, is refused."""
import os
import subprocess

from e2e_support import DEADLINE, free_port, run, server_time, wait_until

# Long enough for a loaded machine; a refused present never comes right, however long.
FORWARD_DEADLINE = 30


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    desk.settings(data_dir=data, port=free_port())
    desk.launch()
    checks.check('the server\'s page is up',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)
    main_window = desk.wait_visible()
    other = desk.processes.start(['xmessage', '-title', 'Other', '-geometry', '500x700-0+0',
                                  'Another program'], env=desk.env)
    other_window = desk.wait_visible('^Other$')
    desk.must(main_window and other_window and other.poll() is None, 'the windows did not show')

    launches = [0]

    def second_launch():
        # A launcher hands the new process the startup id of the user's click, with its time.
        launches[0] += 1
        env = dict(desk.env, DESKTOP_STARTUP_ID=f'e2e-launch-{launches[0]}_TIME{server_time()}')
        return desk.launch(wait=True, env=env) == 0

    def tray(label):
        return lambda: desk.sni_command('click', '--id', 'tray', label, '--time',
                                        str(server_time())).returncode == 0

    def hide():
        desk.close_window(main_window)
        return desk.wait_hidden()

    def minimise():
        subprocess.run(['xdotool', 'windowminimize', '--sync', main_window], env=desk.env,
                       capture_output=True, timeout=DEADLINE)
        return wait_until(lambda: not desk.viewable(main_window), DEADLINE)

    starts = [('hidden', hide), ('minimised', minimise), ('behind another window', lambda: True)]
    actions = [('a second launch', second_launch), ('"Open Tovrane OS"', tray('Open Tovrane OS')),
               ('"Today"', tray('Today')), ('"Needs attention"', tray('Needs attention'))]
    for action_name, act in actions:
        for start_name, put in starts:
            # The user works in the window, then in the other program, which comes on top.
            desk.click(main_window, 1300, 860)
            desk.must(put(), f'the window could not be made {start_name}')
            desk.click(other_window, 450, 100)
            desk.must(wait_until(lambda: desk.active_window() == int(other_window), DEADLINE),
                      'the other program did not take the focus')
            acted = act()
            forward = wait_until(lambda: all(desk.forward(main_window).values()),
                                 FORWARD_DEADLINE)
            checks.check(f'{action_name} brings the window forward from {start_name}',
                         acted and forward, desk.forward(main_window))


if __name__ == '__main__':
    run(main, window_manager=True)
