#!/usr/bin/env python3
"""The identity pages of http_fetch_test.cpp over TLS, for the Windows build, whose
httplib has no TLS server. scripts/windows-unit-tests.sh starts it in the tests'
namespace and hands its port to them in TDL_TLS_PAGE_PORT.

    tls_page_server.py CERT KEY PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) until ended.
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS = b'{"MAC":"02:7b:3d:0a:1b:2c","prodname":"4711 Lobby Unit","Hostname":"lobby-unit"}'
# A page whose end is only the connection's end, as some devices serve it.
LATE = b"<html><title>Tesk 4711 Late Unit</title></html>"
CLOSE_DELIMITED = b"<html><title>Tesk 4711</title>MAC 02:7b:3d:0a:1b:2d</html>"


class Pages(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = {"agent": "", "accept": ""}  # what the last status page request carried

    def log_message(self, *args):
        pass

    def send_response(self, code, message=None):
        # No Date or Server header: a page must read the same on every fetch.
        self.send_response_only(code, message)

    def answer(self, status, body=b"", content_type="text/plain", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path in ("/status.json", "/ajax-status.json"):
            Pages.seen = {"agent": self.headers.get("User-Agent", ""), "accept": self.headers.get("Accept", "")}
            self.answer(200, STATUS, "application/json", [("X-Extra", "b")])
        elif path == "/seen":
            self.answer(200, json.dumps(Pages.seen).encode(), "application/json")
        elif path == "/moved":
            self.answer(301, headers=[("Location", "/status.json")])
        elif path == "/loop":
            self.answer(302, headers=[("Location", "/loop")])
        elif path == "/broken":
            self.answer(500, b"<title>Tesk 4711</title>", "text/html")
        elif path == "/big":
            self.answer(200, b"x" * (200 * 1024))
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"1\r\na\r\n")
            self.wfile.flush()
            time.sleep(5)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/late":
            time.sleep(1.5)  # an embedded server rendering its page
            self.answer(200, LATE, "text/html")
        elif path == "/close-delimited":
            # No length, not chunked, and no TLS close_notify: closing the socket under the
            # TLS layer (shutdown, then close) sends none.
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + CLOSE_DELIMITED)
            self.wfile.flush()
            self.close_connection = True
        else:
            self.answer(404, b"<title>404 Not Found</title>", "text/html")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (the slow page's) is no failure of ours


def main():
    cert, key, port_file = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Pages)
    # The handshake in the request's thread, so a slow client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
