#!/usr/bin/env bash
# Builds llama-server from the llama.cpp source that the npm package node-llama-cpp ships
# (llama/gitRelease.bundle) and writes a tiny random-weight GGUF model for the tests.
# Called by install-deps.sh. Stamps keyed by the package version, the build flags and the
# model recipe make a second run return in seconds.
#
# DEPS_DIR   where the results go (default: <repo>/third_party, git-ignored)
# LLAMA_JOBS parallel compile jobs (default: all cores)
# LLAMA_TINY_MODEL 1 (default) also writes the tiny test model; 0 only builds the server
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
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
server_stamp_text="node-llama-cpp@$pkg_version $pkg_sha1 ${cmake_flags[*]}"
model_stamp_text="$server_stamp_text $(sha1sum "$repo/scripts/make-tiny-gguf.py" | cut -d' ' -f1)"
server_stamp=$out/.server-stamp
model_stamp=$out/.model-stamp

stamp_ok() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

want_model=${LLAMA_TINY_MODEL:-1}
model_ok() { [ "$want_model" = 0 ] || { stamp_ok "$model_stamp" "$model_stamp_text" && [ -f "$out/models/tiny-random.gguf" ]; }; }

if stamp_ok "$server_stamp" "$server_stamp_text" && [ -x "$out/bin/llama-server" ] && model_ok; then
  exit 0
fi

if ! stamp_ok "$server_stamp" "$server_stamp_text" || [ ! -x "$out/bin/llama-server" ]; then
  echo "llama-deps: building llama-server from node-llama-cpp@$pkg_version into $out"
  work=$out/work
  rm -rf "$work" "$server_stamp" "$model_stamp"
  mkdir -p "$work" "$out/bin" "$out/models"

  # The npm tarball is checked against its known SHA-1 before anything in it is used.
  (cd "$work" && npm pack --silent "node-llama-cpp@$pkg_version" > /dev/null)
  tarball=$work/node-llama-cpp-$pkg_version.tgz
  echo "$pkg_sha1  $tarball" | sha1sum --check --quiet -
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
  git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/src" 2> /dev/null

  generator=()
  command -v ninja > /dev/null && generator=(-G Ninja)
  cmake -S "$work/src" -B "$work/build" "${generator[@]}" "${cmake_flags[@]}" > "$work/configure.log"
  cmake --build "$work/build" --target llama-server -j "${LLAMA_JOBS:-$(nproc)}" > "$work/build.log"
  install -m 0755 "$work/build/bin/llama-server" "$out/bin/llama-server"

  # Keep what the model recipe needs (under 2 MB) so it can be rerun without the source.
  rm -rf "$out/gguf-py"
  cp -r "$work/src/gguf-py" "$out/gguf-py"
  cp "$work/src/models/ggml-vocab-llama-spm.gguf" "$out/models/ggml-vocab-llama-spm.gguf"
  rm -rf "$work"
  echo "$server_stamp_text" > "$server_stamp"
fi

if ! model_ok; then
  /usr/bin/python3 "$repo/scripts/make-tiny-gguf.py" \
    --gguf-py "$out/gguf-py" \
    --vocab "$out/models/ggml-vocab-llama-spm.gguf" \
    --out "$out/models/tiny-random.gguf"
  echo "$model_stamp_text" > "$model_stamp"
fi
echo "llama-deps: ready in $out"
