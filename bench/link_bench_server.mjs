// Benchmark stand-in for the service's link endpoint (Node's ws server on 127.0.0.1): accepts
// the "dorv-token, {token}" subprotocol offer, counts the frames it receives, echoes
// {"action":"echo",...} requests as {"type":"echo",...}, answers heartbeat pings and answers {"action":"bench_done"}
// with {"type":"bench_count","frames":n,"bytes":b}. Prints {"port":P} when listening.
import { WebSocketServer } from "ws";

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  maxPayload: 64 * 1024 * 1024,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));
server.on("connection", (socket) => {
  let frames = 0;
  let bytes = 0;
  socket.on("message", (data, isBinary) => {
    const text = isBinary ? "" : data.toString();
    if (text.startsWith('{"action":"echo"')) {
      socket.send('{"type":"echo"' + text.slice('{"action":"echo"'.length));
    } else if (text.startsWith('{"action":"bench_done"')) {
      socket.send(JSON.stringify({ type: "bench_count", frames, bytes }));
      frames = 0;
      bytes = 0;
    } else if (text.startsWith('{"action":"ping"')) {
      socket.send('{"type":"pong"}');
    } else {
      frames += 1;
      bytes += data.length;
    }
  });
});
