#!/usr/bin/env python3
"""The embed tool's sources and tests go through the compiler cache the way the build sends them:
compiled twice with ccache, the second compile of each must be a hit.

The tool is on the way to the program (tool, then the embedded front end, then the program), so
a source ccache refuses is compiled again in every checkout. ccache refuses one whose
preprocessed text holds the assembler's include-a-file directive, which the tool writes out.

    compiler_cache_test.py SOURCE-DIR BUILD-DIR FOLDER...

Every compile of build/compile_commands.json whose source is under one of the FOLDERs (relative
to SOURCE-DIR) is run with ccache and the Makefile's settings (paths hashed relative to the
checkout, the build folder's path left out), in a cache of its own, with objects and
dependency files written to a private folder so that the build folder is left as it was.
Exits 77 (skipped) where ccache is not installed.
"""

import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HITS = ("direct_cache_hit", "preprocessed_cache_hit")
# First-round compiles run side by side, at most this many (ctest is told so, PROCESSORS).
PARALLEL = 3


def compiles(source_dir, build_dir, folders):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    roots = [os.path.realpath(os.path.join(source_dir, folder)) + os.sep for folder in folders]
    picked = []
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if any(path.startswith(root) for root in roots):
            argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            picked.append((os.path.relpath(path, source_dir), entry["directory"], argv))
    return sorted(picked)


def private_outputs(argv, stem):
    """The compile with its object and dependency file moved to `stem`.o / `stem`.d, and without
    a launcher in front (it is added by the caller)."""
    if os.path.basename(argv[0]) == "ccache":
        argv = argv[1:]
    out = []
    moved = {"-o": stem + ".o", "-MF": stem + ".d"}
    i = 0
    while i < len(argv):
        out.append(argv[i])
        if argv[i] in moved and i + 1 < len(argv):
            out.append(moved[argv[i]])
            i += 1
        i += 1
    return out


def results(log_path):
    """The `Result: <counter>` lines ccache writes to its log for one compile."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return [], []
    found = [line.split("Result: ", 1)[1].strip() for line in lines if "Result: " in line]
    return found, lines


def stats(ccache, env):
    text = subprocess.run([ccache, "--print-stats"], env=env, check=True, capture_output=True, text=True).stdout
    counters = {}
    for line in text.splitlines():
        name, _, value = line.partition("\t")
        if value.strip().isdigit():
            counters[name] = int(value)
    return counters


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, build_dir, folders = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), sys.argv[3:]
    ccache = shutil.which("ccache")
    if not ccache:
        print("ccache is not installed: skipped")
        return 77
    picked = compiles(source_dir, build_dir, folders)
    if not picked:
        print(f"FAIL: compile_commands.json names no source under {folders}", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="dorv-compiler-cache-")
    try:
        with open(os.path.join(tmp, "ccache.conf"), "w", encoding="utf-8"):
            pass
        # The user's own ccache settings (a disabled cache, recache, a read-only or remote
        # cache) would change the verdict: only what the Makefile sets, in a cache of our own.
        env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
        env.update(CCACHE_DIR=os.path.join(tmp, "cache"), CCACHE_CONFIGPATH=os.path.join(tmp, "ccache.conf"),
                   CCACHE_BASEDIR=source_dir, CCACHE_NOHASHDIR="true")

        def run(index, round_):
            name, directory, argv = picked[index]
            log = os.path.join(tmp, f"{index}.{round_}.log")
            command = [ccache] + private_outputs(argv, os.path.join(tmp, str(index)))
            done = subprocess.run(command, cwd=directory, env=dict(env, CCACHE_LOGFILE=log),
                                  capture_output=True, text=True)
            return name, done, log

        failures = []

        def check(round_, name, done, log, wanted):
            found, lines = results(log)
            if done.returncode != 0:
                failures.append(f"{name} (compile {round_}): the compiler failed:\n{done.stderr}")
            elif not any(result in wanted for result in found):
                notes = [line for line in lines if "unsupported" in line.lower() or "Result: " in line]
                failures.append(f"{name} (compile {round_}): {found or 'no result'}, wanted one of {list(wanted)}\n  "
                                + "\n  ".join(notes))

        # The first compile fills the cache: it must be stored (a miss), not refused.
        with concurrent.futures.ThreadPoolExecutor(max_workers=PARALLEL) as pool:
            for name, done, log in pool.map(lambda i: run(i, 1), range(len(picked))):
                check(1, name, done, log, ("cache_miss",))
        subprocess.run([ccache, "--zero-stats"], env=env, check=True, capture_output=True)
        for index in range(len(picked)):
            check(2, *run(index, 2), HITS)
        counters = stats(ccache, env)
        hits = sum(counters.get(name, 0) for name in HITS)
        if not failures and hits != len(picked):
            failures.append(f"ccache counted {hits} hits of {len(picked)} second compiles: {counters}")

        for failure in failures:
            print("FAIL: " + failure, file=sys.stderr)
        if failures:
            return 1
        print(f"compiler cache: {len(picked)} sources, each a hit the second time: "
              + ", ".join(name for name, _, _ in picked))
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
