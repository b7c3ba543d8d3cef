#!/usr/bin/env node
// vardlen-gate events (Node.js 18 or later, built-in fetch, no packages).
//
// Launches a session, opens a server-sent event stream of its trades, account and state, buys
// at market and closes the position again while printing what the stream says, then shuts the
// session down, which ends the stream.
//
//     node examples/events.mjs
//
// Settings come from the environment, as for examples/quickstart.mjs: VG_URL
// (http://127.0.0.1:8768), VG_TOKEN, VG_SESSION (evjs), VG_LOGIN, VG_PASSWORD, VG_SERVER
// (51234567, demo1234, VardlenSim-Demo), VG_TRADE_SYMBOL (EURUSD), VG_VOLUME (0.1).
//
// Exit code 0 when everything worked, 1 on an error answer, a refused trade or a stream that
// ended early.

const env = process.env;
const URL = (env.VG_URL ?? "http://127.0.0.1:8768").replace(/\/+$/, "");
const TOKEN = env.VG_TOKEN ?? "";
const SESSION = env.VG_SESSION ?? "evjs";
const LOGIN = Number(env.VG_LOGIN ?? 51234567);
const PASSWORD = env.VG_PASSWORD ?? "demo1234";
const SERVER = env.VG_SERVER ?? "VardlenSim-Demo";
const TRADE_SYMBOL = env.VG_TRADE_SYMBOL ?? "EURUSD";
const VOLUME = Number(env.VG_VOLUME ?? 0.1);

const TRADE_ACTION_DEAL = 1;
const ORDER_TYPE_BUY = 0, ORDER_TYPE_SELL = 1;
const RETCODE_DONE = 10009;

const auth = TOKEN ? { Authorization: `Bearer ${TOKEN}` } : {};

// One JSON-RPC call (as in examples/quickstart.mjs).
async function call(method, params = {}, session = "") {
  const response = await fetch(session ? `${URL}/${session}/` : `${URL}/`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...auth },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  const answer = await response.json();
  if (answer.error) throw new Error(`${method}: ${answer.error.code} ${answer.error.message}`);
  return answer.result;
}

// The stream's events as { name, id, data }: lines split off the streamed body, comment lines
// (":") skipped, a blank line ends an event. Ends when the service closes the stream.
async function* readEvents(body) {
  const decoder = new TextDecoder();
  let buffer = "", name = "", id = null, data = [];
  for await (const chunk of body) {
    buffer += decoder.decode(chunk, { stream: true });
    let newline;
    while ((newline = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, newline).replace(/\r$/, "");
      buffer = buffer.slice(newline + 1);
      if (line === "") {
        if (data.length) yield { name: name || "message", id, data: JSON.parse(data.join("\n")) };
        name = "";
        data = [];
      } else if (!line.startsWith(":")) {
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
        if (field === "event") name = value;
        else if (field === "id") id = Number(value);
        else if (field === "data") data.push(value);
      }
    }
  }
}

// Resolves when `test` holds for an event the listener has seen (at most 30 s).
const seen = [];
const waiters = [];
function waitFor(what, test) {
  if (seen.some(test)) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} event`)), 30000);
    waiters.push({ test, resolve: () => { clearTimeout(timer); resolve(); } });
  });
}

function show({ name, id, data }) {
  if (name === "trades" && data.deal) {
    const d = data.deal;
    console.log(`deal ${d.ticket} ${d.symbol} ${d.volume} at ${d.price} (event ${id})`);
  } else if (name === "trades" && data.position) {
    const p = data.position;
    console.log(data.change === "added" ? `position ${p.ticket} ${p.symbol} opened at ${p.price_open}`
                                        : `position ${p.ticket} ${data.change}`);
  } else if (name === "account") {
    console.log(`account: equity ${data.equity}, margin ${data.margin}`);
  } else if (name === "session") {
    console.log(`session ${data.id}: ${data.state}, connected ${data.connected}`);
  } else if (name === "end") {
    console.log(`stream ended: ${data.reason}`);
  } else {
    console.log(`${name}: ${JSON.stringify(data)}`); // lagged, reset
  }
}

async function main() {
  await call("bridge.launch", { id: SESSION, login: LOGIN, password: PASSWORD, server: SERVER });
  console.log(`session ${SESSION} launched`);
  let listening;
  try {
    const response = await fetch(`${URL}/${SESSION}/?trades&account&session`, {
      headers: { Accept: "text/event-stream", ...auth },
    });
    // A refusal is a JSON answer holding a JSON-RPC error instead of a stream.
    if (!(response.headers.get("content-type") ?? "").startsWith("text/event-stream")) {
      const { error } = await response.json();
      throw new Error(`stream refused: ${error.code} ${error.message}`);
    }
    listening = (async () => {
      for await (const event of readEvents(response.body)) {
        show(event);
        seen.push(event);
        for (const w of waiters.filter((w) => w.test(event))) w.resolve();
      }
    })();

    // The current account figures come first; once they are there, every trade is an event.
    await waitFor("account", (e) => e.name === "account");
    const sent = await call("mt5.order_send", { request: {
      action: TRADE_ACTION_DEAL, symbol: TRADE_SYMBOL, volume: VOLUME, type: ORDER_TYPE_BUY,
      deviation: 20 } }, SESSION);
    if (sent.retcode !== RETCODE_DONE) {
      console.error(`buy refused: retcode ${sent.retcode} ${sent.comment}`);
      return 1;
    }
    await waitFor("deal", (e) => e.data.deal?.ticket === sent.deal);
    const added = (e) => e.data.change === "added" && e.data.position?.ticket === sent.order;
    await waitFor("position", added);
    const position = seen.find(added).data.position;

    const closed = await call("mt5.order_send", { request: {
      action: TRADE_ACTION_DEAL, symbol: TRADE_SYMBOL, volume: position.volume,
      type: ORDER_TYPE_SELL, position: position.ticket, deviation: 20 } }, SESSION);
    if (closed.retcode !== RETCODE_DONE) {
      console.error(`close refused: retcode ${closed.retcode} ${closed.comment}`);
      return 1;
    }
    await waitFor("position removed",
                  (e) => e.data.change === "removed" && e.data.position?.ticket === position.ticket);
  } finally {
    await call("bridge.shutdown", { id: SESSION });
    console.log(`session ${SESSION} shut down`);
  }
  await listening; // the service closes the stream after "end"
  if (!seen.some((e) => e.name === "end")) {
    console.error("the stream did not end");
    return 1;
  }
  return 0;
}

try {
  process.exitCode = await main();
} catch (e) {
  console.error(`error: ${e.cause ? `cannot reach ${URL}: ${e.cause.message ?? e.cause}` : e.message}`);
  process.exitCode = 1;
}
// An early failure may leave the stream open: do not wait for it.
if (process.exitCode) process.exit();
