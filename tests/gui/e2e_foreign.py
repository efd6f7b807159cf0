#!/usr/bin/python3
"""An older server answers on the preferred port: the start page says so, and "Use that one"
attaches to the server at that address, whether it answers as claimed by the time of the press or
still unclaimed: the window shows its page, the page may use the desktop, and the status is
Ready."""
import os

from e2e_support import free_port, run


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    port = free_port()
    url = f'http://127.0.0.1:{port}/'
    desk.settings(data_dir=data, port=port)
    for answer in ('claimed', 'unclaimed'):
        served = os.path.join(desk.root, answer)
        older, _ = desk.start_stand_in(os.path.join(desk.root, f'older-{answer}'), port,
                                       ['--unclaimed'])
        app = desk.launch()
        checks.check(f'{answer}: the start page shows the older server',
                     desk.wait_text('An older Tovrane OS is running') and
                     desk.wait_text(f'An older version answers at {url}'), desk.page_text())
        if answer == 'claimed':
            # By the time of the press, a server that says it is claimed answers there.
            desk.processes.stop(older)
            server, _ = desk.start_stand_in(served, port)
        else:
            server, served = older, os.path.join(desk.root, f'older-{answer}')

        checks.check(f'{answer}: "Use that one" can be pressed', desk.press_button('Use that one'))
        load = desk.wait_record(served, lambda e: e.get('event') == 'load')
        checks.check(f'{answer}: the window shows that server\'s page, with the desktop API',
                     load is not None and load['href'] == url and load['api'] == 'object', load)
        called = desk.call(served, url, 'notify')
        checks.check(f'{answer}: its page was given its permission: it may notify',
                     called and called['ok'], called)
        desk.act(url, 'back')
        checks.check(f'{answer}: back on the start page, the status is Ready',
                     desk.wait_text('Opening'), desk.page_text())
        checks.check(f'{answer}: the app started no server of its own', not os.path.exists(data))
        desk.processes.stop(app)
        desk.processes.stop(server)


if __name__ == '__main__':
    run(main)
