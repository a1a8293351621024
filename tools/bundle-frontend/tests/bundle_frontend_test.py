#!/usr/bin/env python3
"""The bundler against node: a page's bundle must do what its module graph does, and module
forms it does not understand must fail the build with the file and line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLER = os.path.join(HERE, "..", "bundle_frontend.py")
NODE = shutil.which("node")

PAGE = """<!doctype html>
<html><head><script type="module" src="/assets/main.js"></script></head><body></body></html>
"""

# Every form the bundler understands, with shared and renamed imports, evaluation order and a
# module imported twice (it must run once).
GRAPH = {
    "main.js": """import { twice, label as name } from "./lib/util.js";
import * as counter from "./counter.js";
import {
  Shape,
  load,
} from "./lib/shape.js";
log("main " + twice(21) + " " + name + " " + counter.count());
log(new Shape(3).area() + " " + (await_free_check()));
function await_free_check() { return typeof load; }
""",
    "lib/util.js": """import * as counter from "../counter.js";
counter.bump();
log("util");
export function twice(x) { return 2 * x; }
export const label = "util-label";
""",
    "lib/shape.js": """import { twice } from "./util.js";
export class Shape {
  constructor(side) { this.side = side; }
  area() { return twice(this.side * this.side) / 2; }
}
export async function load() { return 1; }
""",
    "counter.js": """let n = 0;
log("counter");
export function bump() { n += 1; }
export function count() { return n; }
""",
}


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run_bundler(source, output):
    return subprocess.run([sys.executable, BUNDLER, source, output], capture_output=True, text=True)


def node_output(script, module):
    prelude = "globalThis.log = (s) => console.log(s);\n"
    if module:
        args = [NODE, "--input-type=module", "-e", prelude + f"await import({script!r});"]
    else:
        args = [NODE, "-e", prelude + f"require({script!r});"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@unittest.skipIf(NODE is None, "node is not installed")
class Bundle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.source = os.path.join(self.dir, "src")
        self.output = os.path.join(self.dir, "out")
        write_tree(self.source, {"index.html": PAGE, "other.txt": "kept"})

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_bundle_does_what_the_module_graph_does(self):
        write_tree(os.path.join(self.source, "assets"), GRAPH)
        done = run_bundler(self.source, self.output)
        self.assertEqual(done.returncode, 0, done.stderr)

        with open(os.path.join(self.output, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn('<script defer src="/assets/main.bundle.js"></script>', page)
        self.assertNotIn('type="module"', page)
        with open(os.path.join(self.output, "other.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "kept")
        for name, text in GRAPH.items():  # the modules themselves stay as they were
            with open(os.path.join(self.output, "assets", name), encoding="utf-8") as f:
                self.assertEqual(f.read(), text)

        modules = node_output(os.path.join(self.source, "assets", "main.js"), module=True)
        bundled = node_output(os.path.join(self.output, "assets", "main.bundle.js"), module=False)
        self.assertEqual(modules[0], 0, modules[2])
        self.assertEqual(bundled[0], 0, bundled[2])
        self.assertEqual(bundled[1], modules[1])
        self.assertEqual(modules[1].split("\n")[:3], ["counter", "util", "main 42 util-label 1"])

    def test_forms_it_cannot_bundle_fail_with_the_file_and_line(self):
        cases = [
            ({"main.js": 'import x from "./a.js";\n', "a.js": "export const y = 1;\n"},
             "main.js:1: unsupported import form: x"),
            ({"main.js": 'log(1);\nimport "./a.js";\n', "a.js": ""}, "main.js:2: unsupported import form"),
            ({"main.js": 'import { y } from "./a.js";\n', "a.js": "export default 1;\n"},
             "a.js:1: unsupported export form"),
            ({"main.js": 'import { y } from "./a.js";\n', "a.js": "const y = 1;\nexport { y };\n"},
             "a.js:2: unsupported export form"),
            ({"main.js": 'import { y } from "./a.js";\n', "a.js": "export let y = 1;\n"},
             "a.js:1: unsupported export form"),
            ({"main.js": 'import { y } from "somewhere";\n'}, 'only relative imports can be bundled, not "somewhere"'),
            ({"main.js": 'import { y } from "./missing.js";\n'}, "imports missing.js, which does not exist"),
            ({"main.js": 'import { y } from "./a.js";\n', "a.js": 'import { z } from "./main.js";\nexport const y = 1;\n'},
             "import cycle: main.js -> a.js -> main.js"),
        ]
        for files, message in cases:
            with self.subTest(message=message):
                shutil.rmtree(os.path.join(self.source, "assets"), ignore_errors=True)
                write_tree(os.path.join(self.source, "assets"), files)
                done = run_bundler(self.source, self.output)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main()
