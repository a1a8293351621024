#!/usr/bin/python3
"""Stand-in for the model download hosts: an HTTPS server on 127.0.0.1 that serves files from
a folder and plays scripted faults, and counts every request it gets.

Usage: model_host.py --dir FILES --workdir WORK
Makes a CA and a server certificate (for 127.0.0.1 and localhost) with `openssl` in WORK,
then prints one line {"port": N, "ca": "WORK/ca.pem"} and serves until killed.

Paths:
  /files/NAME             the file FILES/NAME (200, with Content-Length)
  /status/CODE            an empty answer with that status
  /redirect/N/REST        a 302 chain of N hops ending at /REST
  /http-redirect/REST     a 302 to the same server over plain http
  /stall/N/NAME           the headers and the first N bytes of NAME, then silence
  /stall-head             the connection is accepted and the request read, then silence
  /reset/N/NAME           the first N bytes of NAME, then a TCP reset
  /endless                200 without a length, zeros until the client goes away
  /paced/STEP/MS/NAME     NAME with its length, STEP bytes at a time with MS milliseconds
                          between them (a slow host, or one that trickles)
  /short/N/NAME           200 without a length: the first N bytes of NAME, then the end
  /gated/N/NAME           NAME with its length: the first N bytes, then the rest once
                          /_open/NAME has been asked (a download held in the middle)
  /_open/NAME             (not counted) lets every download of /gated/N/NAME finish
  /_counts                (not counted) a JSON object: request path -> number of requests
                          (HEAD requests counted as "HEAD /path")

As the model hub and the release host (paths of the real hosts' shapes), answering as the hub
does today:
  /ACCOUNT/REPO/resolve/REV/NAME
      A large file (the default): HEAD and GET answer 302 to the file on another host,
      https://localhost:PORT/files/NAME, HEAD with the large-file headers of the hub:
      X-Linked-Etag (the quoted SHA-256 of FILES/NAME), X-Linked-Size, ETag.
      A file kept in plain git (fault "git"): HEAD and GET answer 307 to the hub's own
      commit-pinned address, /api/resolve-cache/models/ACCOUNT/REPO/COMMIT/NAME?%2FACCOUNT%2F
      REPO%2Fresolve%2FREV%2FNAME=&etag=%22BLOB%22 (COMMIT: REV when it is 40 hex digits,
      else the SHA-1 of "ACCOUNT/REPO"; BLOB: the git blob id of FILES/NAME, SHA-1 of
      "blob {size}\0" and the bytes). With "direct" (private, gated and owner-less
      repositories, empty files) HEAD answers that 200 itself and GET the bytes.
  /api/resolve-cache/models/OWNER/REPO/COMMIT/NAME?...
      200 with ETag (the quoted blob id), Content-Length and, for GET, the bytes of FILES/NAME.
  /OWNER/REPO/releases/download/TAG/NAME   302 to /files/NAME
  /repos/OWNER/REPO/releases/tags/TAG      the release as the API gives it: {"tag_name",
      "assets": [{"name","size","digest": "sha256:...","state","browser_download_url"}]} for
      every file of FILES
  /redirect/N/REST (HEAD too)             a 302 chain of N hops ending at /REST, query kept
Faults for these come from FILES/_meta.json, read at each request (absent: none):
  {"hub": {KEY: {...}}, where KEY is a resolve path ("/ACCOUNT/REPO/resolve/REV/NAME") or,
   for every path of that file, its NAME:
       "git": true, or the ETag text to send instead of the quoted blob id (also the etag= of
              the redirect address),
       "direct": true (plain git: no redirect), "address_etag": TEXT (the etag= of the
              redirect address alone), "hops": N (the redirect goes through /redirect/N
              first), "absolute": true (the redirect address names this host in full),
       "stall": true (the request is read, then silence), "status": N (of the first answer),
       "location": TEXT or null (of the first answer), "etag": TEXT or null (null: no
       X-Linked-Etag), "size": TEXT or null, "headers": [[NAME, VALUE], ...],
       "padding": N (N bytes more of headers, in 8000-byte lines)},
   "api": {"status": N, "location": TEXT, "body": TEXT (sent as it is), "padding": N (the
           asset list grows by N bytes), "assets": {NAME: {MEMBER: VALUE or null (null: left
           out)}}, "extra_assets": [...]}}
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # the sibling module below leaves no __pycache__ in the source tree
import test_certificates  # noqa: E402

CHUNK = 1 << 20


def make_certificates(work):
    return test_certificates.make_certificates(work, "model host test CA", "127.0.0.1", ["IP:127.0.0.1", "DNS:localhost"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = "."
    counts = {}
    lock = threading.Lock()

    digests = {}
    gates = {}  # NAME -> threading.Event of /gated/N/NAME

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def log_message(self, *args):
        pass

    def count(self, key=None):
        key = key or self.path
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def meta(self):
        try:
            with open(os.path.join(self.files, "_meta.json")) as f:
                meta = json.load(f)
                return meta if isinstance(meta, dict) else {}
        except FileNotFoundError:
            return {}

    def digest_of(self, path):
        stat = os.stat(path)
        key = (path, stat.st_size, stat.st_mtime_ns)
        with self.lock:
            if key in self.digests:
                return self.digests[key]
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                h.update(data)
        with self.lock:
            self.digests[key] = h.hexdigest()
        return h.hexdigest()

    def blob_id_of(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()

    def hub_fault(self, path, name):
        hub = self.meta().get("hub", {})
        return hub.get(path, hub.get(name, {}))

    def git_etag(self, fault, path):
        return fault["git"] if isinstance(fault["git"], str) else '"%s"' % self.blob_id_of(path)

    # The hub's commit-pinned address of a plain-git file, with the etag= the hub puts in it.
    def resolve_cache_address(self, parts, fault, etag):
        account, repo, rev, name = parts[0], parts[1], parts[3], parts[-1]
        is_commit = len(rev) == 40 and all(c in "0123456789abcdef" for c in rev)
        commit = rev if is_commit else hashlib.sha1(("%s/%s" % (account, repo)).encode()).hexdigest()
        query = urllib.parse.urlencode([("/%s/%s/resolve/%s/%s" % (account, repo, rev, name), ""),
                                        ("etag", fault.get("address_etag", etag))])
        address = "/api/resolve-cache/models/%s/%s/%s/%s?%s" % (account, repo, commit, name, query)
        if fault.get("hops"):
            address = "/redirect/%d%s" % (fault["hops"], address)
        if fault.get("absolute"):
            address = "https://127.0.0.1:%d%s" % (self.server.server_address[1], address)
        return address

    # A plain-git file's 200: its entity tag, its size and (for GET) its bytes.
    def git_answer(self, path, etag, with_body):
        self.send_response(200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.send_header("Connection", "close")
        self.end_headers()
        if with_body:
            self.stream_file(path, CHUNK, 0)
        self.close_connection = True

    # /ACCOUNT/REPO/resolve/REV/NAME, for HEAD (the metadata) and GET (the bytes).
    def hub_resolve(self, path_only, parts, with_body):
        name = parts[-1]
        fault = self.hub_fault(path_only, name)
        if fault.get("stall"):
            time.sleep(120)
            return
        path = self.file_path(name)
        if not path:
            return self.answer(404)
        if "git" in fault:
            etag = self.git_etag(fault, path)
            if fault.get("direct"):
                return self.git_answer(path, etag, with_body)
            headers = []
            location = fault.get("location", self.resolve_cache_address(parts, fault, etag))
            if location is not None:
                headers.append(("Location", location))
            return self.answer(fault.get("status", 307), b"", headers)
        if with_body:
            return self.answer(302, b"", [("Location", self.other_host_files(name))])
        self.send_response(fault.get("status", 302))
        location = fault.get("location", self.other_host_files(name))
        if location is not None:
            self.send_header("Location", location)
        etag = fault.get("etag", '"%s"' % self.digest_of(path))
        if etag is not None:
            self.send_header("X-Linked-Etag", etag)
        size = fault.get("size", str(os.path.getsize(path)))
        if size is not None:
            self.send_header("X-Linked-Size", size)
        self.send_header("ETag", '"%s"' % self.digest_of(path))
        for name_value in fault.get("headers", []):
            self.send_header(name_value[0], name_value[1])
        padding = fault.get("padding", 0)
        line = 0
        while padding > 0:
            self.send_header("X-Padding-%d" % line, "p" * min(8000, padding))
            padding -= 8000
            line += 1
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    # Large files live on the hub's storage, another host: "localhost" where the hub is
    # "127.0.0.1" (one server, one certificate for both names).
    def other_host_files(self, name):
        return "https://localhost:%d/files/%s" % (self.server.server_address[1], name)

    # /api/resolve-cache/models/OWNER/REPO/COMMIT/NAME
    def hub_resolve_cache(self, parts, with_body):
        name = parts[-1]
        fault = self.hub_fault(None, name)
        path = self.file_path(name)
        if not path:
            return self.answer(404)
        etag = self.git_etag(fault, path) if "git" in fault else '"%s"' % self.blob_id_of(path)
        self.git_answer(path, etag, with_body)

    # /redirect/N/REST: one hop of a 302 chain; the query goes along.
    def redirect_hop(self, parts, query):
        hops = int(parts[1])
        rest = "/".join(parts[2:]) + ("?" + query if query else "")
        target = "/" + rest if hops <= 1 else "/redirect/%d/%s" % (hops - 1, rest)
        self.answer(302, b"", [("Location", target)])

    # The request's path split into its segments, the path alone and the query.
    def split_path(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path.lstrip("/").split("/"), url.path, url.query

    @staticmethod
    def is_resolve(parts):
        return len(parts) >= 5 and parts[2] == "resolve"

    @staticmethod
    def is_resolve_cache(parts):
        return len(parts) == 7 and parts[:3] == ["api", "resolve-cache", "models"]

    def release(self, tag):
        fault = self.meta().get("api", {})
        if "status" in fault or "location" in fault:
            headers = [("Location", fault["location"])] if "location" in fault else []
            return self.answer(fault.get("status", 302), b"", headers)
        if "body" in fault:
            return self.answer(200, fault["body"].encode(), [("Content-Type", "application/json")])
        assets = []
        for name in sorted(os.listdir(self.files)):
            path = os.path.join(self.files, name)
            if name == "_meta.json" or not os.path.isfile(path):
                continue
            asset = {"name": name, "label": "", "state": "uploaded", "content_type": "application/octet-stream",
                     "size": os.path.getsize(path), "digest": "sha256:" + self.digest_of(path),
                     "browser_download_url": "https://127.0.0.1/releases/download/%s/%s" % (tag, name)}
            for member, value in fault.get("assets", {}).get(name, {}).items():
                if value is None:
                    asset.pop(member, None)
                else:
                    asset[member] = value
            assets.append(asset)
        assets.extend(fault.get("extra_assets", []))
        release = {"tag_name": tag, "name": tag, "draft": False, "assets": assets}
        if fault.get("padding"):
            release["padding"] = "p" * fault["padding"]
        self.answer(200, json.dumps(release).encode(), [("Content-Type", "application/json")])

    def do_HEAD(self):
        self.count("HEAD " + self.path)
        parts, path_only, query = self.split_path()
        try:
            if self.is_resolve_cache(parts):
                self.hub_resolve_cache(parts, False)
            elif self.is_resolve(parts):
                self.hub_resolve(path_only, parts, False)
            elif parts[0] == "redirect" and len(parts) >= 3:
                self.redirect_hop(parts, query)
            else:
                self.answer(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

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

    def file_path(self, name):
        path = os.path.join(self.files, os.path.basename(name))
        return path if os.path.isfile(path) else None

    def send_file_head(self, path):
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    # Writes the file's bytes `step` at a time, each flushed and followed by `pause` seconds
    # (0: as fast as the socket takes them).
    def stream_file(self, path, step, pause):
        with open(path, "rb") as f:
            while True:
                data = f.read(step)
                if not data:
                    break
                self.wfile.write(data)
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)

    # NAME's head with its length and its first COUNT bytes; answers the file, open at byte COUNT.
    def send_start(self, name, count):
        path = self.file_path(name)
        self.send_file_head(path)
        f = open(path, "rb")
        self.wfile.write(f.read(count))
        self.wfile.flush()
        return f

    def do_GET(self):
        parts, path_only, query = self.split_path()
        if parts[0] == "_counts":
            with self.lock:
                body = json.dumps(self.counts).encode()
            return self.answer(200, body, [("Content-Type", "application/json")])
        if parts[0] == "_open" and len(parts) == 2:
            self.gate(parts[1]).set()
            return self.answer(200)
        self.count()
        kind = parts[0]
        try:
            if kind == "files" and len(parts) == 2:
                path = self.file_path(parts[1])
                if not path:
                    return self.answer(404)
                self.send_file_head(path)
                self.stream_file(path, CHUNK, 0)
            elif kind == "status" and len(parts) == 2:
                self.answer(int(parts[1]))
            elif kind == "redirect" and len(parts) >= 3:
                self.redirect_hop(parts, query)
            elif kind == "http-redirect":
                port = self.server.server_address[1]
                self.answer(302, b"", [("Location", "http://127.0.0.1:%d/%s" % (port, "/".join(parts[1:])))])
            elif kind == "stall" and len(parts) == 3:
                with self.send_start(parts[2], int(parts[1])):
                    time.sleep(120)
            elif kind == "paced" and len(parts) == 4:
                path = self.file_path(parts[3])
                step, pause = int(parts[1]), int(parts[2]) / 1000.0
                self.send_file_head(path)
                self.stream_file(path, step, pause)
            elif kind == "gated" and len(parts) == 3:
                with self.send_start(parts[2], int(parts[1])) as f:
                    self.gate(parts[2]).wait(120)
                    self.wfile.write(f.read())
            elif kind == "short" and len(parts) == 3:
                path = self.file_path(parts[2])
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                with open(path, "rb") as f:
                    self.wfile.write(f.read(int(parts[1])))
                # The end of the body is the end of the connection: a clean TLS close, so the
                # client sees a complete answer, only a short one.
                self.connection.unwrap()
                self.close_connection = True
                self.wfile = open(os.devnull, "wb")
            elif kind == "stall-head":
                time.sleep(120)
            elif kind == "reset" and len(parts) == 3:
                path = self.file_path(parts[2])
                self.send_file_head(path)
                with open(path, "rb") as f:
                    self.wfile.write(f.read(int(parts[1])))
                self.wfile.flush()
                raw = self.connection
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Closing without a TLS close_notify and with a zero linger time: a TCP reset.
                raw.close()
                self.close_connection = True
                self.wfile = open(os.devnull, "wb")
            elif self.is_resolve_cache(parts):
                self.hub_resolve_cache(parts, True)
            elif self.is_resolve(parts):
                self.hub_resolve(path_only, parts, True)
            elif len(parts) == 6 and parts[2] == "releases" and parts[3] == "download":
                self.answer(302, b"", [("Location", "/files/" + parts[5])])
            elif len(parts) == 6 and parts[0] == "repos" and parts[3] == "releases" and parts[4] == "tags":
                self.release(parts[5])
            elif kind == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                zeros = bytes(CHUNK)
                while True:
                    self.wfile.write(zeros)
            else:
                self.answer(404)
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
    ca, pem, key = make_certificates(args.workdir)
    Handler.files = args.dir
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
