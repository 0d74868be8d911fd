#!/usr/bin/env python3
"""A device's identity page inside a lab namespace: serves one document (JSON unless
--content-type says otherwise) on every path, over HTTP or (with --tls CERT KEY)
HTTPS, bound to the device's own address. With --realm it is a device behind a
login: every path answers 401 with that Basic realm and the document as the error
page's body. Refuses to start in the host's network namespace."""

import argparse
import http.server
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_peers  # noqa: E402


class Page(http.server.BaseHTTPRequestHandler):
    body = b"{}"
    content_type = "application/json"
    realm = None

    def do_GET(self):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--content-type", default="application/json", help="e.g. text/html for a page")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--realm", help="answer 401 with this Basic realm")
    args = ap.parse_args()
    if not mdns_peers.in_expected_netns():
        sys.exit("identity_server: not inside a lab namespace")
    Page.body = args.page.encode()
    Page.content_type = args.content_type
    Page.realm = args.realm
    server = http.server.ThreadingHTTPServer((args.ip, args.port), Page)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
