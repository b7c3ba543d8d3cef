// Drives the service's /mcp endpoint with the official MCP SDK client, over Streamable HTTP
// (MCP_URL, VARDLEN_TOKEN) or over the stdio relay (MCP_STDIO=1: `python -m vardlen_gate.mcp`,
// MCP_PYTHON the interpreter). Runs the steps named on the command line and prints one JSON
// object per step on stdout; the test that starts it (clients/python/tests/test_mcp.py) checks
// them. A step that throws prints {"step":..., "throw": message}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const url = process.env.MCP_URL;
const token = process.env.VARDLEN_TOKEN;
let transport;
if (process.env.MCP_STDIO === "1") {
  transport = new StdioClientTransport({
    command: process.env.MCP_PYTHON || "python3",
    args: ["-m", "vardlen_gate.mcp"],
    env: { ...process.env },
    stderr: "inherit",
  });
} else {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
}
const client = new Client({ name: "vardlen-gate-test", version: "1.0.0" });
await client.connect(transport);

// Each step is a tool call given as JSON: {"step": name, "tool": ..., "arguments": {...}}, or
// "list" for tools/list. A call's "use_token_of" names an earlier step whose token is sent.
const steps = JSON.parse(process.argv[2] || "[]");
const seen = {};
for (const s of steps) {
  try {
    if (s.tool === undefined) {
      const r = await client.listTools();
      console.log(JSON.stringify({ step: s.step, tools: r.tools }));
      continue;
    }
    const args = { ...(s.arguments || {}) };
    if (s.use_token_of) args.confirmation = seen[s.use_token_of]?.structuredContent?.confirmation;
    const r = await client.callTool({ name: s.tool, arguments: args });
    seen[s.step] = r;
    console.log(JSON.stringify({ step: s.step, ...r }));
  } catch (e) {
    console.log(JSON.stringify({ step: s.step, throw: String(e && e.message || e) }));
  }
}
console.log(JSON.stringify({ version: client.getServerVersion(), protocol: transport.protocolVersion ?? null }));
await client.close();
