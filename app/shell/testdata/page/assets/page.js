// A small stand-in for the web UI: it speaks the host's message shape and shows what arrives,
// so the shells can be tried before the web UI's build exists.
const host = window.__corvane;
const root = document.getElementById("root");
const seen = { label: host ? host.label : "none", csp_violations: 0, events: {} };
document.addEventListener("securitypolicyviolation", () => { seen.csp_violations += 1; show(); });

function show() {
  root.innerHTML = "";
  const pre = document.createElement("pre");
  pre.id = "seen";
  pre.textContent = JSON.stringify(seen);
  root.appendChild(pre);
  document.body.dataset.label = seen.label;
}

let nextId = 1;
const waiting = new Map();
function call(cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    host.post({ t: "call", id, cmd, args: args || {} });
  });
}

if (host) {
  host.listen((msg) => {
    if (msg.t === "reply") {
      const w = waiting.get(msg.id);
      if (!w) return;
      waiting.delete(msg.id);
      msg.ok ? w.resolve(msg.data) : w.reject(msg.error);
    } else if (msg.t === "event") {
      seen.events[msg.name] = msg.payload;
      show();
    }
  });
  (async () => {
    try { seen.app_info = await call("app_info"); } catch (e) { seen.app_info_error = String(e); }
    try { seen.ping = await call("agent_request", { req: { type: "ping" } }); } catch (e) { seen.ping_error = String(e); }
    if (seen.label === "main") await call("frontend_ready").catch(() => {});
    seen.ready = true;
    show();
  })();
  // Pings again whenever the link comes up, so a late agent is seen too.
  host.listen((msg) => {
    if (msg.t === "event" && msg.name === "agent://connection" && msg.payload.connected) {
      call("agent_request", { req: { type: "ping" } }).then((d) => { seen.ping = d; show(); }, () => {});
    }
  });
}
show();
