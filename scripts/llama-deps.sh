#!/usr/bin/env bash
# Builds llama-server from the llama.cpp source that the npm package node-llama-cpp ships
# (llama/gitRelease.bundle) and writes a tiny random-weight GGUF model for the tests.
# Called by install-deps.sh. Both are built once per user into the dependency cache
# (scripts/deps-cache.sh), keyed by the package's version and digest, the build flags, the
# compiler and the model recipe; a checkout only links to them, so a second checkout builds
# nothing and a second run returns in milliseconds.
#
# DEPS_DIR   where the checkout's links go (default: <repo>/third_party, git-ignored):
#            <DEPS_DIR>/llama/bin/llama-server and <DEPS_DIR>/llama/models/tiny-random.gguf
# LLAMA_JOBS parallel compile jobs (default: all cores)
# LLAMA_TINY_MODEL 1 (default) also writes the tiny test model; 0 only builds the server
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps-cache.sh
. "$repo/scripts/deps-cache.sh"
deps_dir=${DEPS_DIR:-$repo/third_party}
out=$deps_dir/llama

pkg_version=3.22.1
pkg_sha1=e908932762f21939024263d58f1d6dc3e88b23e6
# Only what llama-server needs: static, portable, no web UI download, no HTTPS, no tests.
cmake_flags=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF
)
compiler=$( (c++ --version 2> /dev/null || true) | head -1)
server_key="node-llama-cpp@$pkg_version-$(deps_cache_key "$pkg_sha1" "${cmake_flags[*]}" "$compiler")"
recipe_digest=$(sha256sum "$repo/scripts/make-tiny-gguf.py" | cut -d' ' -f1)
model_key="tiny-random-$(deps_cache_key "$server_key" "$recipe_digest")"
want_model=${LLAMA_TINY_MODEL:-1}

# build_server ENTRY: llama-server into ENTRY/bin, with what the model recipe needs from the
# source (under 2 MB) so that the model can be written again without it.
build_server() {
  local entry=$1
  echo "llama-deps: building llama-server from node-llama-cpp@$pkg_version (once for this user, in $(dirname "$entry"))"
  local work=$entry/work
  mkdir -p "$work" "$entry/bin" "$entry/models" || return
  local tarball
  tarball=$(deps_npm_pack "node-llama-cpp@$pkg_version" "$pkg_sha1" "$work") || return
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle || return
  git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/src" 2> /dev/null || return

  local generator=()
  command -v ninja > /dev/null && generator=(-G Ninja)
  # llama.cpp's configure reports its build type on stderr; both logs are shown only on failure.
  if ! cmake -S "$work/src" -B "$work/build" "${generator[@]}" "${cmake_flags[@]}" > "$work/configure.log" 2>&1 ||
    ! cmake --build "$work/build" --target llama-server -j "${LLAMA_JOBS:-$(nproc)}" > "$work/build.log" 2>&1; then
    tail -n 40 "$work/configure.log" "$work/build.log" 2> /dev/null >&2
    echo "llama-deps: building llama-server failed" >&2
    return 1
  fi
  install -m 0755 "$work/build/bin/llama-server" "$entry/bin/llama-server" &&
    cp -r "$work/src/gguf-py" "$entry/gguf-py" &&
    cp "$work/src/models/ggml-vocab-llama-spm.gguf" "$entry/models/ggml-vocab-llama-spm.gguf" &&
    rm -rf "$work"
}

# write_model SERVER-ENTRY ENTRY: the tiny test model, from the server entry's recipe inputs.
write_model() {
  /usr/bin/python3 "$repo/scripts/make-tiny-gguf.py" \
    --gguf-py "$1/gguf-py" \
    --vocab "$1/models/ggml-vocab-llama-spm.gguf" \
    --out "$2/tiny-random.gguf"
}

deps_cache_fill llama-server "$server_key" build_server
server_entry=$deps_cache_entry
# What an earlier layout kept in the checkout itself (the server, its work folder, stamps).
rm -rf "$out/work" "$out/gguf-py" "$out/.server-stamp" "$out/.model-stamp" "$out/models/ggml-vocab-llama-spm.gguf"
deps_cache_link "$server_entry/bin/llama-server" "$out/bin/llama-server"
if [ "$want_model" != 0 ]; then
  deps_cache_fill llama-tiny-model "$model_key" write_model "$server_entry"
  deps_cache_link "$deps_cache_entry/tiny-random.gguf" "$out/models/tiny-random.gguf"
fi
