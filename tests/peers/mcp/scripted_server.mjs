// A scripted MCP server on the SDK's low-level `Server` over stdio, for the client operations'
// tests: pages, slow or failing listings, and tools whose results take every shape a test
// needs, including shapes the SDK would refuse to send (installed past its result check).
//
//   --tools N            N generated tools "tool-1" … "tool-N" besides the fixed ones below
//   --resources N        N resources "scripted://r/1" … (the first with title, description, MIME type)
//   --page-size K        tools/list and resources/list answer K items a page, with "nextCursor"
//   --endless-pages      every page has a "nextCursor" (the same items again)
//   --list-delay-ms MS   answer each tools/list and resources/list page after MS ms
//   --list-error         answer tools/list and resources/list with a JSON-RPC error
//   --count FILE         append "tools/list" or "resources/list" to FILE per request
//   --record FILE        append {"name", "has_arguments", "arguments"} to FILE per tools/call
//   --pidfile FILE       write our pid to FILE
//   --secret-resource    also list the resource "scripted://r/secret://hidden"
//
// Fixed tools: "echo" ({message} → text), "args" (text: the arguments as JSON, or "absent"),
// "slow" (answers after arguments.ms, default 2000; with arguments.gate, once the file named
// there exists), "error-empty", "error-text",
// "error-false", "two-texts-image", "rpc-error" (a JSON-RPC error), "bad-content-not-array",
// "bad-content-item", "no-content", "structured" (with structuredContent and _meta), "big"
// (a text of arguments.bytes bytes). Resources "scripted://r/N" read as text "resource N";
// "scripted://bad" answers contents that are not an array.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "node", "package.json"));
const { Server } = await import(require.resolve("@modelcontextprotocol/sdk/server/index.js"));
const { StdioServerTransport } = await import(require.resolve("@modelcontextprotocol/sdk/server/stdio.js"));
const { Protocol } = await import(require.resolve("@modelcontextprotocol/sdk/shared/protocol.js"));
const types = await import(require.resolve("@modelcontextprotocol/sdk/types.js"));
const { CallToolRequestSchema, ListToolsRequestSchema, ListResourcesRequestSchema, ReadResourceRequestSchema, McpError } =
  types;

const options = { tools: 0, resources: 0, pageSize: 0, endless: false, listDelay: 0, listError: false };
for (let i = 2; i < process.argv.length; i++) {
  const flag = process.argv[i];
  const value = () => process.argv[++i];
  if (flag === "--tools") options.tools = Number(value());
  else if (flag === "--resources") options.resources = Number(value());
  else if (flag === "--page-size") options.pageSize = Number(value());
  else if (flag === "--endless-pages") options.endless = true;
  else if (flag === "--list-delay-ms") options.listDelay = Number(value());
  else if (flag === "--list-error") options.listError = true;
  else if (flag === "--count") options.count = value();
  else if (flag === "--record") options.record = value();
  else if (flag === "--pidfile") options.pidfile = value();
  else if (flag === "--secret-resource") options.secretResource = true;
  else throw new Error(`unknown flag ${flag}`);
}
if (options.pidfile) fs.writeFileSync(options.pidfile, String(process.pid));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (t) => ({ type: "text", text: t });
const tinyPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const fixedTools = {
  echo: (args) => ({ content: [text(`Echo: ${args?.message ?? ""}`)] }),
  args: (args, params) => ({ content: [text("arguments" in params ? JSON.stringify(params.arguments) : "absent")] }),
  slow: async (args) => {
    if (typeof args?.gate === "string") {
      while (!fs.existsSync(args.gate)) await sleep(10);
    } else {
      await sleep(args?.ms ?? 2000);
    }
    return { content: [text("slow done")] };
  },
  "error-empty": () => ({ content: [], isError: true }),
  "error-text": () => ({ content: [text("it failed")], isError: true }),
  "error-false": () => ({ content: [text("fine")], isError: false }),
  "two-texts-image": () => ({ content: [text("first"), { type: "image", data: tinyPng, mimeType: "image/png" }, text("second")] }),
  "rpc-error": () => {
    throw new McpError(-32000, "tool exploded");
  },
  "bad-content-not-array": () => ({ content: "not a list" }),
  "bad-content-item": () => ({ content: [{ text: "no type" }] }),
  "no-content": () => ({ isError: false }),
  structured: () => ({ content: [text("plain")], structuredContent: { a: 1 }, _meta: { note: "dropped" } }),
  big: (args) => ({ content: [text("x".repeat(args?.bytes ?? 1024))] }),
};

const tools = Object.keys(fixedTools).map((name) => ({
  name,
  description: `fixed tool ${name}`,
  inputSchema: { type: "object", properties: {} },
}));
for (let i = 1; i <= options.tools; i++) {
  // Every other generated tool has no description, to show the fallback.
  const tool = { name: `tool-${i}`, inputSchema: { type: "object", properties: { n: { type: "number" } } } };
  if (i % 2 === 1) tool.description = `generated tool ${i}`;
  tools.push(tool);
}
const resources = [];
for (let i = 1; i <= options.resources; i++) {
  const resource = { uri: `scripted://r/${i}`, name: `resource ${i}` };
  if (i === 1) Object.assign(resource, { title: "The first", description: "first resource", mimeType: "text/plain" });
  resources.push(resource);
}

function append(file, line) {
  if (file) fs.appendFileSync(file, line + "\n");
}

// One page of `items` after `cursor` (the index of the page's first item, as text).
async function page(items, key, cursor, method) {
  append(options.count, method);
  if (options.listDelay) await sleep(options.listDelay);
  if (options.listError) throw new McpError(-32603, `${method} refused by the script`);
  const start = cursor ? Number(cursor) : 0;
  const size = options.pageSize || items.length || 1;
  const result = { [key]: items.slice(start, start + size) };
  if (options.endless) result.nextCursor = String(start);
  else if (start + size < items.length) result.nextCursor = String(start + size);
  return result;
}

if (options.secretResource) resources.push({ uri: "scripted://r/secret://hidden", name: "hidden" });

const server = new Server({ name: "scripted", version: "1.0.0" }, { capabilities: { tools: {}, resources: {} } });
server.setRequestHandler(ListToolsRequestSchema, (request) => page(tools, "tools", request.params?.cursor, "tools/list"));
server.setRequestHandler(ListResourcesRequestSchema, (request) =>
  page(resources, "resources", request.params?.cursor, "resources/list"),
);
server.setRequestHandler(ReadResourceRequestSchema, (request) => {
  const uri = request.params.uri;
  if (uri === "scripted://bad") return { contents: "not a list" };
  if (!uri.startsWith("scripted://r/")) throw new McpError(-32002, `Resource not found: ${uri}`);
  return { contents: [{ uri, mimeType: "text/plain", text: `resource ${uri.slice(13)}` }], _meta: { kept: true } };
});
// Installed past the SDK's own result check, so malformed results really leave.
Protocol.prototype.setRequestHandler.call(server, CallToolRequestSchema, async (request) => {
  const params = request.params;
  append(
    options.record,
    JSON.stringify({ name: params.name, has_arguments: "arguments" in params, arguments: params.arguments ?? null }),
  );
  const tool = fixedTools[params.name];
  if (tool) return tool(params.arguments, params);
  if (params.name.startsWith("tool-")) return { content: [text(`called ${params.name}`)] };
  throw new McpError(-32602, `Tool ${params.name} not found`);
});

await server.connect(new StdioServerTransport());
