// Drives headless Chromium over its DevTools pipe through the API's dashboard
// page, as a person would: opens it, types the token when the page asks,
// reads the figures the page shows, presses its buttons. Prints one JSON
// object with what it saw on standard output.
//
//   node dashboard_driver.js CHROMIUM PROFILE_DIR URL [--token T] [--wrong-token T]
//        [--min-points N] [--press] [--screenshot FILE]
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");

const [chromium, profile, url, ...rest] = process.argv.slice(2);
const opt = { token: "", wrongToken: "", minPoints: 0, press: false, screenshot: "" };
for (let i = 0; i < rest.length; ++i) {
  if (rest[i] === "--token") opt.token = rest[++i];
  else if (rest[i] === "--wrong-token") opt.wrongToken = rest[++i];
  else if (rest[i] === "--min-points") opt.minPoints = Number(rest[++i]);
  else if (rest[i] === "--press") opt.press = true;
  else if (rest[i] === "--screenshot") opt.screenshot = rest[++i];
}
const STEP_LIMIT_MS = 60000;

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
  "--window-size=1100,860", "--hide-scrollbars"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
args.push("about:blank");
const browser = spawn(chromium, args, { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const waiting = new Map();
const consoleErrors = [];
let buffered = Buffer.alloc(0);
fromBrowser.on("data", (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
    const message = JSON.parse(buffered.subarray(0, end).toString("utf8"));
    buffered = buffered.subarray(end + 1);
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method === "Runtime.exceptionThrown" || message.method === "Log.entryAdded") {
      const text = JSON.stringify(message.params).slice(0, 500);
      // A refused favicon is the browser's own request, not the page's.
      if (message.method === "Runtime.exceptionThrown" || message.params.entry.level === "error") {
        if (!/favicon/.test(text)) consoleErrors.push(text);
      }
    }
  }
});

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toBrowser.write(JSON.stringify(message) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  await send("Runtime.enable", {}, sessionId);
  await send("Log.enable", {}, sessionId);
  await send("Page.enable", {}, sessionId);
  await send("Page.navigate", { url }, sessionId);

  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, sessionId);
    if (r.exceptionDetails) throw new Error("page: " + JSON.stringify(r.exceptionDetails).slice(0, 300));
    return r.result.value;
  };
  const text = (id) => evaluate(`(document.getElementById(${JSON.stringify(id)}) || {}).textContent`);
  const until = async (what, expression) => {
    const end = Date.now() + STEP_LIMIT_MS;
    while (Date.now() < end) {
      try {
        if (await evaluate(expression)) return;
      } catch (e) { /* the page is still loading */ }
      await sleep(100);
    }
    throw new Error("the page never showed " + what + "; it shows: " + (await text("updated")));
  };
  const updatedOnce = async () => {
    await evaluate(`document.getElementById("updated").textContent = ""`);
    await until("a fresh answer", `document.getElementById("updated").textContent.startsWith("updated ")`);
  };
  const typeToken = async (token) => {
    await evaluate(`document.getElementById("token").value = ${JSON.stringify(token)}`);
    await evaluate(`document.getElementById("token-use").click()`);
  };

  const seen = { console_errors: consoleErrors };
  if (opt.token) {
    await until("the token box", `document.getElementById("token-box").classList.contains("shown")`);
    seen.asked_for_token = await text("updated");
    if (opt.wrongToken) {
      await typeToken(opt.wrongToken);
      await until("the refusal of a wrong token", `document.getElementById("updated").textContent.includes("not accepted")`);
      seen.wrong_token = await text("updated");
    }
    await typeToken(opt.token);
    seen.token_field_after_use = await evaluate(`document.getElementById("token").value`);
  }
  await until("an answer", `document.getElementById("updated").textContent.startsWith("updated ")`);
  await until(opt.minPoints + " points of the curve",
    `document.getElementById("line").getAttribute("points").trim().split(/\\s+/).filter(Boolean).length >= ${opt.minPoints}`);
  seen.rate = await text("rate");
  seen.points = (await evaluate(`document.getElementById("line").getAttribute("points")`)).trim().split(/\s+/).filter(Boolean);
  seen.threads = await evaluate(`[...document.querySelectorAll("#threads tr")].map(r => [...r.cells].map(c => c.textContent))`);
  for (const id of ["accepted", "rejected", "stale", "lost", "blocks", "node", "work", "pause-state", "pause-reasons", "version"]) {
    seen[id] = await text(id);
  }
  seen.nodes = await evaluate(`[...document.querySelectorAll("#nodes tr")].map(r => [...r.cells].map(c => c.textContent))`);

  if (opt.press) {
    await evaluate(`document.getElementById("pause").click()`);
    await until("the pause", `document.getElementById("pause-state").textContent === "paused"`);
    seen.after_pause = { state: await text("pause-state"), reasons: await text("pause-reasons"),
      message: await text("message"), pause_disabled: await evaluate(`document.getElementById("pause").disabled`) };
    // A poll after the press shows the same: the miner, not the page, paused.
    await updatedOnce();
    seen.after_pause.polled = await text("pause-state");
    await evaluate(`document.getElementById("resume").click()`);
    await until("the resume", `document.getElementById("pause-state").textContent === "mining"`);
    seen.after_resume = { state: await text("pause-state"), message: await text("message") };
  }
  if (opt.screenshot) {
    const shot = await send("Page.captureScreenshot", { format: "png" }, sessionId);
    fs.writeFileSync(opt.screenshot, Buffer.from(shot.data, "base64"));
  }
  return seen;
}

const watchdog = setTimeout(() => {
  console.log(JSON.stringify({ error: "the driver ran out of time" }));
  browser.kill("SIGKILL");
  process.exit(2);
}, 4 * STEP_LIMIT_MS);

main().then((seen) => {
  console.log(JSON.stringify(seen));
}, (e) => {
  console.log(JSON.stringify({ error: String(e && e.message || e), console_errors: consoleErrors }));
}).finally(() => {
  clearTimeout(watchdog);
  send("Browser.close").catch(() => {});
  const killer = setTimeout(() => browser.kill("SIGKILL"), 5000);
  browser.on("exit", () => { clearTimeout(killer); process.exit(0); });
});
