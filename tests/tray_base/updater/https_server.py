"""Loopback HTTPS server with canned answers for the updater tests.

Usage: https_server.py CERT KEY ROUTES_FILE REQUESTS_FILE

Binds 127.0.0.1 on a free port and prints the port on its first line of output. On every request
it reads ROUTES_FILE (a JSON object: path -> {"status", "headers", "body_file", "send_length",
"chunked", "trickle_seconds"}), answers from it (404 for an unknown path) and appends the request,
as one JSON line with its path and headers, to REQUESTS_FILE. "chunked" sends the body in the
chunked transfer coding; "trickle_seconds" sends it one byte at a time with that pause after each.
"""

import http.server
import json
import ssl
import sys
import time

CHUNK = 16384


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 keeps connections open unless the client asks to close them, as release hosts do;
    # an answer without a usable length is then only readable by a client that asked.
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        with open(self.server.requests_file, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "headers": list(self.headers.items())}) + "\n")
        with open(self.server.routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "headers": [], "body_file": None, "send_length": True}
        body = b""
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        chunked = route.get("chunked", False)
        trickle = route.get("trickle_seconds", 0)
        self.send_response(route["status"])
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif route.get("send_length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route["status"] in (204, 304):
            return
        step = 1 if trickle else CHUNK
        try:
            for start in range(0, len(body), step):
                piece = body[start:start + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if trickle:
                    self.wfile.flush()
                    time.sleep(trickle)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            # The client gave up on the answer, as the tests of its limits expect it to.
            self.close_connection = True

    def log_message(self, format, *args):
        pass


def main():
    cert, key, routes_file, requests_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.routes_file = routes_file
    server.requests_file = requests_file
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
