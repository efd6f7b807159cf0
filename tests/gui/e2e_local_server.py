#!/usr/bin/python3
"""A data folder set: the server is spawned exactly as agreed, the window shows its page, and the
page's desktop features reach the desktop; closing hides, a second launch shows, SIGTERM ends
everything."""
import os
import signal
import time
import urllib.parse

from e2e_support import alive, environment, free_port, proc_list, read_json, run, wait_until


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    port = free_port()
    desk.settings(data_dir=data, port=port)
    app = desk.launch()

    announced = os.path.join(data, 'server.json')
    checks.check('the server announces itself',
                 wait_until(lambda: 'url' in (read_json(announced) or {})))
    server = read_json(announced)['pid']
    checks.check('the server is spawned with the exact command line',
                 proc_list(server, 'cmdline') == [
                     desk.server_path, '--data', data, 'serve', '--no-browser', '--port',
                     str(port), '--parent-pid', str(app.pid)], proc_list(server, 'cmdline'))
    expected = dict(environment(app.pid), PYTHONUNBUFFERED='1')
    checks.check('the server gets the program\'s environment plus PYTHONUNBUFFERED=1',
                 environment(server) == expected,
                 set(environment(server).items()) ^ set(expected.items()))
    checks.check('the server reads /dev/null and writes both streams to its log',
                 os.readlink(f'/proc/{server}/fd/0') == '/dev/null' and
                 os.readlink(f'/proc/{server}/fd/1') == desk.log ==
                 os.readlink(f'/proc/{server}/fd/2'))

    url = f'http://127.0.0.1:{port}/'
    load = desk.wait_record(data, lambda e: e.get('event') == 'load')
    checks.check('the window shows the server\'s page, with the desktop API',
                 load is not None and load['href'] == url and load['api'] == 'object' and
                 load['print_replaced'], load)
    window = desk.wait_visible()
    checks.check('the window is visible', window is not None)
    windows_before = len(desk.windows('.', visible=False))

    answer = desk.call(data, url, 'notify')
    checks.check('tovraneDesktop.notify resolves', answer and answer['ok'], answer)
    checks.check('the notification reaches the notification service', any(
        n['summary'] == 'Stand-in server' and n['body'] == 'A notification from the server page'
        for n in desk.notifications()), desk.notifications())

    answer = desk.call(data, url, 'status')
    checks.check('a server page calling status is refused',
                 answer and not answer['ok'] and
                 answer['error'] == 'Command status not allowed by ACL', answer)

    frame = desk.wait_record(data, lambda e: e.get('event') == 'frame')
    checks.check('a frame of another origin has no bridge, no API and its call is refused',
                 frame and frame['bridge'] == 'undefined' and frame['api'] == 'undefined' and
                 frame['ipc'] == 'refused', frame)
    desk.act(url, 'frame')
    checks.check('the frame from another origin is kept out of the window and opened outside',
                 wait_until(lambda: any(u.endswith('/frame') for u in desk.opened())) and
                 urllib.parse.urlsplit(next(u for u in desk.opened() if u.endswith('/frame')))
                 .hostname == 'localhost', desk.opened())
    checks.check('and its page never ran in the window', not any(
        e.get('event') == 'frame' and e.get('origin', '').startswith('http')
        for e in desk.record(data)), desk.record(data))

    desk.act(url, 'outside')
    checks.check('an outside link opens in the default application',
                 wait_until(lambda: 'https://example.org/' in desk.opened()), desk.opened())
    # A page may open a window only on a user's click, which the accessibility press is.
    checks.check('the new-window link can be clicked', desk.press_button('A new-window link'))
    checks.check('a new-window link opens in the default application, not in a window',
                 wait_until(lambda: 'https://example.org/new' in desk.opened()) and
                 len(desk.windows('.', visible=False)) == windows_before, desk.opened())

    # Links planted in ~/Downloads point out of it: at the file's name and the next number, so
    # the download takes the number after, and at the engine's temporary names of all three.
    outside = os.path.join(desk.root, 'outside')
    os.makedirs(outside)
    planted = ['report.pdf', 'report (2).pdf'] + [
        f'{name}.wkdownload' for name in ('report.pdf', 'report (2).pdf', 'report (3).pdf')]
    for name in planted:
        with open(os.path.join(outside, name), 'w') as f:
            f.write('untouched')
        os.symlink(os.path.join(outside, name), os.path.join(desk.downloads, name))
    desk.act(url, 'download')
    saved = os.path.join(desk.downloads, 'report (3).pdf')
    checks.check('a download lands in ~/Downloads under a numbered name',
                 wait_until(lambda: os.path.exists(saved) and not os.path.islink(saved) and
                            open(saved, 'rb').read().startswith(b'%PDF')), os.listdir(desk.downloads))
    checks.check('the download is announced', wait_until(lambda: any(
        n['summary'] == 'Downloaded' and n['body'] == 'report (3).pdf is in Downloads'
        for n in desk.notifications())), desk.notifications())
    checks.check('no link planted in ~/Downloads was written through or replaced', all(
        os.path.islink(os.path.join(desk.downloads, name)) and
        open(os.path.join(outside, name)).read() == 'untouched' for name in planted) and
        sorted(os.listdir(outside)) == sorted(planted), os.listdir(desk.downloads))
    checks.check('the download is revealed in the file viewer', wait_until(lambda: any(
        [urllib.parse.unquote(u) for u in r.get('uris', [])] ==
        ['file://' + os.path.realpath(saved)]
        for r in desk.revealed())), desk.revealed())

    for action in ('print', 'window_print'):
        desk.act(url, action)
        dialog = desk.wait_visible('^Print$')
        checks.check(f'{action} reaches print_page: the print dialog opens', dialog is not None)
        if dialog:
            # Closed as a window manager would; asked again while a busy machine is slow to see it.
            checks.check('the print dialog closes', wait_until(
                lambda: desk.close_window(dialog) or desk.wait_hidden('^Print$', 1), interval=0))
    answer = desk.wait_record(data, lambda e: e.get('action') == 'print')
    checks.check('tovraneDesktop.print resolves once the dialog is done',
                 answer and answer['ok'] and answer['value'] is None, answer)

    desk.close_window(window)
    checks.check('closing the window hides it', desk.wait_hidden())
    checks.check('the program keeps running with its window hidden', app.poll() is None)
    # From a shell with no display (an ssh session, a cron job): the hand-over needs none.
    no_display = {k: v for k, v in desk.env.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    checks.check('a second launch without a display exits 0',
                 desk.launch(wait=True, env=no_display) == 0)
    checks.check('and shows the window again', desk.wait_visible() is not None)
    checks.check('the second launch started no server',
                 read_json(announced)['pid'] == server and alive(server))

    app.send_signal(signal.SIGTERM)
    checks.check('SIGTERM ends the program with code 0', desk.exit_code(app) == 0)
    # The print dialog's backends complain where no system bus runs (as in CI); what the
    # program itself must never print is a fault of its own objects.
    stderr = open(app.stderr_path).read()
    checks.check('no warning of the program\'s own objects on standard error',
                 'GLib-GObject' not in stderr, repr(stderr))
    checks.check('the server was stopped by SIGTERM',
                 'stopping on signal 15' in open(desk.log).read())
    checks.check('no process is left behind', wait_until(lambda: not alive(server)) and
                 wait_until(lambda: not leftovers(desk, app)), leftovers(desk, app))


def leftovers(desk, app):
    """Processes that the program started (the web engine's, the server) still running."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or not alive(entry):
            continue
        try:
            environ = environment(entry)
        except OSError:
            continue
        if environ.get('HOME') == desk.home and int(entry) in (app.pid, *child_pids(app.pid)):
            found.append(entry)
        elif any('WebKit' in part for part in safe_cmdline(entry)) and \
                environ.get('HOME') == desk.home:
            found.append(entry)
    return found


def safe_cmdline(pid):
    try:
        return proc_list(pid, 'cmdline')
    except OSError:
        return []


def child_pids(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


if __name__ == '__main__':
    run(main)
