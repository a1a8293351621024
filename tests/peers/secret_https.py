#!/usr/bin/python3
"""Stand-in for the HTTPS service a secret is sent to: a TLS server on 127.0.0.1 that logs
every request exactly as it arrived (method, path, header lines in order, body) and answers
each path as --script says (paths not named answer 200 with an empty body). One request per
connection: every answer closes it.

Usage: secret_https.py --script JSON --cert PEM --key PEM
A plan (all keys optional):
  "status": N           the status (default 200)
  "body": N             N bytes of body (default 0)
  "chunked": true       send the body chunked, without a Content-Length
  "announce": N         a Content-Length of N (default the body size), then the body bytes
  "stall": true         send the head, then nothing until the client goes away
  "drop_after": N       send the head and N body bytes, then reset the connection

Events go to standard output as JSON lines:
  {"event":"listening","port":P}
  {"event":"request","method":M,"path":P,"headers":[[name,value],...],"body":TEXT}
  {"event":"closed"}   after a stalled answer, once the client has gone away
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time

LOCK = threading.Lock()


def emit(**event):
    with LOCK:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.append([name, value.strip()])
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return method, path, headers, rest[:length]


def wait_gone(conn):
    conn.settimeout(0.1)
    while True:
        try:
            if not conn.recv(1):
                return
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError):
            return


def proc_address(address):
    host, port = address[0], address[1]
    return "%s:%04X" % (socket.inet_aton(host)[::-1].hex().upper(), port)


def wait_client_read_all(conn, limit=60.0):
    """Waits until the client's end of `conn` (a socket of this machine) holds no unread byte: a
    reset discards what the client has not read yet, which would make it another fault. All we
    sent has arrived (nothing unacknowledged on our end) and nothing is left to read on theirs."""
    theirs, ours = proc_address(conn.getpeername()), proc_address(conn.getsockname())
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        queues = {}
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                tx, rx = (int(n, 16) for n in fields[4].split(":"))
                queues[(fields[1], fields[2])] = (tx, rx)
        if queues.get((ours, theirs), (1, 0))[0] == 0 and queues.get((theirs, ours), (0, 1))[1] == 0:
            return
        time.sleep(0.01)


def serve(conn, script):
    try:
        request = read_request(conn)
        if request is None:
            return
        method, path, headers, body = request
        emit(event="request", method=method, path=path, headers=headers,
             body=body.decode("utf-8", "replace"))
        plan = script.get(path.split("?", 1)[0], {})
        status = plan.get("status", 200)
        size = plan.get("body", 0)
        head = f"HTTP/1.1 {status} Scripted\r\nConnection: close\r\n"
        if plan.get("chunked"):
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += f"Content-Length: {plan.get('announce', size)}\r\n"
        if plan.get("stall"):
            # A client that gave up early may be gone before its head is sent: gone all the same.
            try:
                conn.sendall((head + "\r\n").encode())
            except (OSError, ssl.SSLError):
                pass
            else:
                wait_gone(conn)
            emit(event="closed")
            return
        conn.sendall((head + "\r\n").encode())
        if "drop_after" in plan:
            conn.sendall(b"x" * plan["drop_after"])
            wait_client_read_all(conn)
            raw = socket.socket(fileno=conn.detach())
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            return
        piece = b"x" * 16384
        sent = 0
        while sent < size:
            part = piece[:min(len(piece), size - sent)]
            if plan.get("chunked"):
                conn.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                conn.sendall(part)
            sent += len(part)
        if plan.get("chunked"):
            conn.sendall(b"0\r\n\r\n")
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="{}")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    script = json.loads(args.script)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    emit(event="listening", port=listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()

        def handshake_and_serve(raw=raw):
            try:
                conn = tls.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn, script)

        threading.Thread(target=handshake_and_serve, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
