#!/usr/bin/env node
// vardlen-gate quick start (Node.js 18 or later, built-in fetch, no packages).
//
// Launches a session, pulls 1,000 hourly bars of two symbols, buys at market and closes the
// position again, prints the account and shuts the session down.
//
//     node examples/quickstart.mjs
//
// Settings come from the environment; the defaults are the terminal simulator's demo account
// (docs/simulator.md): VG_URL (http://127.0.0.1:8768), VG_TOKEN, VG_SESSION (js1), VG_LOGIN,
// VG_PASSWORD, VG_SERVER (51234567, demo1234, VardlenSim-Demo), VG_SYMBOLS (EURUSD,GBPUSD),
// VG_TRADE_SYMBOL (EURUSD; the simulator trades BTCUSD at weekends), VG_VOLUME (0.1).
//
// Exit code 0 when everything worked, 1 on an error answer or a refused trade.

const env = process.env;
const URL = (env.VG_URL ?? "http://127.0.0.1:8768").replace(/\/+$/, "");
const TOKEN = env.VG_TOKEN ?? "";
const SESSION = env.VG_SESSION ?? "js1";
const LOGIN = Number(env.VG_LOGIN ?? 51234567);
const PASSWORD = env.VG_PASSWORD ?? "demo1234";
const SERVER = env.VG_SERVER ?? "VardlenSim-Demo";
const SYMBOLS = (env.VG_SYMBOLS ?? "EURUSD,GBPUSD").split(",");
const TRADE_SYMBOL = env.VG_TRADE_SYMBOL ?? "EURUSD";
const VOLUME = Number(env.VG_VOLUME ?? 0.1);

const TRADE_ACTION_DEAL = 1;
const ORDER_TYPE_BUY = 0, ORDER_TYPE_SELL = 1;
const RETCODE_DONE = 10009;
const MAGIC = 20250312; // marks this script's orders and positions

let nextId = 0;

// One JSON-RPC call; `session` picks the session by path (POST /<session>/). Tickets and logins
// fit a double exactly, so plain JSON.parse is enough.
async function call(method, params = {}, session = "") {
  const headers = { "Content-Type": "application/json" };
  if (TOKEN) headers.Authorization = `Bearer ${TOKEN}`;
  const response = await fetch(session ? `${URL}/${session}/` : `${URL}/`, {
    method: "POST",
    headers,
    body: JSON.stringify({ jsonrpc: "2.0", id: ++nextId, method, params }),
  });
  // Refusals (401, 403, 413) carry the same JSON envelope as every other answer.
  const answer = await response.json();
  if (answer.error) {
    const { code, message, data } = answer.error;
    throw new Error(`${method}: ${code} ${message}${data ? " " + JSON.stringify(data) : ""}`);
  }
  return answer.result;
}

async function main() {
  const launched = await call("bridge.launch", {
    id: SESSION, login: LOGIN, password: PASSWORD, server: SERVER,
  });
  console.log(`session ${launched.id}: login ${launched.login} on ${launched.server}` +
              ` (${launched.reused ? "reused" : "started"})`);
  if (launched.trade_allowed === false) {
    console.error(`algorithmic trading is off: ${launched.note}`);
    return 1;
  }

  try {
    for (const symbol of SYMBOLS) {
      const { bars } = await call("mt5.copy_rates_from_pos",
                                  { symbol, tf: "H1", start_pos: 0, count: 1000 }, SESSION);
      if (bars.length === 0) {
        console.error(`${symbol}: no bars`);
        return 1;
      }
      const last = bars[bars.length - 1];
      console.log(`${symbol}: ${bars.length} bars, last opened at ${last.time} (server time),` +
                  ` close ${last.close}`);
    }

    const sent = await call("mt5.order_send", { request: {
      action: TRADE_ACTION_DEAL, symbol: TRADE_SYMBOL, volume: VOLUME, type: ORDER_TYPE_BUY,
      deviation: 20, magic: MAGIC, comment: "quickstart" } }, SESSION);
    if (sent.retcode !== RETCODE_DONE) {
      console.error(`buy refused: retcode ${sent.retcode} ${sent.comment}`);
      return 1;
    }
    console.log(`bought ${sent.volume} ${TRADE_SYMBOL} at ${sent.price} (deal ${sent.deal})`);

    const { positions } = await call("mt5.positions_get", { symbol: TRADE_SYMBOL }, SESSION);
    for (const p of positions.filter((p) => p.magic === MAGIC)) {
      const closed = await call("mt5.order_send", { request: {
        action: TRADE_ACTION_DEAL, symbol: TRADE_SYMBOL, volume: p.volume,
        type: p.type === ORDER_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY,
        position: p.ticket, deviation: 20, magic: MAGIC } }, SESSION);
      if (closed.retcode !== RETCODE_DONE) {
        console.error(`close refused: retcode ${closed.retcode} ${closed.comment}`);
        return 1;
      }
      console.log(`closed position ${p.ticket} at ${closed.price}`);
    }

    const account = await call("mt5.account_info", {}, SESSION);
    console.log("account:", JSON.stringify(account));
    return 0;
  } finally {
    await call("bridge.shutdown", { id: SESSION });
    console.log(`session ${SESSION} shut down`);
  }
}

try {
  process.exitCode = await main();
} catch (e) {
  console.error(`error: ${e.cause ? `cannot reach ${URL}: ${e.cause.message ?? e.cause}` : e.message}`);
  process.exitCode = 1;
}
