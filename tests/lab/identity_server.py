#!/usr/bin/env python3
"""A device's identity page inside a lab namespace: serves one document (JSON unless
--content-type says otherwise) on every path, over HTTP or (with --tls CERT KEY)
HTTPS, bound to the device's own address. With --realm it is a device behind a
login: every path answers 401 with that Basic realm and the document as the error
page's body. With --delay-ms it is a slow device: each request waits that long before
its answer. Refuses to start in the host's network namespace."""

import argparse
import http.server
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_peers  # noqa: E402


class Page(http.server.BaseHTTPRequestHandler):
    body = b"{}"
    content_type = "application/json"
    realm = None
    delay_s = 0.0

    def do_GET(self):
        if self.delay_s:
            time.sleep(self.delay_s)
        if self.realm is None:
            self.send_response(200)
        else:
            self.send_response(401)
            quoted = self.realm.replace("\\", "\\\\").replace('"', '\\"')
            self.send_header("WWW-Authenticate", f'Basic realm="{quoted}"')
        self.send_header("Content-Type", self.content_type)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A finder that hangs up before the answer is done is no fault of the device.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--content-type", default="application/json", help="e.g. text/html for a page")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--realm", help="answer 401 with this Basic realm")
    ap.add_argument("--delay-ms", type=int, default=0, help="wait this long before each answer")
    args = ap.parse_args()
    if not mdns_peers.in_expected_netns():
        sys.exit("identity_server: not inside a lab namespace")
    Page.body = args.page.encode()
    Page.content_type = args.content_type
    Page.realm = args.realm
    Page.delay_s = max(0, args.delay_ms) / 1000
    server = Server((args.ip, args.port), Page)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
