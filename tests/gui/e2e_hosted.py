#!/usr/bin/python3
"""A hosted address on this machine: the start page reaches it and the window goes there; once it
no longer answers, the start page says so, and so it does for one that takes the connection and
never answers."""
import os
import socket

from e2e_support import run


def main(desk, checks):
    hosted = os.path.join(desk.root, 'hosted')
    server, announced = desk.start_stand_in(hosted)
    port = announced.rstrip('/').rsplit(':', 1)[1]
    # Plain http is allowed for the local machine, under a name as well as an address.
    address = f'http://localhost:{port}'
    desk.settings(server_url=address)
    app = desk.launch()

    reach = desk.wait_record(hosted, lambda e: e.get('event') == 'healthz')
    checks.check('the start page makes the reachability request', reach is not None)
    load = desk.wait_record(hosted, lambda e: e.get('event') == 'load')
    checks.check('then the window shows that server, with the desktop API',
                 load is not None and load['href'] == address + '/' and load['api'] == 'object',
                 load)
    checks.check('the window is visible', desk.wait_visible() is not None)
    answer = desk.call(hosted, address, 'notify')
    checks.check('the hosted server\'s page may notify', answer and answer['ok'], answer)
    checks.check('no local server was started', not os.path.exists(
        os.path.join(desk.env['XDG_DATA_HOME'], 'os.tovrane.app', 'data')))
    desk.processes.stop(app)

    desk.processes.stop(server)
    app = desk.launch()
    window = desk.wait_visible()
    text = f'No answer from {address}. Check this computer is online and the address is right.'
    checks.check('an address that no longer answers gets the failure card',
                 desk.wait_text(text), desk.page_text())
    checks.check('the card offers to try again', desk.wait_text('Try again'), desk.page_text())
    desk.screenshot('e2e-hosted-no-answer.png', window)
    desk.processes.stop(app)

    # The kernel completes the connection and takes the request; nobody ever answers.
    with socket.create_server(('127.0.0.1', 0)) as silent:
        address = f'http://127.0.0.1:{silent.getsockname()[1]}'
        desk.settings(server_url=address)
        app = desk.launch()
        desk.wait_visible()
        text = f'No answer from {address}. Check this computer is online and the address is right.'
        checks.check('a hosted server that never answers gets the failure card at the deadline',
                     desk.wait_text(text), desk.page_text())
        desk.processes.stop(app)


if __name__ == '__main__':
    run(main)
