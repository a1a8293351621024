// The brand download benchmark's host: HTTPS on 127.0.0.1 with a test CA made by openssl,
// serving one file held in memory at /file (with Content-Length), the client's stand-in for
// blob storage.
//
//   node brand_bench_server.mjs WORKDIR SIZE_BYTES
// prints {"port": N, "ca": "WORKDIR/ca.pem"} and serves until killed.
import { execFileSync } from "node:child_process";
import { randomFillSync } from "node:crypto";
import { writeFileSync, readFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const [work, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
const run = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
const p = (name) => join(work, name);
run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"),
    "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=brand bench CA");
run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"),
    "-out", p("server.csr"), "-subj", "/CN=files.example.test");
writeFileSync(p("server.ext"), "subjectAltName=DNS:files.example.test,IP:127.0.0.1\n");
run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
    "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"));

const body = Buffer.allocUnsafe(size);
for (let i = 0; i < size; i += 1 << 26) randomFillSync(body, i, Math.min(1 << 26, size - i));

const server = createServer({ key: readFileSync(p("server.key")), cert: readFileSync(p("server.pem")) }, (req, res) => {
  if (req.url !== "/file") {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Length": size, "Content-Type": "application/octet-stream" });
  res.end(body);
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, ca: p("ca.pem") }) + "\n");
});
