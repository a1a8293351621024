#!/usr/bin/python3
"""Stand-in for the package registries the agent catalog asks: the public ACP registry, the npm
registry and the Python Package Index, on one HTTPS server on 127.0.0.1 with its own CA.

Usage: package_registries.py --dir FILES --workdir WORK
Makes a CA and a server certificate (for 127.0.0.1 and localhost) with `openssl` in WORK,
then prints one line {"port": N, "ca": "WORK/ca.pem"} and serves until killed.

Any path is looked up as a file under FILES (so a test lays out "acp/registry/v1/latest/
registry.json", "npm/@scope/name/latest", "pypi/pypi/name/json" and points the program's
endpoints at "/acp", "/npm", "/pypi"). A first segment can play a fault before that:
  /status/CODE/REST       answer CODE with a small JSON body
  /redirect/N/REST        a 302 chain of N hops ending at /REST
  /loop/REST              a 302 to the same path, for ever
  /stall/N/REST           the headers and the first N bytes of /REST, then silence until
                          /_release (then the connection closes)
  /stall-head/REST        the request is read, then silence until /_release (then the
                          connection closes without an answer)
  /endless/REST           200 without a length: '{"agents":[' then agents until the client goes
  /_counts                (not counted) a JSON object: request path -> number of requests
  /_release               (not counted) ends every stall, those to come included
"""
import argparse
import json
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # the sibling module below leaves no __pycache__ in the source tree
import test_certificates  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = "."
    counts = {}
    lock = threading.Lock()
    released = threading.Event()
    # A stall no test released ends at last, so a forgotten one leaves no thread behind for ever.
    stall_bound = 600

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.close_connection = True

    def file_bytes(self, rest):
        path = os.path.normpath(os.path.join(self.files, urllib.parse.unquote(rest).lstrip("/")))
        if not path.startswith(os.path.abspath(self.files) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def serve(self, rest):
        data = self.file_bytes(rest)
        if data is None:
            return self.answer(404, b'{"error":"Not found"}', [("Content-Type", "application/json")])
        self.answer(200, data, [("Content-Type", "application/json")])

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/")
        if parts[0] == "_counts":
            with self.lock:
                body = json.dumps(self.counts).encode()
            return self.answer(200, body, [("Content-Type", "application/json")])
        if parts[0] == "_release":
            self.released.set()
            return self.answer(200, b"{}", [("Content-Type", "application/json")])
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1
        kind = parts[0]
        try:
            if kind == "status":
                self.answer(int(parts[1]), b'{"error":"scripted"}', [("Content-Type", "application/json")])
            elif kind == "redirect":
                hops, rest = int(parts[1]), "/".join(parts[2:])
                target = "/" + rest if hops <= 1 else "/redirect/%d/%s" % (hops - 1, rest)
                self.answer(302, b"", [("Location", target)])
            elif kind == "loop":
                self.answer(302, b"", [("Location", path)])
            elif kind == "stall":
                data = self.file_bytes("/".join(parts[2:])) or b""
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data[: int(parts[1])])
                self.wfile.flush()
                self.released.wait(self.stall_bound)
                self.close_connection = True
            elif kind == "stall-head":
                self.released.wait(self.stall_bound)
                self.close_connection = True
            elif kind == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b'{"agents":[')
                piece = b'{"id":"x","name":"endless","version":"1.0.0"},' * 4096
                while True:
                    self.wfile.write(piece)
            else:
                self.serve(path)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # a client that went away is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    ca, pem, key = test_certificates.make_certificates(
        args.workdir, "package registries test CA", "127.0.0.1", ["IP:127.0.0.1", "DNS:localhost"])
    Handler.files = os.path.abspath(args.dir)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    # The handshake runs in the request's thread, so a client that never completes it does not
    # hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
