#!/usr/bin/python3
"""An older server at the preferred port that answers the start's probe, then drips its answer
to "Use that one" a byte at a time: SIGTERM during that probe ends the program with 0."""
import os
import select
import signal
import socket
import threading

from e2e_support import free_port, run, wait_until


class SlowPeer:
    """Answers its first HTTP/1.0 request as an unclaimed server of the product; every later one
    gets a blank every half second for as long as the connection stays open."""

    def __init__(self, port):
        self.listener = socket.create_server(('127.0.0.1', port))
        self.lock = threading.Lock()
        self.answered = False
        self.dripping = 0  # connections being dripped to now
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        request = b''
        while b'\r\n\r\n' not in request:
            chunk = connection.recv(4096)
            if not chunk:
                break
            request += chunk
        with self.lock:
            first = not self.answered and request.startswith(b'GET / HTTP/1.0')
            self.answered = self.answered or first
        if first:
            connection.sendall(b'HTTP/1.0 200 OK\r\n\r\n<meta name="tovrane-token" content="x">')
        elif request.startswith(b'GET / HTTP/1.0'):
            self._drip(connection)
        connection.close()

    def _drip(self, connection):
        with self.lock:
            self.dripping += 1
        try:
            # The other side's close is seen at once, not at the next blank.
            while not select.select([connection], [], [], 0.5)[0] or connection.recv(4096):
                connection.sendall(b' ')
        except OSError:
            pass  # the other side has gone
        finally:
            with self.lock:
                self.dripping -= 1

    def count(self, name):
        with self.lock:
            return getattr(self, name)


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    port = free_port()
    peer = SlowPeer(port)
    desk.settings(data_dir=data, port=port)
    app = desk.launch()
    checks.check('the older server is offered', desk.wait_text('An older Tovrane OS is running'),
                 desk.page_text())

    checks.check('"Use that one" can be pressed', desk.press_button('Use that one'))
    checks.check('the probe meets the dripping answer', wait_until(lambda: peer.count('dripping')))
    # The probe has several seconds left: the main loop is not the thread that waits for it.
    checks.check('the program answers while the probe runs',
                 desk.activate() and peer.count('dripping'))
    app.send_signal(signal.SIGTERM)
    checks.check('SIGTERM during the probe ends the program with code 0',
                 desk.exit_code(app) == 0)

if __name__ == '__main__':
    run(main)
