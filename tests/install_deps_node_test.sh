#!/usr/bin/env bash
# scripts/node-deps.sh as a new user meets it: on a machine whose only node is Debian 12's 18 it
# must leave a working pinned Node 20 in the deps folder (and a second run must keep it without
# fetching again); on a machine with Node 20 or later it must leave nothing behind.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_node=$(command -v node)
npm_dir=$(dirname "$(command -v npm)")

# A node that says it is 18.20 (what Debian 12 ships) but runs everything else, npm included,
# with the real one.
mkdir -p "$work/node18"
cat > "$work/node18/node" <<EOF
#!/bin/sh
case "\$1" in --version | -v) echo v18.20.4; exit 0 ;; esac
exec "$real_node" "\$@"
EOF
chmod +x "$work/node18/node"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Only Node 18 on PATH: a Node 20 appears under the deps folder.
PATH="$work/node18:$npm_dir:/usr/bin:/bin" NODE_DEPS_DIR="$work/deps" bash "$repo/scripts/node-deps.sh" \
  || fail "node-deps.sh failed with only Node 18 on PATH"
version=$("$work/deps/node/bin/node" --version) || fail "the installed node does not run"
[[ $version == v20.* ]] || fail "the installed node is $version, not 20"
"$work/deps/node/bin/node" -e 'if (typeof fetch !== "function") process.exit(1)' || fail "the installed node cannot run a script"

# A second run is quick and keeps what is there, even with the private node first on PATH.
stamp_before=$(stat -c %Y "$work/deps/node20/.stamp")
out=$(PATH="$work/deps/node/bin:$work/node18:$npm_dir:/usr/bin:/bin" NODE_DEPS_DIR="$work/deps" bash "$repo/scripts/node-deps.sh")
[ -z "$out" ] || fail "a second run printed: $out"
[ "$(stat -c %Y "$work/deps/node20/.stamp")" = "$stamp_before" ] || fail "a second run installed again"
[[ $("$work/deps/node/bin/node" --version) == v20.* ]] || fail "a second run broke the installed node"

# The machine's own node is 20 or later: it is kept, and no private node shadows it.
if [[ $("$real_node" --version) =~ ^v(2[0-9]|[3-9][0-9]) ]]; then
  PATH="$(dirname "$real_node"):$npm_dir:/usr/bin:/bin" NODE_DEPS_DIR="$work/deps" bash "$repo/scripts/node-deps.sh" \
    || fail "node-deps.sh failed with a Node 20 machine"
  [ ! -e "$work/deps/node" ] || fail "a private node was left beside the machine's Node 20"
fi
echo "node-deps: ok"
