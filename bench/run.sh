#!/usr/bin/env bash
# Runs the benchmarks (inside scripts/test-session.sh, so there is an X server).
# Start-up: exec -> first command answered from the page, median of 12 runs interleaved with a
# bare WebKitGTK program that loads one page from a custom scheme and makes one request; once
# on a quiet machine and once with every core busy.
set -euo pipefail
build=${1:-build}
now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The program's resident memory (kB) once the first command is answered, and whether the
# deep-link registration that setup runs beside the first window had already finished then
# (its mimeapps.list is the last thing it writes).
startup_app() {
  local home; home=$(mktemp -d)
  local start; start=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/.config DORV_LOG=dorv_shell::ipc=debug \
    "$build/Quorvanyle" > "$home/log" 2>&1 &
  local pid=$!
  until grep -q "ipc: answered" "$home/log" 2>/dev/null; do sleep 0.005; done
  local took=$(( $(now_ms) - start ))
  local rss; rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  local registered=no; [ -e "$home/.config/mimeapps.list" ] && registered=yes
  echo "$took $rss $registered"
  # The page lists the ALSA capture devices at once; a process that ends inside that listing can
  # leave the JACK plugin's shared lock (/dev/shm/jack_db-UID) held, and every later listing on
  # the machine then hangs. Let it finish before the program is stopped.
  local i
  for i in $(seq 400); do
    grep -q "ipc: answered recording_list_input_devices" "$home/log" && break
    sleep 0.025
  done
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$home"
}

startup_bare() {
  local out; out=$(mktemp)
  local start; start=$(now_ms)
  "$build/bench/bench_bare_webkit" > "$out" 2>/dev/null &
  local pid=$!
  until grep -q answered "$out"; do sleep 0.005; done
  local at; at=$(awk '/answered/ {print $2}' "$out")
  echo $(( at - start ))
  kill $pid; wait $pid 2>/dev/null || true
  rm -f "$out"
}

# Twelve rounds, the program and the bare page taking turns, so a slow moment of the machine
# falls on both.
startup_round() {
  local label=$1 app_runs bare_runs i
  app_runs=$(mktemp); bare_runs=$(mktemp)
  for i in $(seq 12); do
    startup_app >> "$app_runs"
    startup_bare >> "$bare_runs"
  done
  local app bare rss early
  app=$(cut -d' ' -f1 "$app_runs" | median)
  rss=$(cut -d' ' -f2 "$app_runs" | median)
  early=$(grep -c ' no$' "$app_runs" || true)
  bare=$(median < "$bare_runs")
  echo "start-up (exec -> first command answered), median of 12 interleaved, $label: program ${app} ms, bare WebKitGTK ${bare} ms, ratio $(awk "BEGIN {printf \"%.2f\", $app/$bare}"); resident ${rss} kB at the first answer; deep-link registration still running at the first answer in ${early} of 12"
  rm -f "$app_runs" "$bare_runs"
}

startup_round "quiet machine"
if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$(nproc)" --quiet &
  startup_stress=$!
  startup_round "under stress-ng --cpu $(nproc)"
  kill "$startup_stress"; wait "$startup_stress" 2>/dev/null || true
fi
"$build/bench/bench_bridge"
# fs read_file of a 200 MiB file from the page, beside `cat` of the same (cached) file.
big=$(mktemp)
head -c $((200 * 1024 * 1024)) /dev/urandom > "$big"
cat "$big" > /dev/null
cat_start=$(date +%s%N); cat "$big" > /dev/null; cat_ms=$(( ($(date +%s%N) - cat_start) / 1000000 ))
echo "cat of the same 200 MiB file to /dev/null: ${cat_ms} ms"
"$build/bench/bench_fs_read" "$big"
rm -f "$big"
"$build/bench/bench_assets"
# Durable files: medians of 5 interleaved repetitions (the disk is shared, so single runs are noisy).
"$build/bench/bench_durable" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
# The agent journal at its limits beside python3's json module; open with recovery; replays.
"$build/bench/bench_journal"
# A prompt turn's fixed cost in the journal (admission, started, terminal) on this disk.
"$build/bench/bench_admission"
# Inbound frame parsing: the worst shapes per MB beside a flat frame of the same size.
"$build/bench/bench_frame_parse"
"$build/bench/bench_acp_registry"
# Process-group retirement of 1, 10 and 100 processes; the /proc scan per entry.
"$build/bench/bench_acp_retire"
# The link: this program against Node's ws client (with its native bufferutil add-on, both
# installed by scripts/install-deps.sh), each alone against the same stand-in on loopback;
# on a quiet machine, then with stress-ng keeping half and all of the cores busy. Two stand-ins: Node's
# ws server, and bench_link_lean_server, whose own share of a round trip is a few
# microseconds (Node's server adds tens of its own to every trip, the same for both clients).
link_node=${DORV_BENCH_NODE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dorv/bench-link-node}
link_round() {
  local label=$1 server_out port ours theirs server_pid
  shift
  server_out=$(mktemp)
  "$@" > "$server_out" &
  server_pid=$!
  until grep -q port "$server_out"; do sleep 0.05; done
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$server_out")
  ours=$("$build/bench/bench_link" "$port")
  theirs=$(node "$link_node/link_bench_node.mjs" "$port")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  rm -f "$server_out"
  echo "link ($label), this program: $ours"
  echo "link ($label), Node ws:      $theirs"
  node -e '
    const [label, a, b] = [process.argv[1], JSON.parse(process.argv[2]), JSON.parse(process.argv[3])];
    const r = (x, y) => (x / y).toFixed(2);
    console.log(`link ratios (${label}; this program / Node ws, above 1 is better): ` +
      `200-byte frames/s ${r(a.small.fps, b.small.fps)}, 64 KiB MB/s ${r(a.large.mbps, b.large.mbps)}, ` +
      `round trip ${r(b.round_trip.median_us, a.round_trip.median_us)}, ` +
      `CPU per 200-byte frame ${r(b.small.cpu_us_per_frame, a.small.cpu_us_per_frame)}, ` +
      `CPU per round trip ${r(b.round_trip.cpu_us_per_trip, a.round_trip.cpu_us_per_trip)}`);
  ' "$label" "$ours" "$theirs"
}
if command -v node >/dev/null && [ -d "$link_node/node_modules/ws" ]; then
  cp bench/link_bench_server.mjs bench/link_bench_node.mjs "$link_node/"
  node_stand_in=(node "$link_node/link_bench_server.mjs")
  lean_stand_in=("$build/bench/bench_link_lean_server")
  link_round "quiet, Node stand-in" "${node_stand_in[@]}"
  link_round "quiet, lean stand-in" "${lean_stand_in[@]}"
  # Half the cores busy (a spare CPU remains, so the link thread polls between frames), then
  # every core busy (it sleeps between frames and each trip pays the wake-ups).
  if command -v stress-ng >/dev/null; then
    for busy in $(( ($(nproc) + 1) / 2 )) "$(nproc)"; do
      stress-ng --cpu "$busy" --quiet &
      stress_pid=$!
      link_round "stress-ng --cpu $busy, Node stand-in" "${node_stand_in[@]}"
      link_round "stress-ng --cpu $busy, lean stand-in" "${lean_stand_in[@]}"
      # Its workers as well: a worker that outlived its parent would load every later bench.
      pkill -TERM -P "$stress_pid" 2>/dev/null || true
      kill "$stress_pid"; wait "$stress_pid" 2>/dev/null || true
    done
  fi
else
  echo "link: Node's ws is not installed (scripts/install-deps.sh installs it)"
fi
# Agent turn state over the link against a 1024-entry journal, beside MCP pings on the same link.
if command -v node >/dev/null && [ -d "$link_node/node_modules/ws" ]; then
  cp bench/agent_turn_bench_server.mjs "$link_node/"
  turn_out=$(mktemp)
  node "$link_node/agent_turn_bench_server.mjs" > "$turn_out" &
  turn_pid=$!
  until grep -q port "$turn_out"; do sleep 0.05; done
  "$build/bench/bench_agent_turn" "$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$turn_out")" || true
  kill "$turn_pid"; wait "$turn_pid" 2>/dev/null || true
  rm -f "$turn_out"
fi
bash "$(dirname "$0")/decode_bench.sh" "$build"

# Model downloads: download_model of a 1 GiB file beside curl -o + sha256sum, same loopback host.
"$build/bench/bench_model_download" 1024 5
# Local model streaming: llama_stream_chat beside curl -N on the same warm llama-server.
if [ -x "$build/llama-server" ] && command -v curl >/dev/null; then
  LLAMA_ARG_THREADS=2 "$build/bench/bench_llama_stream" "$build/llama-server" \
    "${DEPS_DIR:-third_party}/llama/models/tiny-random.gguf" 20 512
fi
# Link inference: added latency per streamed token beside a Node relay (needs the ws package).
if [ -x "$build/llama-server" ] && [ -d "$link_node/node_modules/ws" ]; then
  bash "$(dirname "$0")/inference_token_bench.sh" "$build" "$build/llama-server" \
    "${DEPS_DIR:-third_party}/llama/models/tiny-random.gguf" "$link_node" 3
fi
# MCP: start-to-ready, sync and stop-all, and tools/call round trips, each beside the SDK client.
"$build/bench/bench_mcp" "$(cd "$(dirname "$0")/.." && pwd)"
# What one agent output line costs in memory; what 40 lines of 4 MiB leave behind.
"$build/bench/bench_acp_line_memory"
# The ACP channel: round trips and streamed notifications beside the ACP SDK's client.
if [ -d "$(dirname "$0")/../tests/peers/acp/node_modules/@agentclientprotocol/sdk" ]; then
  "$build/bench/bench_acp" "$(cd "$(dirname "$0")/.." && pwd)"
  # Agent sessions: fresh opens and binds of bound conversations at 1 and 128 bindings.
  "$build/bench/bench_acp_sessions" "$(cd "$(dirname "$0")/.." && pwd)"
  # Prompt turns: turns/s, per-chunk latency and the journal's fixed cost, beside the SDK client.
  "$build/bench/bench_acp_turn" "$(cd "$(dirname "$0")/.." && pwd)"
  echo "sdk client: $(node "$(dirname "$0")/acp_turn_bench_sdk.mjs" "$(cd "$(dirname "$0")/.." && pwd)" 300 2000)"
fi
# Agent turn frames, agent session/update -> service socket through the link with the test host's
# SDK agents, beside a Node relay (the ACP SDK's client and ws) on the same hop.
if ! command -v node >/dev/null || [ ! -d "$link_node/node_modules/ws" ]; then
  echo "acp relay: Node's ws is not installed (scripts/install-deps.sh installs it)"
elif [ ! -d "$(dirname "$0")/../tests/peers/acp/node_modules/@agentclientprotocol/sdk" ]; then
  echo "acp relay: the ACP SDK is not installed in tests/peers/acp (scripts/install-deps.sh installs it)"
else
  cp bench/acp_relay_bench_service.mjs bench/acp_relay_node.mjs "$link_node/"
  "$build/bench/bench_acp_relay" "$(cd "$(dirname "$0")/.." && pwd)" "$link_node"
fi
# The edge MCP server over the link, beside the SDK's direct call (needs the ws package above).
if [ -d "$link_node/node_modules/ws" ]; then
  cp bench/edge_mcp_bench_service.mjs "$link_node/"
  "$build/bench/bench_edge_mcp" "$(cd "$(dirname "$0")/.." && pwd)" "$link_node/edge_mcp_bench_service.mjs"
fi
# Protected-browser driver: one login cycle through the driver beside playwright-core alone.
if [ -x /usr/bin/chromium ]; then
  node "$(dirname "$0")/browser_bench.cjs"
fi
# The meeting detector: the microphone probe per call and the idle detector over 60 s, each
# beside a minimal libpulse program on the same server.
"$build/bench/bench_detector" 200 60
# Nemotron streaming diarizer over 60 minutes with graphs of realistic size, beside a bare loop.
nemotron_pack=$(mktemp -d)
/usr/bin/python3 "$(dirname "$0")/../edge-stt/tests/fixtures/make_nemotron_pack.py" "$nemotron_pack" \
  --hidden 512 --layers 3 --cache 188 --fifo 188 --period 144 --chunk 6 --right 7 --silence 3 --sub 8
"$build/bench/bench_nemotron" "$nemotron_pack" 60
rm -rf "$nemotron_pack"
# Recording stop latency (20 sessions of 3 s) beside a bare two-stream program.
"$build/bench/bench_stop_latency" 20 3
# Native vault reads: read_native_secret_field beside bare libsecret and secret-tool, 4 readers.
"$build/bench/bench_keychain" 500 5
# Starting a child: through the keeper beside one started by the program and bare posix_spawn.
"$build/bench/bench_spawn" 2000 5
# Transcription pipeline: chunk planning and a whole job beside bare loops, and the per-chunk
# job.json rewrite as the record grows.
for mode in vad pipeline record; do "$build/bench/bench_pipeline" "$mode"; done
# The microphone path's CPU through an ALSA file PCM beside sox (median of 9 per row).
"$build/bench/bench_mic_cpu" 9
# A 10-minute live session, commit -> result frame through the link and the transcription
# runtime, beside the bare sherpa-onnx program over the same chunk spans (medians of 5).
"$build/bench/bench_stt_commit" 10 5
