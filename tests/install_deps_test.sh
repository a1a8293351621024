#!/usr/bin/env bash
# install-deps as a new user meets it, and as a second checkout meets it:
# - the dependency cache fills an entry once, even for two checkouts installing at the same
#   moment, and a failed fill leaves no entry behind;
# - scripts/node-deps.sh, on a machine whose only node is Debian 12's 18, leaves a working
#   pinned Node 20 that a second run and a second checkout reuse without installing again; on a
#   machine with Node 20 or later it leaves nothing behind;
# - a second checkout of this commit against the user's cache that this checkout's install
#   filled installs nothing, builds no llama-server, and links to the same files.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_node=$(command -v node)
npm_dir=$(dirname "$(command -v npm)")
real_cache=$(bash -c ". '$repo/scripts/deps-cache.sh'; deps_cache_root")

fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the cache: one fill for two installs at once; nothing left by a failed fill ----------
(
  export XDG_CACHE_HOME=$work/cache
  # shellcheck source=../scripts/deps-cache.sh
  . "$repo/scripts/deps-cache.sh"
  mkfifo "$work/go"
  slow_fill() {
    echo ran >> "$work/fills"
    : > "$work/started"
    read -r _ < "$work/go"
    echo made > "$1/file"
  }
  (deps_cache_fill demo key1 slow_fill && cat "$deps_cache_entry/file" > "$work/a") &
  first=$!
  until [ -e "$work/started" ]; do sleep 0.01; done
  (deps_cache_fill demo key1 slow_fill && cat "$deps_cache_entry/file" > "$work/b") &
  second=$!
  # The second install has the entry's lock file open: it waits for the lock or is past it.
  until ls -l "/proc/$second/fd" 2> /dev/null | grep -q 'key1.lock'; do sleep 0.01; done
  echo go > "$work/go"
  wait "$first" && wait "$second" || fail "an install that met another one failed"
  [ "$(wc -l < "$work/fills")" = 1 ] || fail "two installs at once filled the entry $(wc -l < "$work/fills") times"
  [ "$(cat "$work/a")" = made ] && [ "$(cat "$work/b")" = made ] || fail "an install did not see the filled entry"

  failing_fill() { echo partial > "$1/file"; return 3; }
  status=0
  deps_cache_fill demo key2 failing_fill || status=$?
  [ "$status" = 3 ] || fail "a failed fill answered $status, not its own failure"
  [ -z "$(find "$XDG_CACHE_HOME/dorv/deps/demo" -name 'key2*' ! -name '*.lock')" ] || fail "a failed fill left files behind"
  made_fill() { echo made > "$1/file"; }
  deps_cache_fill demo key2 made_fill && [ "$(cat "$deps_cache_entry/file")" = made ] \
    || fail "a fill after a failed one did not fill"
)

# ---- the private Node 20 ------------------------------------------------------------------
# A node that says it is 18.20 (what Debian 12 ships) but runs everything else, npm included,
# with the real one.
mkdir -p "$work/node18"
cat > "$work/node18/node" <<EOS
#!/bin/sh
case "\$1" in --version | -v) echo v18.20.4; exit 0 ;; esac
exec "$real_node" "\$@"
EOS
chmod +x "$work/node18/node"
node_deps() { # DEPS-DIR PATH
  PATH="$2" XDG_CACHE_HOME="$work/cache" NODE_DEPS_DIR="$1" bash "$repo/scripts/node-deps.sh"
}

# Only Node 18 on PATH: a Node 20 appears, linked from the deps folder.
out=$(node_deps "$work/deps" "$work/node18:$npm_dir:/usr/bin:/bin") || fail "node-deps.sh failed with only Node 18 on PATH"
[[ $out == *"the machine's Node.js v18.20.4 ($work/node18/node) is older than 20"* ]] || fail "it said: $out"
version=$("$work/deps/node/bin/node" --version) || fail "the installed node does not run"
[[ $version == v20.* ]] || fail "the installed node is $version, not 20"
"$work/deps/node/bin/node" -e 'if (typeof fetch !== "function") process.exit(1)' || fail "the installed node cannot run a script"
installed=$(readlink -f "$work/deps/node/bin/node")
[[ $installed == "$work/cache/"* ]] || fail "the node is not the cache's: $installed"
entry_before=$(stat -c %i "$(dirname "$installed")")

# A second run, with the private node first on PATH, and a second checkout: both quiet, both on
# the same installed node.
out=$(node_deps "$work/deps" "$work/deps/node/bin:$work/node18:$npm_dir:/usr/bin:/bin")
[ -z "$out" ] || fail "a second run printed: $out"
out=$(node_deps "$work/deps2" "$work/node18:$npm_dir:/usr/bin:/bin")
[ -z "$out" ] || fail "a second checkout printed: $out"
[ "$(readlink -f "$work/deps2/node/bin/node")" = "$installed" ] || fail "a second checkout has a node of its own"
[ "$(stat -c %i "$(dirname "$installed")")" = "$entry_before" ] || fail "a second checkout installed again"
[[ $("$work/deps/node/bin/node" --version) == v20.* ]] || fail "a second run broke the installed node"

# The machine's own node is 20 or later: it is kept, and no private node shadows it.
if [[ $("$real_node" --version) =~ ^v(2[0-9]|[3-9][0-9]) ]]; then
  node_deps "$work/deps" "$(dirname "$real_node"):$npm_dir:/usr/bin:/bin" || fail "node-deps.sh failed with a Node 20 machine"
  [ ! -e "$work/deps/node" ] || fail "a private node was left beside the machine's Node 20"
fi

# ---- a second checkout of this commit -----------------------------------------------------
server=$(readlink -f "${DEPS_DIR:-$repo/third_party}/llama/bin/llama-server" || true)
if [[ $server != "$real_cache/"* ]]; then
  echo "install-deps: this checkout's llama-server is not the cache's ($server); run make test first"
  exit 77
fi
second=$work/second
mkdir -p "$second"
cp -r "$repo/scripts" "$second/"
for peers in "$repo"/tests/peers/*/package-lock.json; do
  folder=$second/tests/peers/$(basename "$(dirname "$peers")")
  mkdir -p "$folder"
  cp "$(dirname "$peers")/package.json" "$peers" "$folder/"
done
out=$(env -u DEPS_DIR -u NODE_DEPS_DIR bash "$second/scripts/install-deps.sh" test 2>&1) \
  || fail "install-deps failed in a second checkout: $out"
[ -z "$out" ] || fail "install-deps in a second checkout installed or built something: $out"
same() { # PATH-IN-THIS-CHECKOUT PATH-IN-THE-SECOND
  [ "$(readlink -f "$1")" = "$(readlink -f "$2")" ] || fail "$2 is not what $1 is"
}
same "$server" "$second/third_party/llama/bin/llama-server"
same "${DEPS_DIR:-$repo/third_party}/llama/models/tiny-random.gguf" "$second/third_party/llama/models/tiny-random.gguf"
for name in sherpa-onnx onnxruntime-headers silero-vad; do same "$repo/.deps/$name" "$second/.deps/$name"; done
for peers in "$second"/tests/peers/*; do same "$repo/tests/peers/$(basename "$peers")/node_modules" "$peers/node_modules"; done
if [ -e "$repo/.deps/node/bin/node" ]; then same "$repo/.deps/node/bin/node" "$second/.deps/node/bin/node"; fi
echo "install-deps: ok"
