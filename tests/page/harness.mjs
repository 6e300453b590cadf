// The page under test: launcher/frontend served from 127.0.0.1, opened in
// Debian's headless Chromium with a fake bridge in place of the window's.
// The fake records every call, answers from the test's script, checks the
// arguments as the launcher's bridge does, and can send events. Page time
// is a paused fake clock that tests move on by hand.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontend = path.resolve(here, "../../launcher/frontend");

// The bound methods with the kinds of their arguments (S string, B boolean).
export const METHODS = {
  Start: "", State: "", SetChannel: "S", Root: "", GameDir: "S",
  SignIn: "SSB", VerifyEmail: "SS", ResendCode: "S", SignOut: "",
  OAuthBegin: "S", OAuthPoll: "S", OAuthFinish: "SBSSS", OAuthLinkPoll: "SSS",
  PlanUpdate: "B", Update: "B", Play: "", ChooseFolder: "", OpenFolder: "",
  Install: "SB", ChooseInstallFolder: "", OpenInstalled: "S",
  SelfUpdateAvailable: "", UpdateSelf: "", News: "", OpenWebsite: "S",
};

// Answers of methods a test does not script.
const DEFAULTS = {
  News: { website: "", notes: [] },
  SelfUpdateAvailable: false,
};

// ---- records the launcher answers with ----

export function signedOut(over = {}) {
  return {
    signed_in: false, username: "", last_name: "", providers: null, channel: "", channels: null,
    installed: "", latest: "", ready: false, self_new: false, setup: false, installed_at: "",
    folder: "", root: "", ...over,
  };
}

export function signedIn(over = {}) {
  return signedOut({
    signed_in: true, username: "Aldric", channel: "live", channels: ["live", "test"],
    installed: "1.4.2.87", latest: "1.4.2.87", ready: true,
    folder: "/games/Ostrevan/_live_", root: "/games/Ostrevan", ...over,
  });
}

export function setupView(over = {}) {
  return signedOut({ setup: true, root: "/opt/Ostrevan", ...over });
}

export function plan(over = {}) {
  return {
    version: "1.4.3.90", needed: true, bytes: 52400000, files: 2, speed: 12500000,
    download: "under a minute", install: "under a minute", fresh: false, ...over,
  };
}

// ---- answer helpers for scripts ----

// A rejection of the call with this reason.
export function reject(reason) {
  return { __reject: reason };
}

// Successive answers to successive calls; the last one repeats.
export function seq(...answers) {
  let i = 0;
  return () => answers[Math.min(i++, answers.length - 1)];
}

// An answer that waits until the test gives it: use `const a = later()` as
// the script entry, then `a.resolve(value)` or `a.reject(reason)`.
export function later() {
  let release;
  const answered = new Promise((resolve) => (release = resolve));
  const answer = (...args) => answered.then((a) => (typeof a === "function" ? a(...args) : a));
  answer.resolve = (value) => release(value);
  answer.reject = (reason) => release(reject(reason));
  return answer;
}

// ---- the browser and the server ----

let browserPromise = null;
let serverPromise = null;

function launchBrowser() {
  // Playwright gives each launch a new, empty profile (--user-data-dir of its own).
  browserPromise ??= chromium.launch({
    executablePath: process.env.OSTREVAN_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    // Show the scrollbars of the page, as the window does.
    ignoreDefaultArgs: ["--hide-scrollbars"],
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return browserPromise;
}

// The policy the window serves with every file of the page: no inline
// script or style, nothing from elsewhere.
export const POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8", ".png": "image/png", ".ttf": "font/ttf",
};

// Serves launcher/frontend on 127.0.0.1 at a port the system picks, under
// the window's policy.
function startServer() {
  serverPromise ??= new Promise((resolve, reject) => {
    const server = http.createServer(async (req, res) => {
      const name = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
      const file = path.resolve(frontend, name);
      if (!file.startsWith(frontend + path.sep)) {
        res.writeHead(403, { "Content-Security-Policy": POLICY }).end();
        return;
      }
      try {
        const body = await readFile(file);
        res.writeHead(200, {
          "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
          "Content-Security-Policy": POLICY,
        }).end(body);
      } catch {
        res.writeHead(404, { "Content-Security-Policy": POLICY }).end();
      }
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
  return serverPromise;
}

export async function shutdown() {
  idleTabs.length = 0;
  if (browserPromise) await (await browserPromise).close();
  if (serverPromise) (await serverPromise).close();
  browserPromise = serverPromise = null;
}

// The fake bridge, as the page sees it (runs in the page before app.js).
function installFakeBridge(methods) {
  const handlers = {};
  const api = {
    on(name, handler) {
      (handlers[name] ||= []).push(handler);
    },
  };
  for (const name of methods) {
    api[name] = (...args) =>
      window.__fakeCall(name, JSON.stringify(args)).then((a) => (a.ok ? JSON.parse(a.result) : Promise.reject(a.reason)));
  }
  window.__fakeEmit = (name, argJson) => {
    for (const h of handlers[name] || []) h(JSON.parse(argJson));
  };
  window.__fakeSubscribed = (name) => (handlers[name] || []).length;
  window.ostrevan = Object.freeze(api);
  // Anything the policy refuses fails the test: the window would refuse it too.
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__fakeViolation(`${e.violatedDirective} refused ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`),
  );
}

// Browser tabs ready for the next test. Each keeps its fake bridge and its
// paused clock across tests; a test loads the page afresh in it.
const idleTabs = [];

async function newTab(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const tab = { page, test: null };
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.exposeFunction("__fakeCall", (method, argsJson) =>
    tab.test ? tab.test._answer(method, JSON.parse(argsJson)) : { ok: false, reason: "the test has ended" },
  );
  await page.exposeFunction("__fakePing", () => true);
  await page.exposeFunction("__fakeViolation", (what) => tab.test?.errors.push(`policy: ${what}`));
  await page.addInitScript(installFakeBridge, Object.keys(METHODS));
  page.on("pageerror", (e) => tab.test?.errors.push(e.message));
  return tab;
}

// Opens the page with `script` answering the bridge: method name -> a value,
// a rejection, or a function of the call's arguments giving either (also as
// a promise).
export async function openPage(script = {}) {
  const [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  const tab = idleTabs.pop() || (await newTab(browser));
  const t = new PageTest(tab, { ...script });
  tab.test = t;
  await tab.page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await t.settle();
  return t;
}

// Opens the bare document with scripts switched off: the page as it is
// before app.js has run.
export async function openDocument() {
  const [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1, javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  return page;
}

// The address of a file of launcher/frontend on the test server.
export async function frontendURL(name) {
  const server = await startServer();
  return `http://127.0.0.1:${server.address().port}/${name}`;
}

class PageTest {
  constructor(tab, script) {
    this.tab = tab;
    this.page = tab.page;
    this.script = script;
    this.calls = [];
    this.errors = [];
  }

  async _answer(method, args) {
    this.calls.push({ method, args });
    const kinds = METHODS[method];
    const badArgs =
      args.length !== kinds.length ||
      args.some((a, i) => typeof a !== (kinds[i] === "S" ? "string" : "boolean"));
    if (badArgs) {
      this.errors.push(`${method} called with ${JSON.stringify(args)}`);
      return { ok: false, reason: `${method}: bad arguments` };
    }
    let answer = method in this.script ? this.script[method] : DEFAULTS[method];
    if (answer === undefined) {
      this.errors.push(`unscripted call ${method}`);
      return { ok: false, reason: `unscripted call ${method}` };
    }
    while (typeof answer === "function") answer = await answer(...args);
    if (answer && typeof answer === "object" && "__reject" in answer) return { ok: false, reason: answer.__reject };
    return { ok: true, result: JSON.stringify(answer ?? null) };
  }

  // Replaces the answers of some methods from now on.
  answer(more) {
    Object.assign(this.script, more);
  }

  // The next call of `method` waits until the test releases it:
  // `const held = t.hold("State"); ...; held.resolve(value)` (or `.reject(reason)`).
  hold(method) {
    const previous = this.script[method];
    const held = later();
    this.script[method] = (...args) => {
      this.script[method] = previous;
      return held(...args);
    };
    return held;
  }

  // The arguments of each call of `method`, in order.
  callsOf(method) {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  methods() {
    return this.calls.map((c) => c.method);
  }

  // Waits until every bridge call the page has made so far has reached the
  // fake and their answers have been handed to the page's handlers.
  async settle() {
    for (let i = 0; i < 3; i++) await this.page.evaluate(() => window.__fakePing());
  }

  // Retries `check` (an assertion) until it passes or `ms` of real time have gone.
  async until(check, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        return await check();
      } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 10));
      }
    }
  }

  // Waits until `method` has been called `count` times in all.
  async waitCalls(method, count = 1) {
    await this.until(() => assert.ok(this.callsOf(method).length >= count, `${method} called ${this.callsOf(method).length} times, want ${count}`));
    await this.settle();
  }

  async emit(name, arg) {
    await this.page.evaluate(([n, a]) => window.__fakeEmit(n, a), [name, JSON.stringify(arg)]);
    await this.settle();
  }

  // Moves the page's clock on; due timers fire.
  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async text(id) {
    return this.page.locator(`#${id}`).evaluate((el) => el.textContent);
  }

  async value(id) {
    return this.page.locator(`#${id}`).inputValue();
  }

  async className(id) {
    return this.page.locator(`#${id}`).evaluate((el) => el.className);
  }

  async isHidden(id) {
    return this.page.locator(`#${id}`).evaluate((el) => el.classList.contains("hidden"));
  }

  async isDisabled(id) {
    return this.page.locator(`#${id}`).isDisabled();
  }

  // Ids of the given elements that are shown (no class hidden).
  async shown(...ids) {
    const out = [];
    for (const id of ids) if (!(await this.isHidden(id))) out.push(id);
    return out;
  }

  async click(id) {
    await this.page.locator(`#${id}`).click();
    await this.settle();
  }

  async focusedId() {
    return this.page.evaluate(() => document.activeElement && document.activeElement.id);
  }

  // Texts of the buttons in a container.
  async buttons(id) {
    return this.page.locator(`#${id} button`).allTextContents();
  }

  // Fails on script errors in the page and on calls the script did not expect.
  // The tab goes back to the pool with a blank page.
  async close() {
    await this.settle();
    await this.page.goto("about:blank");
    this.tab.test = null;
    idleTabs.push(this.tab);
    assert.deepEqual(this.errors, [], "page errors or unexpected bridge calls");
  }
}
