#!/usr/bin/env bash
# Added latency per streamed token, link inference: this program (bench_inference_tokens) and a
# Node relay, each serving the same stand-in's requests from the same llama-server build through
# the same stamping proxy; median and p99 of (delta frame arrival - SSE line passed) over 2,000+
# tokens, medians of <runs> runs each, interleaved.
# Usage: bench/inference_token_bench.sh <build> <llama-server> <model.gguf> <node dir with ws> [runs=3]
set -euo pipefail
build=$1 real=$2 model=$3 node_dir=$4 runs=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
cp "$here/inference_bench_service.mjs" "$here/inference_relay_node.mjs" "$node_dir/"
export DORV_BENCH_REAL_LLAMA_SERVER=$real LLAMA_ARG_THREADS=${LLAMA_ARG_THREADS:-2}

# Starts the stand-in with a fresh stamps file; sets $stamps, $service_out, $service_pid, $port.
start_service() {
  stamps=$(mktemp) service_out=$(mktemp)
  node "$node_dir/inference_bench_service.mjs" "$stamps" 2000 256 > "$service_out" &
  service_pid=$!
  until grep -q port "$service_out"; do sleep 0.05; done
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$service_out" | head -1)
}
finish_service() {
  wait "$service_pid" 2>/dev/null || true
  grep tokens "$service_out" || echo '{"error":"no report"}'
  rm -f "$stamps" "$service_out"
}

ours() {
  start_service
  DORV_BENCH_STAMPS=$stamps DORV_EDGE_LLAMA_SERVER="$here/llama_stamp_proxy.py" \
    "$build/bench/bench_inference_tokens" "$port" "$model" > /dev/null
  kill "$service_pid"
  finish_service
}

theirs() {
  start_service
  local proxy_port
  proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  DORV_BENCH_STAMPS=$stamps python3 "$here/llama_stamp_proxy.py" --model "$model" --host 127.0.0.1 \
    --port "$proxy_port" --ctx-size 4096 > /dev/null 2>&1 &
  local proxy_pid=$!
  until curl -sf "http://127.0.0.1:$proxy_port/health" > /dev/null; do sleep 0.1; done
  node "$node_dir/inference_relay_node.mjs" "$port" "http://127.0.0.1:$proxy_port"
  kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true
  kill "$service_pid"
  finish_service
}

results=$(for i in $(seq "$runs"); do echo "ours $(ours)"; echo "node $(theirs)"; done)
echo "$results" | sed 's/^/inference tokens, /'
node -e '
  const rows = process.argv[1].split("\n").map((l) => [l.slice(0, 4), JSON.parse(l.slice(5))]);
  const med = (xs) => { xs.sort((a, b) => a - b); return xs[Math.floor((xs.length - 1) / 2)]; };
  const pick = (who, key) => med(rows.filter(([w, r]) => w === who && r[key] !== undefined).map(([, r]) => r[key]));
  const [om, op, nm, np] = [pick("ours", "median_us"), pick("ours", "p99_us"), pick("node", "median_us"), pick("node", "p99_us")];
  console.log(`inference per-token latency, median of runs: this program median ${om.toFixed(0)} us / p99 ${op.toFixed(0)} us; ` +
    `Node relay median ${nm.toFixed(0)} us / p99 ${np.toFixed(0)} us; median ratio ${(om / nm).toFixed(2)} (goal <= 1.0)`);
' "$results"
