#!/usr/bin/env python3
"""A small web server for the update check and browser tests.

    web_server.py ROOT [--tls CERT KEY]

Binds 127.0.0.1 on a free port and prints "READY <port>" once it listens. Serves the files
below ROOT for GET and HEAD. ROOT/rules.json, read again for every request, changes how a path
is answered:
    {"/upd/k7setup.exe": {"nolength": true}}     no Content-Length, the end of the body
                                                 is the end of the connection
    {"/x": {"short": 100}}                       Content-Length of the whole file, only the
                                                 first 100 bytes, then the connection closes
    {"/x": {"slow": true}}                       4 KiB at once, then one byte every 100 ms
    {"/x": {"type": "application/zip"}}          this Content-Type
    {"/x": {"disposition": "attachment"}}        this Content-Disposition
Every request is appended to ROOT/requests.log as "<method> <path>".
"""
import http.server
import json
import mimetypes
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def rules(self):
        try:
            with open(os.path.join(self.root, "rules.json")) as f:
                return json.load(f).get(self.path.split("?")[0], {})
        except (OSError, ValueError):
            return {}

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def answer(self, with_body):
        with self.log_lock, open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        path = os.path.normpath(os.path.join(self.root, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.abspath(self.root)) or not os.path.isfile(path):
            body = b"<html><body>not found</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if with_body:
                self.wfile.write(body)
            return
        rule = self.rules()
        with open(path, "rb") as f:
            data = f.read()
        ctype = rule.get("type") or mimetypes.guess_type(path)[0] or "application/octet-stream"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        if "disposition" in rule:
            self.send_header("Content-Disposition", rule["disposition"])
        if not rule.get("nolength"):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not with_body:
            return
        try:
            if "short" in rule:
                self.wfile.write(data[: rule["short"]])
            elif rule.get("slow"):
                self.wfile.write(data[:4096])
                self.wfile.flush()
                for i in range(4096, len(data)):
                    time.sleep(0.1)
                    self.wfile.write(data[i : i + 1])
                    self.wfile.flush()
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    Handler.root = os.path.abspath(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
