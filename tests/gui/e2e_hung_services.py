#!/usr/bin/python3
"""A notification service that holds every Notify until it is told to answer. While it holds
the page's notification, the program answers an activation; the page's call is answered when
the service answers at last; SIGTERM while it holds one ends the program with 0."""
import os
import signal

from e2e_support import free_port, read_lines, run, wait_until


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    port = free_port()
    desk.settings(data_dir=data, port=port)
    app = desk.launch()
    url = f'http://127.0.0.1:{port}/'
    checks.check('the server\'s page is up',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)

    seen = len(desk.record(data))
    desk.act(url, 'notify')
    checks.check('the page\'s notification reaches the service, which holds it', wait_until(
        lambda: any(e.get('held') for e in read_lines(desk.notifications_file))))
    # Answered only once the main loop is free. Had it waited for the service, the call would
    # have run out of time by then, and the release below would come too late for it.
    checks.check('the program answers an activation while the service holds the notification',
                 desk.activate())
    desk.notify_service.send_signal(signal.SIGUSR1)
    answer = desk.wait_record(
        data, lambda e: e.get('event') == 'call' and e.get('action') == 'notify', seen)
    checks.check('the page\'s call is answered when the service answers', answer is not None and
                 answer.get('ok'), answer)

    # A notification held when the program is told to end holds up nothing either.
    desk.act(url, 'notify')
    checks.check('a second notification is held', wait_until(
        lambda: len([e for e in read_lines(desk.notifications_file) if e.get('held')]) == 2))
    app.send_signal(signal.SIGTERM)
    checks.check('SIGTERM while the service holds it ends the program with code 0',
                 desk.exit_code(app) == 0)


if __name__ == '__main__':
    run(main, notify_args=['--hold'])
