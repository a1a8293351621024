#!/usr/bin/python3
"""Stand-in for the Dorv service's websocket endpoint, on 127.0.0.1 (ws, or wss with --cert).

Speaks the real protocol with Debian's python3-websockets: the token arrives in the
Sec-WebSocket-Protocol header ("dorv-token, {token}"), the service answers heartbeat pings
with {"type":"pong"}, and ends connections with close codes 1008 or 4404 when told to.

Each connection follows the next entry of --script (a JSON list; the last entry repeats):
  "status": N          refuse the upgrade with HTTP status N (401, 403, 404, 500 ...)
  "echo": "dorv-token" (default) | "token" | "none" | any other text
                       the Sec-WebSocket-Protocol of the 101 answer ("token": the offered
                       token entry; "none": no header; other text: that text, not offered)
  "pong": true         (default) answer {"action":"ping"} with {"type":"pong"}
  "report_frames": true  (default) report each frame received; false for a long run of
                       heartbeats, whose reports would fill the test's memory
  "echo_requests": true  answer {"action":"echo", ...} frames with the same object, "type":"echo"
  "send": [frames]     text frames to send once open (objects are sent as compact JSON);
                       "{port}" in them becomes the port the stand-in listens on
  "repeat": {"frames": [frames], "every_ms": N, "count": K}
                       after "send", send these frames K times, N ms apart ("{n}" in them
                       becomes the round's number)
  "send_binary": N     send one binary frame of N bytes after "send"
  "send_after_ms": N   wait before sending
  "close": code|null   close after "close_after_ms" (default 0) with that code, or a close
                       frame without a code for null
  "drop_after_ms": N   drop the TCP connection without a close frame after N ms
  "stop_reading_after_ms": N  stop reading the socket after N ms (a stalled service: the
                       client's writes fill the kernel's buffers and then wait)
  "stall_reading": {"after_ms": N, "for_ms": M}
                       stop reading the socket after N ms and go on M ms later (the client's
                       writes meanwhile fill the kernel's buffers and are taken in part)
  "receive_buffer": N  the socket's receive buffer in bytes (the kernel's own growth turned
                       off), so that a stalled service holds a known, small amount unread

With --stdin-frames, each line read from standard input is sent as one text frame on every
open connection (in order), after which {"event":"sent","count":n,"conns":[i, ...]} reports
the number of connections it went to, and which. The line "!drop" instead drops every open connection's TCP connection
without a close frame. "!pause_reading" and "!resume_reading" stop and resume reading every
open connection's socket at once, ahead of frames still waiting to be sent (reported as
"reading_paused" and "reading_resumed" per connection, with no "sent"), so that a test decides
how long a stall lasts.

Plain HTTP GETs (requests without an Upgrade header) are answered from --files, a JSON object
mapping a path to a file: 200 with the file's bytes, or 404; the connection script is not used.

Events go to standard output as JSON lines, each with "t" (seconds, monotonic):
  {"event":"listening","port":P}
  {"event":"upgrade","conn":i,"path":..., "headers":[[name, value], ...]}
  {"event":"http","path":...,"status":s}
  {"event":"open","conn":i}
  {"event":"frame","conn":i,"text":...}   (binary frames: "bytes": n)
  {"event":"reading_paused","conn":i}, {"event":"reading_resumed","conn":i}  ("stall_reading",
                                          "!pause_reading", "!resume_reading")
  {"event":"closed","conn":i,"code":c}    (c: the client's close code, 1005 for none, 1006 for
                                          no close frame)
"""

import argparse
import asyncio
import http
import json
import socket
import ssl
import sys
import time

import websockets
from websockets.frames import Close
from websockets.legacy.server import WebSocketServerProtocol


def emit(**event):
    event["t"] = time.monotonic()
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Service:
    def __init__(self, script):
        self.script = script
        self.count = 0

    def next_plan(self):
        plan = self.script[min(self.count, len(self.script) - 1)]
        self.count += 1
        return self.count - 1, plan


OPEN = set()


def hold_reading(ws, conn):
    """Stops reading the socket until release_reading. The protocol's own stream reader pauses
    and resumes the transport as its buffer fills and drains; while held, its resumption must
    not end the stall early."""
    transport = ws.transport
    transport.resume_reading = lambda: None
    type(transport).pause_reading(transport)
    emit(event="reading_paused", conn=conn)


def release_reading(ws, conn):
    transport = ws.transport
    if "resume_reading" in vars(transport):
        del transport.resume_reading
    transport.resume_reading()
    emit(event="reading_resumed", conn=conn)


async def forward_stdin():
    """Reads standard input: frames are sent in order by send_lines; the reading commands act at
    once, also while frames before them wait to be sent (a stalled client must be able to make
    the stand-in read again)."""
    loop = asyncio.get_running_loop()
    frames = asyncio.Queue()
    asyncio.ensure_future(send_lines(frames))
    while True:
        line = await loop.run_in_executor(None, sys.stdin.buffer.readline)
        if not line:
            return
        text = line.decode("utf-8").rstrip("\n")
        if text == "!pause_reading":
            for ws in list(OPEN):
                hold_reading(ws, ws.conn)
        elif text == "!resume_reading":
            for ws in list(OPEN):
                release_reading(ws, ws.conn)
        else:
            await frames.put(text)


async def send_lines(frames):
    while True:
        text = await frames.get()
        targets = list(OPEN)
        for ws in targets:
            if text == "!drop":
                ws.transport.abort()
                continue
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass
        emit(event="sent", count=len(targets), conns=[ws.conn for ws in targets])


def make_protocol(service, files):
    class Protocol(WebSocketServerProtocol):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra_headers = self.answer_headers

        def answer_headers(self, path, request_headers):
            echo = self.plan.get("echo", "dorv-token")
            if echo in ("dorv-token", "token", "none"):
                return []
            return [("Sec-WebSocket-Protocol", echo)]

        async def process_request(self, path, request_headers):
            if "Upgrade" not in request_headers:
                name = files.get(path)
                if name is None:
                    emit(event="http", path=path, status=404)
                    return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"
                with open(name, "rb") as f:
                    body = f.read()
                emit(event="http", path=path, status=200)
                return http.HTTPStatus.OK, [("Content-Type", "application/zip")], body
            self.conn, self.plan = service.next_plan()
            emit(event="upgrade", conn=self.conn, path=path,
                 headers=[[k, v] for k, v in request_headers.raw_items()])
            status = self.plan.get("status")
            if status:
                return http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused\n"
            return None

        def select_subprotocol(self, client_subprotocols, server_subprotocols):
            echo = self.plan.get("echo", "dorv-token")
            if echo == "dorv-token" and "dorv-token" in client_subprotocols:
                return "dorv-token"
            if echo == "token" and len(client_subprotocols) > 1:
                return client_subprotocols[1]
            return None

    return Protocol


async def handler(ws, path=None):
    conn, plan = ws.conn, ws.plan
    if "receive_buffer" in plan:
        ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, plan["receive_buffer"])
    emit(event="open", conn=conn)
    OPEN.add(ws)

    async def act():
        await asyncio.sleep(plan.get("send_after_ms", 0) / 1000)
        port = str(ws.local_address[1])
        for frame in plan.get("send", []):
            text = frame if isinstance(frame, str) else json.dumps(frame, separators=(",", ":"))
            await ws.send(text.replace("{port}", port))
        repeat = plan.get("repeat")
        for n in range(repeat["count"] if repeat else 0):
            await asyncio.sleep(repeat["every_ms"] / 1000)
            for frame in repeat["frames"]:
                text = frame if isinstance(frame, str) else json.dumps(frame, separators=(",", ":"))
                await ws.send(text.replace("{port}", port).replace("{n}", str(n)))
        if "send_binary" in plan:
            await ws.send(b"\0" * plan["send_binary"])
        if "close" in plan:
            await asyncio.sleep(plan.get("close_after_ms", 0) / 1000)
            if plan["close"] is None:
                await ws.write_close_frame(Close(1005, ""), b"")
            else:
                await ws.close(code=plan["close"])
        if "stall_reading" in plan:
            await asyncio.sleep(plan["stall_reading"]["after_ms"] / 1000)
            hold_reading(ws, conn)
            await asyncio.sleep(plan["stall_reading"]["for_ms"] / 1000)
            release_reading(ws, conn)
        if "stop_reading_after_ms" in plan:
            await asyncio.sleep(plan["stop_reading_after_ms"] / 1000)
            hold_reading(ws, conn)
        if "drop_after_ms" in plan:
            await asyncio.sleep(plan["drop_after_ms"] / 1000)
            ws.transport.abort()

    actor = asyncio.ensure_future(act())

    try:
        async for message in ws:
            report = plan.get("report_frames", True)
            if isinstance(message, bytes):
                if report:
                    emit(event="frame", conn=conn, bytes=len(message))
                continue
            if report:
                emit(event="frame", conn=conn, text=message)
            try:
                value = json.loads(message)
            except ValueError:
                continue
            if not isinstance(value, dict):
                continue
            if value.get("action") == "ping" and plan.get("pong", True):
                await ws.send('{"type":"pong"}')
            elif value.get("action") == "echo" and plan.get("echo_requests"):
                value["type"] = "echo"
                await ws.send(json.dumps(value, separators=(",", ":")))
    except websockets.ConnectionClosed:
        pass
    finally:
        OPEN.discard(ws)
        actor.cancel()
        emit(event="closed", conn=conn, code=ws.close_code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="[{}]")
    parser.add_argument("--files", default="{}")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--stdin-frames", action="store_true")
    args = parser.parse_args()
    service = Service(json.loads(args.script))
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=make_protocol(service, json.loads(args.files)),
                                subprotocols=["dorv-token"], ssl=tls, max_size=None,
                                ping_interval=None, close_timeout=2) as server:
        port = server.sockets[0].getsockname()[1]
        emit(event="listening", port=port)
        if args.stdin_frames:
            asyncio.ensure_future(forward_stdin())
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
