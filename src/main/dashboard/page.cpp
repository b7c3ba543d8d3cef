#include "main/dashboard/page.h"

namespace vg {

// The page is split into several raw literals (some compilers cap one literal's length); none
// may contain the closing delimiter )page" . Its requests go to its own origin only: the
// service lets them pass by that origin, and the token (when set) is asked for on a 401 and kept
// in this tab's sessionStorage.
std::string_view dashboard_html() {
    static constexpr std::string_view kPage =
        R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vardlen-gate sessions</title>
<style>
:root {
  color-scheme: light dark;
  --bg: #f4f5f7; --fg: #1d2330; --muted: #5b6475; --card: #fff; --line: #d8dce3;
  --accent: #1f5fbf; --ok: #1d7a3a; --warn: #9a6100; --bad: #b3261e; --focus: #f0a000;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #14171c; --fg: #e6e8ec; --muted: #9aa3b2; --card: #1d2128; --line: #343a45;
    --accent: #7fb0ff; --ok: #5fcf80; --warn: #f0b54a; --bad: #ff8a80;
  }
}
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
}
header.top, main { max-width: 1200px; margin: 0 auto; padding: 0 16px; }
header.top { display: flex; align-items: baseline; gap: 12px; flex-wrap: wrap; padding-top: 16px; }
h1 { font-size: 1.35rem; margin: 0; }
h1 small { font-weight: normal; color: var(--muted); font-size: .85rem; margin-left: 6px; }
h2 { font-size: 1.1rem; margin: 0; overflow-wrap: anywhere; }
h3 { font-size: .8rem; margin: 12px 0 4px; color: var(--muted); text-transform: uppercase; letter-spacing: .04em; }
.panel, .card {
  background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 14px 16px;
}
.panel { margin: 14px 0; }
.panel h2 { margin-bottom: 10px; }
form.launch { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 10px 12px; align-items: end; }
label { display: flex; flex-direction: column; gap: 3px; font-size: .85rem; color: var(--muted); }
label.check { flex-direction: row; align-items: center; gap: 8px; color: var(--fg); min-height: 38px; }
input[type=text], input[type=password], input[type=number] {
  font: inherit; color: var(--fg); background: var(--bg); border: 1px solid var(--line);
  border-radius: 6px; padding: 7px 9px; min-height: 38px; width: 100%;
}
input[type=checkbox] { width: 18px; height: 18px; margin: 0; }
button {
  font: inherit; border-radius: 6px; border: 1px solid var(--accent); background: var(--accent);
  color: #fff; padding: 7px 14px; min-height: 38px; cursor: pointer;
}
@media (prefers-color-scheme: dark) { button { color: #0d1320; } }
button.quiet { background: transparent; color: var(--accent); }
button.danger { border-color: var(--bad); background: transparent; color: var(--bad); }
button.danger.solid { background: var(--bad); color: #fff; }
button:disabled { opacity: .55; cursor: progress; }
:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
#status { min-height: 1.5em; margin: 10px 0; padding: 0; }
#status.info, #status.error { padding: 8px 12px; border-radius: 6px; border: 1px solid var(--line); }
#status.error { border-color: var(--bad); color: var(--bad); font-weight: 600; }
form.token { display: flex; gap: 10px; flex-wrap: wrap; align-items: end; }
form.token label { flex: 1 1 220px; }
.sessions-head { display: flex; align-items: baseline; justify-content: space-between; gap: 10px; margin-top: 20px; }
#cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 14px; margin: 10px 0 30px; }
.card-head { display: flex; justify-content: space-between; align-items: center; gap: 8px; }
.sub { margin: 2px 0 8px; color: var(--muted); overflow-wrap: anywhere; }
.badge {
  font-size: .8rem; font-weight: 600; padding: 2px 10px; border-radius: 999px;
  border: 1px solid currentColor; white-space: nowrap; color: var(--muted);
}
.badge[data-tone=ok] { color: var(--ok); }
.badge[data-tone=warn] { color: var(--warn); }
.badge[data-tone=bad] { color: var(--bad); }
dl { display: grid; grid-template-columns: repeat(3, 1fr); gap: 8px 12px; margin: 0; }
dl div { min-width: 0; }
dl .wide { grid-column: 1 / -1; }
dt { font-size: .75rem; color: var(--muted); }
dd { margin: 0; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
dd.no { color: var(--bad); }
pre.journal {
  margin: 0; padding: 8px; background: var(--bg); border: 1px solid var(--line); border-radius: 6px;
  font: 12px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; max-height: 9.5em; overflow: auto;
  white-space: pre-wrap; overflow-wrap: anywhere;
}
.actions { display: flex; gap: 8px; flex-wrap: wrap; margin-top: 12px; }
.confirm { margin-top: 12px; padding: 10px; border: 1px solid var(--bad); border-radius: 6px; }
.confirm p { margin: 0 0 8px; }
.empty { color: var(--muted); }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
@media (max-width: 480px) {
  body { font-size: 16px; }
  dl { grid-template-columns: repeat(2, 1fr); }
  #cards { grid-template-columns: 1fr; }
}
</style>
</head>
)page"
        R"page(<body>
<header class="top">
  <h1>vardlen-gate <small id="version"></small></h1>
</header>
<main>
  <form id="token-form" class="panel token" hidden>
    <label for="token">Access token
      <input id="token" type="password" autocomplete="off" required>
    </label>
    <button type="submit">Use token</button>
    <p id="token-note" class="empty" style="flex-basis:100%;margin:0"></p>
  </form>

  <section class="panel" aria-labelledby="launch-title">
    <h2 id="launch-title">Launch a session</h2>
    <form id="launch-form" class="launch">
      <label for="l-id">Session id <input id="l-id" type="text" required autocomplete="off" spellcheck="false"></label>
      <label for="l-login">Login <input id="l-login" type="number" inputmode="numeric" min="1" step="1" required></label>
      <label for="l-password">Password <input id="l-password" type="password" required autocomplete="off"></label>
      <label for="l-server">Server <input id="l-server" type="text" required autocomplete="off" spellcheck="false"></label>
      <label class="check" for="l-keep"><input id="l-keep" type="checkbox" checked> Keep alive</label>
      <button id="l-submit" type="submit">Launch</button>
    </form>
  </section>

  <div id="status" role="status" aria-live="polite"></div>

  <div class="sessions-head">
    <h2 id="sessions-title" tabindex="-1">Sessions</h2>
    <button id="refresh" type="button" class="quiet">Refresh</button>
  </div>
  <p id="empty" class="empty">No sessions yet.</p>
  <div id="cards"></div>
</main>

<template id="card-template">
  <article class="card">
    <div class="card-head"><h2></h2><span class="badge" data-field="state">…</span></div>
    <p class="sub"><span data-field="login">—</span> on <span data-field="server">—</span></p>
    <dl>
      <div><dt>Boot</dt><dd data-field="boot">—</dd></div>
      <div><dt>Connected</dt><dd data-field="connected">—</dd></div>
      <div><dt>Trading</dt><dd data-field="trade_allowed">—</dd></div>
      <div><dt>Balance</dt><dd data-field="balance">—</dd></div>
      <div><dt>Equity</dt><dd data-field="equity">—</dd></div>
      <div><dt>Margin level</dt><dd data-field="margin_level">—</dd></div>
      <div><dt>Positions</dt><dd data-field="positions">—</dd></div>
      <div><dt>Restarts</dt><dd data-field="restarts">—</dd></div>
      <div><dt>State since</dt><dd data-field="since">—</dd></div>
      <div class="wide"><dt>Last error</dt><dd data-field="last_error">—</dd></div>
    </dl>
    <h3>Journal</h3>
    <pre class="journal" data-field="journal" tabindex="0">—</pre>
    <div class="actions">
      <button type="button" class="quiet" data-act="restart">Restart</button>
      <button type="button" class="danger" data-act="shutdown">Shut down</button>
    </div>
    <div class="confirm" hidden>
      <p>Shut down <strong></strong>? Its terminal is ended.</p>
      <div class="actions" style="margin-top:0">
        <button type="button" class="danger solid" data-act="confirm">Yes, shut down</button>
        <button type="button" class="quiet" data-act="cancel">Cancel</button>
      </div>
    </div>
  </article>
</template>
)page"
        R"page(<script>
"use strict";
const TOKEN_KEY = "vardlen-gate.token";
const $ = (sel, root) => (root || document).querySelector(sel);
const cardsEl = $("#cards"), statusEl = $("#status"), tokenForm = $("#token-form");
const cards = new Map();  // session id -> card state
let rpcSeq = 0, cardSeq = 0, askingToken = false, versionShown = false;

class AuthNeeded extends Error {}
class RpcError extends Error {
  constructor(e) { super(e.message); this.code = e.code; }
}

function say(text, tone) {
  statusEl.textContent = text;
  statusEl.className = text ? (tone || "info") : "";
}
function report(e, prefix) {
  if (e instanceof AuthNeeded) return;
  say((prefix || "") + e.message, "error");
}

function withToken(h) {
  const t = sessionStorage.getItem(TOKEN_KEY);
  if (t) h.Authorization = "Bearer " + t;
  return [h, t];
}

// A 401 for a request sent with `sent` (or none): forget that token and show the token form
// (once until it is submitted). A newer token stored meanwhile is kept.
function needToken(sent) {
  const stored = sessionStorage.getItem(TOKEN_KEY);
  if (stored !== null && stored !== sent) return;
  sessionStorage.removeItem(TOKEN_KEY);
  const refused = stored !== null;
  if (askingToken) return;
  askingToken = true;
  $("#token-note").textContent = refused ? "The service refused the token; enter it again."
                                         : "The service asks for its access token (VARDLEN_TOKEN). It is kept in this tab only.";
  tokenForm.hidden = false;
  $("#token").focus();
  say("Waiting for the access token.", "error");
}

async function rpc(method, params, session) {
  const path = session === undefined ? "/" : "/" + encodeURIComponent(session) + "/";
  const [headers, sent] = withToken({"Content-Type": "application/json"});
  let r;
  try {
    r = await fetch(path, {
      method: "POST", cache: "no-store", headers: headers,
      body: JSON.stringify({jsonrpc: "2.0", id: ++rpcSeq, method: method, params: params || {}})
    });
  } catch (e) {
    throw new Error("The service does not answer (" + e.message + ").");
  }
  if (r.status === 401) { needToken(sent); throw new AuthNeeded("token needed"); }
  const text = await r.text();
  let body;
  try { body = JSON.parse(text); } catch (e) { throw new Error("HTTP " + r.status + ": " + text.slice(0, 200)); }
  if (body.error) throw new RpcError(body.error);
  return body.result;
}

const fmtMoney = v => typeof v === "number"
  ? v.toLocaleString("en-US", {minimumFractionDigits: 2, maximumFractionDigits: 2}) : "—";
const fmtTime = s => typeof s === "number" ? new Date(s * 1000).toLocaleTimeString() : "—";

function setField(c, name, text, bad) {
  const el = c.fields[name];
  el.textContent = text;
  if (bad !== undefined) el.classList.toggle("no", !!bad);
}
function setYesNo(c, name, value, yes, no) {
  if (typeof value === "boolean") setField(c, name, value ? yes : no, !value);
}
function setState(c, state) {
  if (!state) return;
  const el = c.fields.state;
  el.textContent = state;
  el.dataset.tone = {healthy: "ok", up: "ok", starting: "warn", restarting: "warn",
                     degraded: "warn", failed: "bad", down: "bad"}[state] || "";
  el.setAttribute("aria-label", "state " + state);
}

function makeCard(id) {
  const el = $("#card-template").content.firstElementChild.cloneNode(true);
  const c = {id: id, el: el, fields: {}, stream: null, lastId: null, retry: 1000,
             posBusy: false, posAgain: false, state: null};
  el.dataset.id = id;
  const h = $("h2", el);
  h.id = "card-" + (++cardSeq);
  h.textContent = id;
  el.setAttribute("aria-labelledby", h.id);
  $(".confirm strong", el).textContent = id;
  for (const f of el.querySelectorAll("[data-field]")) c.fields[f.dataset.field] = f;
  c.fields.journal.setAttribute("aria-label", "Journal of " + id);
  for (const b of el.querySelectorAll("button[data-act]")) {
    b.setAttribute("aria-label", b.textContent + " " + id);
    b.addEventListener("click", () => act(c, b.dataset.act));
  }
  // Cards stay in id order.
  const after = [...cards.keys()].filter(k => k > id).sort()[0];
  cardsEl.insertBefore(el, after === undefined ? null : cards.get(after).el);
  cards.set(id, c);
  $("#empty").hidden = true;
  countPositions(c);
  return c;
}

function dropCard(c) {
  const hadFocus = c.el.contains(document.activeElement);
  if (c.stream) c.stream.abort();
  c.stream = null;
  cards.delete(c.id);
  c.el.remove();
  $("#empty").hidden = cards.size > 0;
  if (hadFocus) $("#sessions-title").focus();
}

function sync(list) {
  const seen = new Set();
  for (const s of list) {
    seen.add(s.id);
    const c = cards.get(s.id) || makeCard(s.id);
    c.kept = typeof s.state === "string";
    setField(c, "login", String(s.login));
    setField(c, "server", s.server);
    setYesNo(c, "connected", s.connected, "yes", "no");
    setYesNo(c, "trade_allowed", s.trade_allowed, "allowed", "off");
    if (c.kept) {
      setState(c, s.state);
      setField(c, "restarts", String(s.restarts));
      setField(c, "since", fmtTime(s.since));
      setField(c, "last_error", s.last_error || "none", !!s.last_error);
    } else {
      if (!c.state) setState(c, s.connected ? "up" : "down");
      setField(c, "restarts", "not watched");
    }
    if (!c.stream) openStream(c);
  }
  for (const c of [...cards.values()]) if (!seen.has(c.id)) dropCard(c);
}

// One refresh at a time; a request made meanwhile runs once more afterwards.
let refreshing = false, refreshAgain = false;
async function refresh() {
  if (refreshing) { refreshAgain = true; return; }
  refreshing = true;
  do {
    refreshAgain = false;
    try {
      if (!versionShown) {
        const v = await rpc("bridge.version");
        $("#version").textContent = "v" + v.version;
        versionShown = true;
      }
      sync((await rpc("bridge.sessions")).sessions);
      loadJournals();
    } catch (e) {
      report(e, "Session list: ");
    }
  } while (refreshAgain);
  refreshing = false;
}

let journalTimer = 0;
function loadJournals() {
  clearTimeout(journalTimer);
  journalTimer = setTimeout(async () => {
    try {
      for (const l of (await rpc("bridge.terminal_log")).logs) {
        const c = cards.get(l.id);
        if (!c) continue;
        setField(c, "journal", journalTail(l.text));
        c.fields.journal.scrollTop = c.fields.journal.scrollHeight;  // the newest lines in view
      }
    } catch (e) {
      report(e, "Journal: ");
    }
  }, 250);
}
// Journal lines are tab-separated: code, level, time, source, message.
function journalTail(text) {
  const lines = String(text || "").replace(/^\uFEFF/, "").split(/\r?\n/).filter(Boolean).slice(-8);
  return lines.map(l => {
    const f = l.split("\t");
    return f.length >= 5 ? f[2].slice(0, 8) + "  " + f[3] + ": " + f.slice(4).join(" ") : l;
  }).join("\n") || "(empty)";
}

async function countPositions(c) {
  if (c.posBusy) { c.posAgain = true; return; }
  c.posBusy = true;
  try {
    do {
      c.posAgain = false;
      const n = await rpc("mt5.positions_total", {}, c.id);
      setField(c, "positions", String(n));
    } while (c.posAgain && cards.has(c.id));
  } catch (e) {
    if (!(e instanceof AuthNeeded)) {
      setField(c, "positions", "?");
      c.fields.positions.title = e.message;
    }
  } finally {
    c.posBusy = false;
  }
}
)page"
        R"page(
// Answers true for the end event (the session was shut down).
function onEvent(c, name, data, id) {
  if (id) c.lastId = id;
  let d;
  try { d = JSON.parse(data); } catch (e) { return false; }
  switch (name) {
    case "session": {
      const changed = c.state !== null && c.state !== d.state;
      c.state = d.state;
      setState(c, d.state);
      setField(c, "boot", d.boot || "—");
      setYesNo(c, "connected", d.connected, "yes", "no");
      setYesNo(c, "trade_allowed", d.trade_allowed, "allowed", "off");
      // Restarts, since and last error come with the session list only.
      if (changed) refresh(); else loadJournals();
      break;
    }
    case "account":
      setField(c, "balance", fmtMoney(d.balance));
      setField(c, "equity", fmtMoney(d.equity));
      setField(c, "margin_level", d.margin_level ? d.margin_level.toFixed(1) + " %" : "—");
      break;
    case "trades":
      countPositions(c);
      break;
    case "reset":
      countPositions(c);
      refresh();
      break;
    case "end":
      return true;
  }
  return false;
}

// fetch() rather than EventSource: the stream needs the Authorization header.
async function openStream(c) {
  const ctl = new AbortController();
  c.stream = ctl;
  let ended = false, waitForToken = false, problem = "";
  try {
    const [h, sent] = withToken({Accept: "text/event-stream"});
    if (c.lastId) h["Last-Event-ID"] = c.lastId;
    const r = await fetch("/" + encodeURIComponent(c.id) + "/?session&account&trades",
                          {headers: h, signal: ctl.signal, cache: "no-store"});
    if (r.status === 401) {
      needToken(sent);
      waitForToken = true;
    } else if (!(r.headers.get("Content-Type") || "").startsWith("text/event-stream")) {
      const t = await r.text();
      try { problem = JSON.parse(t).error.message; } catch (e) { problem = "HTTP " + r.status; }
    } else {
      c.retry = 1000;
      const reader = r.body.getReader(), dec = new TextDecoder();
      let buf = "", ev = {name: "message", data: [], id: null};
      for (;;) {
        const chunk = await reader.read();
        if (chunk.done) break;
        buf += dec.decode(chunk.value, {stream: true});
        let nl;
        while ((nl = buf.indexOf("\n")) >= 0) {
          let line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (line.endsWith("\r")) line = line.slice(0, -1);
          if (line === "") {
            if (ev.data.length && onEvent(c, ev.name, ev.data.join("\n"), ev.id)) ended = true;
            ev = {name: "message", data: [], id: null};
          } else if (line[0] !== ":") {
            const i = line.indexOf(":");
            const field = i < 0 ? line : line.slice(0, i);
            let value = i < 0 ? "" : line.slice(i + 1);
            if (value[0] === " ") value = value.slice(1);
            if (field === "event") ev.name = value;
            else if (field === "data") ev.data.push(value);
            else if (field === "id") ev.id = value;
          }
        }
      }
    }
  } catch (e) {
    if (ctl.signal.aborted) return;
    problem = e.message;
  }
  if (c.stream !== ctl) return;
  c.stream = null;
  if (waitForToken) return;  // the refresh after the token reopens it
  if (ended) { refresh(); return; }
  // Closed without an end event: ask the session list again after a growing pause; it
  // reopens the stream when the session is still listed and drops the card when not.
  if (problem) c.fields.boot.title = "event stream: " + problem;
  setTimeout(() => { if (cards.get(c.id) === c && !c.stream) refresh(); }, c.retry);
  c.retry = Math.min(c.retry * 2, 30000);
}

async function act(c, what) {
  const actions = $(".actions", c.el), confirmBox = $(".confirm", c.el);
  if (what === "shutdown") {
    actions.hidden = true;
    confirmBox.hidden = false;
    $("button[data-act=cancel]", confirmBox).focus();
  } else if (what === "cancel") {
    confirmBox.hidden = true;
    actions.hidden = false;
    $("button[data-act=shutdown]", actions).focus();
  } else if (what === "confirm") {
    for (const b of confirmBox.querySelectorAll("button")) b.disabled = true;
    say("Shutting down " + c.id + "…");
    try {
      await rpc("bridge.shutdown", {id: c.id});
      say("Session " + c.id + " shut down.");
    } catch (e) {
      report(e, "Shutdown of " + c.id + " failed: ");
      for (const b of confirmBox.querySelectorAll("button")) b.disabled = false;
    }
    refresh();
  } else if (what === "restart") {
    const b = $("button[data-act=restart]", c.el);
    b.disabled = true;
    try {
      await rpc("bridge.restart", {id: c.id});
      say("Restart of " + c.id + " requested.");
    } catch (e) {
      report(e, "Restart of " + c.id + " refused: ");
    } finally {
      b.disabled = false;
    }
    refresh();
  }
}

tokenForm.addEventListener("submit", ev => {
  ev.preventDefault();
  const t = $("#token").value.trim();
  if (!t) return;
  sessionStorage.setItem(TOKEN_KEY, t);
  $("#token").value = "";
  tokenForm.hidden = true;
  askingToken = false;
  say("Token kept for this tab.");
  $("#l-id").focus();
  refresh();
});

$("#launch-form").addEventListener("submit", async ev => {
  ev.preventDefault();
  const id = $("#l-id").value.trim(), server = $("#l-server").value.trim();
  const login = Number($("#l-login").value), password = $("#l-password").value;
  if (!Number.isInteger(login) || login <= 0) {
    say("The login is a whole number.", "error");
    $("#l-login").focus();
    return;
  }
  const button = $("#l-submit");
  button.disabled = true;
  say("Launching " + id + "… (the service answers once the terminal is logged in)");
  try {
    const r = await rpc("bridge.launch", {id: id, login: login, password: password, server: server,
                                          keep_alive: $("#l-keep").checked});
    $("#l-password").value = "";
    if (r.note) say("Session " + id + ": " + r.note, "error");
    else say(r.reused ? "Session " + id + " was already running." : "Session " + id + " launched.");
  } catch (e) {
    report(e, "Launch of " + id + " failed: ");
  } finally {
    button.disabled = false;
  }
  refresh();
});

$("#refresh").addEventListener("click", refresh);
// Sessions launched elsewhere appear within half a minute; everything else is event-driven.
setInterval(refresh, 30000);
refresh();
</script>
</body>
</html>
)page";
    return kPage;
}

}  // namespace vg
