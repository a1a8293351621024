#!/usr/bin/env python3
"""Copies a front-end folder and gives each page one classic script instead of its module graph.

WebKit loads an ES module graph level by level (a page's modules, then theirs, ...) and runs its
module loader over every file; on our main page that cost tens of milliseconds before the first
command could leave. Each page's entry module and everything it imports become one deferred
classic script, which runs at the same moment the modules did (after parsing, in import order).

Only the module forms our front end uses are understood; anything else fails the build with
the file and line, so a new form is noticed at once rather than bundled wrongly:
  import { a, b as c } from "./x.js";    import * as x from "./x.js";
  export function f / export async function f / export class C / export const X = ...
The module files stay in the output unchanged (the front-end tests import them directly).

usage: bundle_frontend.py INPUT_DIR OUTPUT_DIR
"""

import json
import os
import re
import shutil
import sys

PAGE_SCRIPT = re.compile(r'<script type="module" src="/assets/([A-Za-z0-9_./-]+)\.js"></script>')
IMPORT = re.compile(r'^import\s+(.+?)\s+from\s+"([^"]+)";[ \t]*$', re.M | re.S)
EXPORT = re.compile(r"^export\s+(?:async\s+function\*?|function\*?|class|const)\s+([A-Za-z_$][\w$]*)", re.M)
ANY_IMPORT_OR_EXPORT = re.compile(r"^\s*(import|export)\b", re.M)


class BundleError(Exception):
    pass


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def module_key(importer, specifier):
    if not specifier.startswith("./") and not specifier.startswith("../"):
        raise BundleError(f'{importer}: only relative imports can be bundled, not "{specifier}"')
    key = os.path.normpath(os.path.join(os.path.dirname(importer), specifier))
    if key.startswith(".."):
        raise BundleError(f'{importer}: "{specifier}" leaves the assets folder')
    return key


def import_binding(importer, text, match):
    clause, specifier = match.group(1).strip(), match.group(2)
    source = json.dumps(module_key(importer, specifier))
    star = re.fullmatch(r"\*\s+as\s+([A-Za-z_$][\w$]*)", clause)
    if star:
        return f"const {star.group(1)} = __modules[{source}];"
    named = re.fullmatch(r"\{([^}]*)\}", clause, re.S)
    if not named:
        raise BundleError(f"{importer}:{line_of(text, match.start())}: unsupported import form: {clause}")
    parts = []
    for item in named.group(1).split(","):
        item = item.strip()
        if not item:
            continue
        renamed = re.fullmatch(r"([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?", item)
        if not renamed:
            raise BundleError(f"{importer}:{line_of(text, match.start())}: unsupported import name: {item}")
        name, alias = renamed.groups()
        parts.append(f"{name}: {alias}" if alias else name)
    return f"const {{ {', '.join(parts)} }} = __modules[{source}];"


def wrap_module(key, text):
    """The module's code as a function that returns its frozen exports."""
    exports = EXPORT.findall(text)
    body = EXPORT.sub(lambda m: m.group(0)[len("export"):].lstrip(), text)
    body = IMPORT.sub(lambda m: import_binding(key, text, m), body)
    left = ANY_IMPORT_OR_EXPORT.search(body)
    if left:
        raise BundleError(f"{key}:{line_of(body, left.start())}: unsupported {left.group(1)} form")
    return (
        f"// {key}\n__modules[{json.dumps(key)}] = (function () {{\n{body.rstrip()}\n"
        f"return Object.freeze({{ {', '.join(exports)} }});\n}})();\n"
    )


def bundle(assets_dir, entry):
    order, done, visiting = [], set(), []

    def visit(key):
        if key in done:
            return
        if key in visiting:
            raise BundleError("import cycle: " + " -> ".join(visiting + [key]))
        path = os.path.join(assets_dir, key)
        if not os.path.isfile(path):
            importer = visiting[-1] if visiting else "page"
            raise BundleError(f"{importer}: imports {key}, which does not exist")
        visiting.append(key)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for match in IMPORT.finditer(text):
            visit(module_key(key, match.group(2)))
        visiting.pop()
        done.add(key)
        order.append((key, text))

    visit(entry)
    modules = "".join(wrap_module(key, text) for key, text in order)
    return f'// Generated at build time from {entry} and its imports.\n(function () {{\n"use strict";\nconst __modules = {{}};\n{modules}}})();\n'


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source, output = argv[1], argv[2]
    if os.path.exists(output):
        shutil.rmtree(output)
    shutil.copytree(source, output)
    assets = os.path.join(output, "assets")
    for name in sorted(os.listdir(output)):
        if not name.endswith(".html"):
            continue
        page_path = os.path.join(output, name)
        with open(page_path, encoding="utf-8") as f:
            page = f.read()
        entries = PAGE_SCRIPT.findall(page)
        if len(entries) > 1:
            raise BundleError(f"{name}: more than one module script")
        if not entries:
            continue
        entry = entries[0]
        bundled = f"{entry}.bundle.js"
        with open(os.path.join(assets, bundled), "w", encoding="utf-8") as f:
            f.write(bundle(assets, entry + ".js"))
        page = PAGE_SCRIPT.sub(f'<script defer src="/assets/{bundled}"></script>', page)
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(page)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except BundleError as error:
        print(f"bundle_frontend: {error}", file=sys.stderr)
        sys.exit(1)
