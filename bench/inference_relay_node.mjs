// The per-token latency bench's comparison: a Node relay that serves the stand-in's
// "inference_request" frames the plain way: fetch of the same streaming chat completion through
// the same stamping proxy, each text delta sent as one frame with Node's ws (bufferutil, as
// deployed), then the end frame. Runs until the stand-in says {"type":"bench_done"}.
// Usage: node inference_relay_node.mjs <service port> <llama-server base URL>
import { WebSocket } from "ws";

const [port, base] = process.argv.slice(2);
const socket = new WebSocket(`ws://127.0.0.1:${port}/ws?client_type=desktop`, ["dorv-token", "bench-token"], {
  perMessageDeflate: false,
});

async function relay(frame) {
  const id = frame.request_id;
  const post = () => fetch(`${base}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      messages: frame.messages,
      max_tokens: frame.max_tokens,
      stream: true,
      stream_options: { include_usage: true },
      chat_template_kwargs: { enable_thinking: false },
    }),
  });
  // A pooled connection that the server closed after the last answer fails at once; the
  // request never reached the server, so it is sent again on a fresh one.
  const response = await post().catch(post);
  const decoder = new TextDecoder();
  let pending = "";
  for await (const bytes of response.body) {
    pending += decoder.decode(bytes, { stream: true });
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      if (!line.startsWith("data: ") || line.startsWith("data: [DONE]")) continue;
      const delta = JSON.parse(line.slice(6)).choices?.[0]?.delta;
      if (delta?.content) socket.send(JSON.stringify({ action: "inference_result", request_id: id, delta: delta.content }));
    }
  }
  socket.send(JSON.stringify({ action: "inference_result", request_id: id, done: true }));
}

socket.on("message", (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type === "inference_request") relay(frame);
  else if (frame.type === "bench_done") socket.close();
});
