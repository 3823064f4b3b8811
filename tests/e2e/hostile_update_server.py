"""An update server that misbehaves on purpose, run in the test's own process on 127.0.0.1.

    server = HostileUpdateServer()
    server.answer("/files/p.so", Body(b"tampered"))
    server.answer("/files/p.so.md5", Body(md5_hex(b"wanted")))
    ... Orvane downloads http://127.0.0.1:<server.port>/files/p.so ...
    server.requests()   # [(method, path, host header), ...] in arrival order
    server.close()

One handler answers every request from the table of answers by path (the query is ignored);
a path without an answer gets 404. The answers below cover what a hostile server can do to a
download: wrong content, "not modified" for whatever the client has, redirects anywhere, a
body that never ends, a size announced past any limit, a body cut short."""
import hashlib
import http.server
import threading


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


class Body:
    """`data` with the given status and Content-Length."""

    def __init__(self, data, status=200):
        self.data, self.status = data, status

    def send(self, handler):
        handler.send_response(self.status)
        handler.send_header("Content-Length", str(len(self.data)))
        handler.end_headers()
        handler.wfile.write(self.data)


class NotModifiedWhenAsked:
    """304 to every conditional request, whatever the client holds; `data` otherwise."""

    def __init__(self, data):
        self.data = data

    def send(self, handler):
        if handler.headers.get("If-Modified-Since"):
            handler.send_response(304)
            handler.end_headers()
        else:
            Body(self.data).send(handler)


class Redirect:
    """A redirect with `status` to `location`."""

    def __init__(self, status, location):
        self.status, self.location = status, location

    def send(self, handler):
        handler.send_response(self.status)
        handler.send_header("Location", self.location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()


class Endless:
    """A body without a length that never ends (until the client gives up)."""

    def send(self, handler):
        handler.send_response(200)
        handler.send_header("Connection", "close")
        handler.end_headers()
        chunk = b"x" * 65536
        try:
            while True:
                handler.wfile.write(chunk)
        except OSError:
            pass


class Announced:
    """Announces `length` bytes, sends `sent` of them and closes the connection."""

    def __init__(self, length, sent):
        self.length, self.sent = length, sent

    def send(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(self.length))
        handler.send_header("Connection", "close")
        handler.end_headers()
        try:
            handler.wfile.write(b"y" * self.sent)
        except OSError:
            pass
        handler.close_connection = True


class HostileUpdateServer:
    def __init__(self):
        self._lock = threading.Lock()
        self._answers = {}
        self._requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                path = self.path.split("?", 1)[0]
                with server._lock:
                    server._requests.append((self.command, path, self.headers.get("Host", "")))
                    answer = server._answers.get(path)
                (answer or Body(b"not here", status=404)).send(self)

            do_GET = do_POST = _answer

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        # The same server under another name: another origin for the client.
        self.other_origin = "http://localhost:%d" % self.port
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, path, answer):
        with self._lock:
            self._answers[path] = answer

    def requests(self):
        with self._lock:
            return list(self._requests)

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
