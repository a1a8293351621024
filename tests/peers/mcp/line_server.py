#!/usr/bin/python3
"""A raw-line MCP server for the client's tests: speaks just enough of the protocol, with
switches for the misbehaviours a real server can show.

  --version V          protocol version of the initialize answer (default 2025-11-25)
  --hang-init          never answer initialize
  --exit-at-once       exit before reading anything
  --garbage            print lines that are not JSON instead of answering
  --flood              print one endless line without a line feed
  --ignore-stdin-close keep running after standard input closes (SIGTERM ignored too)
  --grandchild FILE    start a grandchild ("sleep") in our group; write its pid to FILE
  --escape HOW         the grandchild leaves our group and ignores SIGTERM, the way a
                       detached helper does: "setsid" (a session of its own) or "setpgid"
                       (a group of its own, setpgid(0,0))
  --helpers FILE       start two helpers ("sleep") that ignore SIGTERM, one in a session of
                       its own (setsid), one in a group of its own (setpgid(0,0)); write
                       their pids to FILE, one a line, once both run
  --init-delay S       answer initialize only after S seconds
  --pidfile FILE       write our pid to FILE
  --record FILE        append every line received to FILE (flushed per line)
  --reverse N          hold N "tools/call" requests, then answer them in reverse order
  --notify METHOD      send a notification METHOD right after initialized
  --raw-after-init F   after initialized, copy the bytes of file F to standard output
Other requests: "ping" -> {}, "tools/call" -> {"content":[{"type":"text","text":<args.n>}]},
anything else is left unanswered.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--version", default="2025-11-25")
p.add_argument("--hang-init", action="store_true")
p.add_argument("--exit-at-once", action="store_true")
p.add_argument("--garbage", action="store_true")
p.add_argument("--flood", action="store_true")
p.add_argument("--ignore-stdin-close", action="store_true")
p.add_argument("--grandchild")
p.add_argument("--escape", choices=["setsid", "setpgid"])
p.add_argument("--helpers")
p.add_argument("--init-delay", type=float, default=0)
p.add_argument("--pidfile")
p.add_argument("--record")
p.add_argument("--reverse", type=int, default=0)
p.add_argument("--notify")
p.add_argument("--raw-after-init")
a = p.parse_args()

out = sys.stdout.buffer


def write(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


if a.pidfile:
    with open(a.pidfile, "w") as f:
        f.write(str(os.getpid()))
if a.grandchild:
    def escape():
        if a.escape == "setsid":
            os.setsid()
        else:
            os.setpgid(0, 0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    child = subprocess.Popen(["sleep", "1000"], preexec_fn=escape if a.escape else None)
    with open(a.grandchild, "w") as f:
        f.write(str(child.pid))
if a.helpers:
    def leave(how):
        def escape():
            if how == "setsid":
                os.setsid()
            else:
                os.setpgid(0, 0)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        return escape

    helpers = [subprocess.Popen(["sleep", "1000"], preexec_fn=leave(how)) for how in ("setsid", "setpgid")]
    with open(a.helpers + ".tmp", "w") as f:
        f.write("".join("%d\n" % helper.pid for helper in helpers))
    os.rename(a.helpers + ".tmp", a.helpers)
if a.ignore_stdin_close:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if a.exit_at_once:
    sys.exit(3)
if a.flood:
    chunk = b"x" * 65536
    try:
        while True:
            out.write(chunk)
    except BrokenPipeError:
        sys.exit(0)
if a.garbage:
    try:
        while True:
            out.write(b"this is not JSON\n")
            out.flush()
            time.sleep(0.01)
    except BrokenPipeError:
        sys.exit(0)

record = open(a.record, "a") if a.record else None
held = []
for raw in sys.stdin.buffer:
    line = raw.decode("utf-8", "replace").rstrip("\n")
    if record:
        record.write(line + "\n")
        record.flush()
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if not isinstance(msg, dict):
        continue
    method = msg.get("method")
    if method == "initialize":
        if a.hang_init:
            continue
        if a.init_delay:
            time.sleep(a.init_delay)
        write({"jsonrpc": "2.0", "id": msg["id"], "result": {
            "protocolVersion": a.version, "capabilities": {"tools": {}},
            "serverInfo": {"name": "line-server", "version": "1"}}})
    elif method == "notifications/initialized":
        if a.notify:
            write({"jsonrpc": "2.0", "method": a.notify})
        if a.raw_after_init:
            with open(a.raw_after_init, "rb") as f:
                out.write(f.read())
            out.flush()
    elif method == "ping" and "id" in msg:
        write({"jsonrpc": "2.0", "id": msg["id"], "result": {}})
    elif method == "tools/call" and "id" in msg:
        n = (msg.get("params") or {}).get("arguments", {}).get("n")
        answer = {"jsonrpc": "2.0", "id": msg["id"],
                  "result": {"content": [{"type": "text", "text": str(n)}]}}
        if a.reverse:
            held.append(answer)
            if len(held) == a.reverse:
                for answer in reversed(held):
                    write(answer)
                held = []
        else:
            write(answer)

if a.ignore_stdin_close:
    while True:
        time.sleep(1000)
