"""Scripted loopback servers, for the origins nginx cannot play: lying,
trickling, mutated or scripted answers."""
import socket
import threading


class LoopbackServer:
    """Listens on a free loopback port and hands every connection to
    `self.handle(conn)`: on a thread of its own, or, with `threaded` False,
    one after another in the order they came. The connection is closed after
    `handle`; a socket error ends just that connection. Subclasses set their
    own attributes before calling this constructor: serving starts in it."""

    def __init__(self, threaded=True, backlog=16):
        self.threaded = threaded
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(backlog)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.threaded:
                threading.Thread(target=self._handle, args=(conn,), daemon=True).start()
            else:
                self._handle(conn)

    def _handle(self, conn):
        with conn:
            try:
                self.handle(conn)
            except OSError:
                pass

    def handle(self, conn):
        raise NotImplementedError

    def close(self):
        self.server.close()


def read_head(conn, data=b""):
    """Reads until the empty line that ends a header block: all bytes read
    (the head and whatever followed it), or fewer without that line when the
    peer closed first."""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data
