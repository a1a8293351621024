#!/usr/bin/python3
"""Stand-in for the brand's hosts: an HTTPS server (and a plain HTTP one) on 127.0.0.1 with
scripted answers, logging every request it gets as one JSON line.

Usage: brand_http_server.py --workdir WORK
Makes a test CA and a server certificate with `openssl` in WORK (names files.example.test,
*.blob.example.test, other.example.test, localhost and 127.0.0.1), prints one line
{"https_port": N, "http_port": M, "ca": "WORK/ca.pem", "log": "WORK/requests.jsonl"} and
serves until killed. Tests pin the names to 127.0.0.1 in their client.

Log lines: {"scheme", "host", "method", "path", "headers": [[name, value], ...], "body_length",
"body_sha256", "body_b64" (bodies up to 1 MiB), "body_head_b64"/"body_tail_b64" (the first and
last 64 KiB of larger ones), "parts" (multipart/form-data bodies up to 16 MiB, parsed by the
`email` package: [{"headers": [[name, value], ...], "name", "filename", "content_type",
"length", "sha256", "b64" (up to 64 KiB)}, ...])}.

Paths:
  /bytes/N                 N bytes (byte i is i % 251) with Content-Length
  /bytes/N?chunked         the same, chunked (no length known up front)
  /status/CODE             that status; 204 and 304 without a body, others with a short one
  /redirect/CODE/N/REST    N redirects with status CODE (relative Locations), then /REST
  /to?code=C&location=L    one redirect with status C and exactly the Location L
  /stall-head              the request is read, then nothing is sent
  /stall-body/N            headers announcing 2N bytes, N bytes, then nothing
  /cut/N                   headers announcing 2N bytes, N bytes, then the connection closes
  /reply?status=S&ct=T&body_b64=B  status S (200), one Content-Type line per `ct` (none when
                           absent; sent as Latin-1, so "\u0080" is the byte 0x80), body B
  /hold/NAME               answered 200 "held NAME" once the file WORKDIR/release/NAME exists
                           (the request is logged on arrival)
  /pause-body/NAME         once the head is read, creates WORKDIR/arrived/NAME and reads no body
                           byte until WORKDIR/release/NAME exists (so the client is held by flow
                           control a few MiB into its body); then the body is read to its end or
                           until the client gives up, logged, and answered 200 with its length
"""
import argparse
import base64
import email.parser
import email.policy
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.dont_write_bytecode = True  # the sibling module below leaves no __pycache__ in the source tree
import test_certificates  # noqa: E402

PATTERN = bytes(i % 251 for i in range(251 * 4096))


def make_certificates(work):
    return test_certificates.make_certificates(
        work, "brand host test CA", "files.example.test",
        ["DNS:files.example.test", "DNS:*.blob.example.test", "DNS:other.example.test", "DNS:localhost", "IP:127.0.0.1"])


def pattern_bytes(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"
    log_path = None
    workdir = None
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "scheme": self.scheme,
            "host": self.headers.get("Host", ""),
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        }
        if len(body) <= (1 << 20):
            entry["body_b64"] = base64.b64encode(body).decode()
        else:
            entry["body_head_b64"] = base64.b64encode(body[:65536]).decode()
            entry["body_tail_b64"] = base64.b64encode(body[-65536:]).decode()
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data") and len(body) <= (16 << 20):
            entry["parts"] = parse_multipart(content_type, body)
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        out = bytearray()
        while len(out) < length:
            piece = self.rfile.read(min(length - len(out), 1 << 20))
            if not piece:
                break
            out += piece
        return bytes(out)

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(body)

    def silence(self):
        time.sleep(120)
        self.close_connection = True

    def wait_for_release(self, name):
        release = os.path.join(self.workdir, "release", name)
        while not os.path.exists(release):
            time.sleep(0.02)

    def pause_body(self, name):
        open(os.path.join(self.workdir, "arrived", name), "w").close()
        self.wait_for_release(name)
        try:
            body = self.read_body()
        except (ConnectionResetError, ssl.SSLError):
            body = b""
        self.record(body)
        try:
            # The connection closes after this answer, and the answer says so: a client that
            # kept it would send its next request on it before the close reaches it (a loaded
            # machine delays this thread), and that request would be lost with the connection.
            self.answer(200, str(len(body)).encode(), [("Connection", "close")])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True

    def handle_any(self):
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p != ""]
        if len(parts) == 2 and parts[0] == "pause-body":
            return self.pause_body(parts[1])
        body = self.read_body()
        self.record(body)
        query = parse_qs(url.query, keep_blank_values=True, encoding="latin-1")
        try:
            self.route(parts, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def route(self, parts, query):
        head = parts[0] if parts else ""
        if head == "bytes":
            n = int(parts[1])
            data = pattern_bytes(n)
            if "chunked" in query:
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = 1 << 16
                for i in range(0, n, step):
                    piece = data[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.answer(200, data, [("Content-Type", "application/octet-stream")])
        elif head == "status":
            code = int(parts[1])
            self.answer(code, b"status %d" % code)
        elif head == "redirect":
            code, n, rest = int(parts[1]), int(parts[2]), "/".join(parts[3:])
            target = "/redirect/%d/%d/%s" % (code, n - 1, rest) if n > 1 else "/" + rest
            self.answer(code, b"moved", [("Location", target)])
        elif head == "to":
            code = int(query.get("code", ["302"])[0])
            self.answer(code, b"moved", [("Location", query["location"][0])])
        elif head == "stall-head":
            self.silence()
        elif head in ("stall-body", "cut"):
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(pattern_bytes(n))
            self.wfile.flush()
            if head == "cut":
                self.close_connection = True
            else:
                self.silence()
        elif head == "reply":
            code = int(query.get("status", ["200"])[0])
            body = base64.b64decode(query.get("body_b64", [""])[0])
            self.answer(code, body, [("Content-Type", ct) for ct in query.get("ct", [])])
        elif head == "hold":
            self.wait_for_release(parts[1])
            self.answer(200, b"held " + parts[1].encode())
        else:
            self.answer(404, b"no such path")

    def __getattr__(self, name):
        # Every method is served alike, extension methods included.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


def parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        disposition = part.get("Content-Disposition", "")
        parts.append({
            "headers": [[k, str(v)] for k, v in part.items()],
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get("Content-Type"),
            "disposition": str(disposition),
            "length": len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
            "b64": base64.b64encode(payload[:65536]).decode(),
        })
    return parts


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    ca, pem, key = make_certificates(args.workdir)
    log = os.path.join(args.workdir, "requests.jsonl")
    open(log, "w").close()

    for folder in ("release", "arrived"):
        os.makedirs(os.path.join(args.workdir, folder), exist_ok=True)

    class Secure(Handler):
        scheme = "https"
        log_path = log
        workdir = args.workdir

    class Plain(Handler):
        scheme = "http"
        log_path = log
        workdir = args.workdir

    https = Server(("127.0.0.1", 0), Secure)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    http = Server(("127.0.0.1", 0), Plain)
    for server in (https, http):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https_port": https.server_address[1], "http_port": http.server_address[1], "ca": ca,
                      "log": log, "workdir": args.workdir}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
