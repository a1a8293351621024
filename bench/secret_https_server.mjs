// The secret HTTPS benchmark's destination: HTTPS on 127.0.0.1 with a test CA made by openssl
// and a leaf for api.test, answering every request 204 and closing its connection (the secret
// client never reuses one, so neither side of the comparison may).
//
//   node secret_https_server.mjs WORKDIR
// prints {"port": N, "ca": "WORKDIR/ca.pem"} and serves until killed.
import { execFileSync } from "node:child_process";
import { writeFileSync, readFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const [work] = process.argv.slice(2);
const run = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
const p = (name) => join(work, name);
run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"),
    "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=secret bench CA");
run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"),
    "-out", p("server.csr"), "-subj", "/CN=api.test");
writeFileSync(p("server.ext"), "subjectAltName=DNS:api.test\n");
run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
    "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"));

const server = createServer({ key: readFileSync(p("server.key")), cert: readFileSync(p("server.pem")) }, (req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(204, { Connection: "close" });
    res.end();
  });
});
server.keepAliveTimeout = 0;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, ca: p("ca.pem") }) + "\n");
});
