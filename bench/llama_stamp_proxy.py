#!/usr/bin/env python3
"""A llama-server that stamps its stream: the per-token latency bench's pass-through proxy.

Started in llama-server's place (DORV_EDGE_LLAMA_SERVER points here, or bench/run.sh starts it
directly), with llama-server's own arguments. It starts the real server
(DORV_BENCH_REAL_LLAMA_SERVER) on another loopback port and relays every connection to it byte
for byte. Each time a piece of a response has been passed on to the client, every SSE data line
completed by it that carries a text delta is stamped (CLOCK_MONOTONIC, ns) and appended to
DORV_BENCH_STAMPS as "<ns>\t<delta as JSON text>". Without --port (for example --list-devices)
it simply becomes the real server.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

real = os.environ["DORV_BENCH_REAL_LLAMA_SERVER"]
args = sys.argv[1:]
if "--port" not in args:
    os.execv(real, [real] + args)

stamps = open(os.environ["DORV_BENCH_STAMPS"], "a", buffering=1)
stamps_lock = threading.Lock()

at = args.index("--port") + 1
listen_port = int(args[at])
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    upstream_port = probe.getsockname()[1]
args[at] = str(upstream_port)

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(64)

server = subprocess.Popen([real] + args)
signal.signal(signal.SIGTERM, lambda *_: (server.terminate(), os._exit(0)))


def delta_text(line):
    """The text delta a data line carries, or None."""
    if not line.startswith(b"data: ") or line.startswith(b"data: [DONE]"):
        return None
    try:
        event = json.loads(line[6:])
        delta = event["choices"][0]["delta"]
    except (ValueError, KeyError, IndexError, TypeError):
        return None
    text = delta.get("content") or delta.get("reasoning_content")
    return text if isinstance(text, str) and text else None


def pump_up(client, upstream):
    try:
        while data := client.recv(65536):
            upstream.sendall(data)
    except OSError:
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client):
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()  # not up yet: the caller's health poll tries again
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump_up, args=(client, upstream), daemon=True).start()
    pending = b""
    try:
        while data := upstream.recv(65536):
            client.sendall(data)
            passed = time.monotonic_ns()
            pending += data
            *lines, pending = pending.split(b"\n")
            found = [text for text in map(delta_text, lines) if text is not None]
            if found:
                with stamps_lock:
                    for text in found:
                        stamps.write(f"{passed}\t{json.dumps(text)}\n")
    except OSError:
        pass
    finally:
        client.close()
        upstream.close()


def accept():
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
sys.exit(server.wait())
