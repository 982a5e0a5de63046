"""Protocol doubles of the F-Prot, Kaspersky and Sophie daemons, which Debian
does not package. Each reads the file it is asked about and calls it
infected when it holds MARKER. Every request is recorded with the file's
path and mode as seen while the daemon looked at it."""
import os
import socket
import stat
import threading
import urllib.parse

MARKER = b"TROVAN-TEST-VIRUS-MARKER"
VIRUS = "Test.Marker"


def _file(path):
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
        with open(path, "rb") as f:
            return f.read(), mode
    except OSError:
        return None, None


class Double:
    def __init__(self, listener):
        self.listener = listener
        self.seen = []  # (path, mode, extra)
        self.answer = None  # a fixed answer instead of the verdict
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    self.handle(conn)
                except OSError:
                    pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        self.thread.join(10)


def _readline(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


class FProt(Double):
    """HTTP: GET <path>?<options>-remote-dtd%20, answered with fprot-results XML."""

    def handle(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        target = request.split(b" ")[1].decode()
        path, _, query = target.partition("?")
        path = urllib.parse.unquote(path)
        data, mode = _file(path)
        self.seen.append((path, mode, query))
        if self.answer is not None:
            body = self.answer.decode()
        elif data is not None and MARKER in data:
            body = ('<?xml version="1.0"?>\n<!DOCTYPE fprot-results [\n'
                    '<!ELEMENT fprot-results ANY>\n]>\n<fprot-results><summary>infected</summary>'
                    f'<detected><name>{VIRUS}</name></detected></fprot-results>\n')
        else:
            body = ('<?xml version="1.0"?>\n<fprot-results><summary>clean</summary>'
                    '</fprot-results>\n')
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body.encode())


class Kaspersky(Double):
    """Local socket: SCAN <flags> <path>, numbered answer lines, QUIT."""

    def handle(self, conn):
        line = _readline(conn).decode().rstrip("\r\n")
        words = line.split(" ", 2)
        path = words[2] if len(words) == 3 else ""
        data, mode = _file(path)
        self.seen.append((path, mode, words[1] if len(words) > 1 else ""))
        if self.answer is not None:
            conn.sendall(self.answer)
        elif data is not None and MARKER in data:
            conn.sendall(f"201 scanning\r\n322-{VIRUS} in {path}\r\n230 infected\r\n".encode())
        else:
            conn.sendall(b"201 scanning\r\n220 clean\r\n")
        _readline(conn)  # QUIT


class Sophie(Double):
    """Local socket: the path and a line end; TCP: "name/size", OK, the bytes."""

    def __init__(self, listener, tcp):
        self.tcp = tcp
        super().__init__(listener)

    def handle(self, conn):
        line = _readline(conn).decode().rstrip("\n")
        if self.tcp:
            name, _, size = line.rpartition("/")
            conn.sendall(b"OK\n")
            data = b""
            while len(data) < int(size):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            self.seen.append((name, None, size))
        else:
            data, mode = _file(line)
            self.seen.append((line, mode, ""))
        if self.answer is not None:
            conn.sendall(self.answer)
        elif data is not None and MARKER in data:
            conn.sendall(f"1:{VIRUS}\n".encode())
        else:
            conn.sendall(b"0\n")


def unix_listener(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(16)
    return s


def tcp_listener(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s
