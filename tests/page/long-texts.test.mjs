// The page under the longest texts the launcher and its servers produce
// (texts.mjs), in every panel: each box stays inside the window and, in the
// left column, inside the column; each is on the 2-pixel grid; no text runs
// out of its box. A message line that has less room than its text scrolls,
// showing whole lines.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { later, openPage, plan, reject, seq, setupView, shutdown, signedIn, signedOut } from "./harness.mjs";
import { ERRORS, LONG_IDENTITY, LONG_PROGRESS, LONG_ROOT, WIDEST_NAME } from "./texts.mjs";

after(shutdown);

const NEWS = { website: "https://ostrevan.test", notes: [] };
const HOUR = 60 * 60 * 1000;

// Everything wrong with the page as it is drawn now, as readable lines.
async function faults(t) {
  return t.page.evaluate(async () => {
    await document.fonts.ready;
    const bad = [];
    const name = (el) => (el.id ? `#${el.id}` : el.tagName.toLowerCase() + [...el.classList].map((c) => "." + c).join(""));
    const scrolls = (el) => /^(auto|scroll)$/.test(getComputedStyle(el).overflowY);
    const inside = (r, box) => r.left >= box.left && r.top >= box.top && r.right <= box.right && r.bottom <= box.bottom;
    const pen = document.createElement("canvas").getContext("2d");
    const textWidth = (text, font) => {
      pen.font = font;
      return pen.measureText(text).width;
    };
    const screen = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    const side = document.querySelector(".side");
    const ss = getComputedStyle(side);
    const sr = side.getBoundingClientRect();
    const column = {
      left: sr.left + parseFloat(ss.paddingLeft), top: sr.top + parseFloat(ss.paddingTop),
      right: sr.right - parseFloat(ss.paddingRight), bottom: sr.bottom - parseFloat(ss.paddingBottom),
    };
    for (const el of document.querySelectorAll("body *")) {
      if (el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      const at = `${name(el)} ${r.x},${r.y} ${r.width}x${r.height}`;
      // What lies in a scrolling area is seen through it: the area is what must fit.
      let area = el.parentElement;
      while (area && !scrolls(area)) area = area.parentElement;
      if (!area) {
        if (!inside(r, screen)) bad.push(`${at} leaves the window`);
        if (side.contains(el) && el !== side && !el.closest("#account") && !inside(r, column)) bad.push(`${at} leaves the column`);
      }
      // The progress bar's fill moves by percent, between pixels on its way.
      if (el.id !== "fill" && !el.closest(".legal-line") && [r.x, r.y, r.width, r.height].some((n) => n % 2 !== 0)) bad.push(`${at} is off the grid`);

      // Text: never wider than its box; in a box that clips, taller only
      // where it scrolls or is cut with the whole text as its tooltip.
      const tooltip = el.title !== "" && el.title === el.textContent;
      const clips = getComputedStyle(el).overflowY !== "visible";
      if (el.tagName !== "INPUT" && el.scrollWidth > el.clientWidth && el.clientWidth > 0) {
        bad.push(`${at}: text ${el.scrollWidth - el.clientWidth} px wider than its box`);
      }
      if (el.tagName !== "INPUT" && clips && el.scrollHeight > el.clientHeight && el.clientHeight > 0 && !scrolls(el) && !tooltip) {
        bad.push(`${at}: text cut at ${el.clientHeight} of ${el.scrollHeight} px`);
      }
      if (el.matches(".panel > .msg, #status") && el.scrollHeight > el.clientHeight && el.clientHeight % 20 !== 0) {
        bad.push(`${at}: shows part of a line`);
      }
      if (el.tagName === "INPUT" && el.type !== "checkbox") {
        const cs = getComputedStyle(el);
        const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        if (el.type !== "password" && el.value && el.scrollWidth > el.clientWidth) bad.push(`${at}: "${el.value}" does not fit`);
        if (el.placeholder && !el.value && !el.classList.contains("tall") && textWidth(el.placeholder, cs.font) > room) {
          bad.push(`${at}: placeholder "${el.placeholder}" cut`);
        }
      }
      if (el.classList.contains("hint") && !inside(r, el.previousElementSibling.getBoundingClientRect())) bad.push(`${at} outside its field`);
    }
    return bad;
  });
}

// A message line: how many lines of 20 pixels it shows and how many its text needs.
async function lines(t, id) {
  return t.page.locator(`#${id}`).evaluate((el) => ({ shown: el.clientHeight / 20, needed: el.scrollHeight / 20 }));
}

// Whether the panel takes all the height the column has below the logo, but
// for less than a line.
async function fillsColumn(t, id) {
  return t.page.evaluate((panelId) => {
    const header = document.querySelector(".side > header").getBoundingClientRect();
    return document.getElementById(panelId).getBoundingClientRect().top - (header.bottom + 16) < 20;
  }, id);
}

// A message scrolls only in a panel that already fills the column, and even
// then shows three lines.
async function checkMessage(t, panel, id, what) {
  const { shown, needed } = await lines(t, id);
  if (shown < needed) {
    assert.ok(await fillsColumn(t, panel), `${what}: ${id} scrolls (${shown} of ${needed} lines) in a panel that could grow`);
    assert.ok(shown >= 3, `${what}: ${id} shows ${shown} lines`);
  }
}

const SIGN_IN_MESSAGES = [
  "",
  "Wrong account name or password.",
  ERRORS.accountRedirect,
  ERRORS.accountHTML,
  ERRORS.banned,
  "Launcher update failed: " + ERRORS.selfUpdate,
];
const PROVIDER_SETS = [null, ["steam"], ["google", "steam"]];

for (const [site, news] of [["without a website", reject("News: no website")], ["with the website", NEWS]]) {
  test(`sign-in panel ${site}: every provider list with every message fits the column`, async () => {
    const t = await openPage({ Start: signedOut({ last_name: WIDEST_NAME }), News: news });
    await t.waitCalls("Start");
    for (const providers of PROVIDER_SETS) {
      for (const error of SIGN_IN_MESSAGES) {
        const what = `${JSON.stringify(providers)}, ${JSON.stringify(error.slice(0, 40))}`;
        t.answer({ SignIn: signedOut({ providers, error }) });
        await t.click("signin-btn");
        assert.equal(await t.text("signin-msg"), error, what);
        assert.deepEqual(await faults(t), [], what);
        await checkMessage(t, "signin", "signin-msg", what);
      }
    }
    await t.close();
  });
}

test("sign-in panel: a six-line message shows whole where the column has room, and scrolls where not", async () => {
  const news = later();
  const t = await openPage({ Start: signedOut({ providers: ["google", "steam"], error: ERRORS.accountRedirect }), News: news });
  await t.waitCalls("Start");
  // Until the website is known, the panel has room for all of it.
  const alone = await lines(t, "signin-msg");
  assert.equal(alone.shown, alone.needed);
  assert.ok(alone.needed >= 6, `${alone.needed} lines`);
  news.resolve(NEWS);
  await t.until(async () => assert.equal(await t.isHidden("create-row"), false));
  const cramped = await lines(t, "signin-msg");
  assert.ok(cramped.shown >= 3 && cramped.shown < cramped.needed, JSON.stringify(cramped));
  assert.deepEqual(await faults(t), []);
  await t.close();
});

test("a message that replaces a scrolled one is read from its first line", async () => {
  const t = await openPage({
    Start: signedOut({ providers: ["google", "steam"] }),
    News: NEWS,
    OAuthBegin: "poll-1",
    OAuthPoll: { status: "choice", provider: "steam", identity: LONG_IDENTITY, email_needed: true },
    OAuthFinish: seq({ status: "error", message: ERRORS.accountRedirect }, { status: "error", message: ERRORS.accountHTML }),
  });
  await t.waitCalls("Start");
  await t.page.getByText("Sign in with Steam").click();
  await t.tick(1500);
  await t.click("choice-link");
  const msg = t.page.locator("#choice-msg");
  await msg.evaluate((el) => (el.scrollTop = 40));
  assert.equal(await msg.evaluate((el) => el.scrollTop), 40, "the message scrolls");
  await t.click("choice-link");
  assert.equal(await t.text("choice-msg"), ERRORS.accountHTML);
  assert.equal(await msg.evaluate((el) => el.scrollTop), 0);
  await t.close();
});

// The choice panel: its first line, the e-mail row and its message.
const CHOICES = [
  { identity: "", email_needed: false, message: "" },
  { identity: "mira@gmail.com", email_needed: true, message: ERRORS.emailTaken },
  { identity: LONG_IDENTITY, email_needed: true, message: ERRORS.accountRedirect },
  { identity: LONG_IDENTITY, email_needed: false, message: ERRORS.accountHTML },
];

test("choice panel: the longest names are readable, the placeholders whole, every box in the column", async () => {
  const t = await openPage({
    Start: signedOut({ providers: ["google", "steam"] }),
    News: NEWS,
    OAuthBegin: "poll-1",
  });
  await t.waitCalls("Start");
  for (const c of CHOICES) {
    const what = JSON.stringify({ ...c, identity: c.identity.slice(0, 20), message: c.message.slice(0, 30) });
    t.answer({
      OAuthPoll: { status: "choice", provider: "steam", identity: c.identity, suggested: WIDEST_NAME, email_needed: c.email_needed },
      OAuthFinish: { status: "error", message: c.message },
    });
    await t.page.getByText("Sign in with Steam").click();
    await t.tick(1500);
    assert.equal(await t.isHidden("choice"), false, what);
    // Placeholders, with the fields empty.
    await t.page.fill("#choice-name", "");
    assert.deepEqual(await faults(t), [], what);
    await t.page.fill("#choice-name", WIDEST_NAME);
    await t.page.fill("#link-name", WIDEST_NAME);
    await t.page.fill("#link-pass", "p".repeat(128));
    await t.click("choice-link");
    assert.equal(await t.text("choice-msg"), c.message, what);
    assert.deepEqual(await faults(t), [], what);
    await checkMessage(t, "choice", "choice-msg", what);
    await t.click("choice-cancel");
  }
  await t.close();
});

test("choice panel: the e-mail field's hint goes when the player types", async () => {
  const t = await openPage({
    Start: signedOut({ providers: ["google"] }),
    OAuthBegin: "poll-1",
    OAuthPoll: { status: "choice", provider: "google", email_needed: true },
  });
  await t.waitCalls("Start");
  await t.page.getByText("Sign in with Google").click();
  await t.tick(1500);
  const hint = t.page.locator("#choice-email-row .hint");
  assert.equal(await hint.textContent(), "E-mail (we send a code to confirm it)");
  assert.equal(await hint.isVisible(), true);
  await t.page.fill("#choice-email", "mira@example.com");
  assert.equal(await hint.isVisible(), false);
  await t.page.fill("#choice-email", "");
  assert.equal(await hint.isVisible(), true);
  await t.close();
});

test("game panel: the launcher's longest failures stay in the column, on whole lines", async () => {
  const down = signedIn({ channel: "test", latest: "", ready: false, error: ERRORS.updateServerDown });
  const t = await openPage({
    Start: down, State: down, News: NEWS,
    ChooseFolder: signedIn({ error: ERRORS.moveIntoItself }),
    PlanUpdate: plan(),
    Update: reject(ERRORS.busyFolder),
    SelfUpdateAvailable: seq(false, true),
    UpdateSelf: reject(ERRORS.selfUpdate),
  });
  await t.waitCalls("State");
  const steps = [
    ["the update server cannot be reached", async () => {}, ERRORS.updateServerDown],
    ["an untrusted certificate", async () => {
      t.answer({ State: signedIn({ latest: "", ready: false, error: ERRORS.updateServerTLS }) });
      await t.emit("game-closed", null);
      await t.waitCalls("State", 2);
    }, ERRORS.updateServerTLS],
    ["a move into itself", async () => {
      await t.click("folder");
      await t.click("move");
    }, ERRORS.moveIntoItself],
    ["a folder another launcher updates", async () => {
      t.answer({ State: signedIn({ latest: "1.4.3.90", ready: false }) });
      await t.emit("game-closed", null);
      await t.waitCalls("State", 3);
      await t.click("play");
      await t.click("c-yes");
    }, "Update failed: " + ERRORS.busyFolder],
    ["a launcher update that fails", async () => {
      await t.tick(HOUR);
      await t.waitCalls("UpdateSelf");
    }, "Launcher update failed: " + ERRORS.selfUpdate],
  ];
  for (const [what, step, text] of steps) {
    await step();
    await t.until(async () => assert.equal(await t.text("status"), text, what));
    assert.equal(await t.className("status"), "bad", what);
    assert.deepEqual(await faults(t), [], what);
    await checkMessage(t, "game", "status", what);
  }
  await t.close();
});

test("progress panel: keeps its height through an update, whatever the progress line says", async () => {
  const update = later();
  const v = signedIn({ latest: "1.4.3.90", ready: false });
  const t = await openPage({ Start: v, State: v, News: NEWS, PlanUpdate: plan(), Update: update });
  await t.waitCalls("State");
  const box = () => t.page.locator("#game").boundingBox();
  await t.click("play");
  await t.click("c-yes");
  const before = await box();
  const events = [
    { file: "a", done: 0, total: 52400000, files: 0, of: 2, speed: 0, left: "" },
    { file: "a", done: 26200000, total: 52400000, files: 0, of: 2, speed: 5000000, left: "about 5 min" },
    LONG_PROGRESS,
    { file: "", done: 0, total: 0, files: 0, of: 0, speed: 0, left: "" },
  ];
  for (const p of events) {
    await t.emit("progress", p);
    assert.deepEqual(await box(), before, JSON.stringify(p));
    assert.deepEqual(await faults(t), [], JSON.stringify(p));
  }
  // The longest line ends in an ellipsis; its tooltip holds all of it.
  await t.emit("progress", LONG_PROGRESS);
  assert.equal(await t.page.locator("#detail").getAttribute("title"), await t.text("detail"));
  update.resolve(signedIn());
  await t.until(async () => assert.equal(await t.text("status"), "Ready to play Live."));
  assert.deepEqual(await box(), before);
  assert.equal(await t.page.locator("#detail").getAttribute("title"), "");
  await t.close();
});

const SETUPS = [
  ["a 255-character folder and a failure naming it", setupView({ root: LONG_ROOT, error: ERRORS.install })],
  ["an installation found in a 255-character folder", setupView({ installed_at: LONG_ROOT })],
];

for (const [what, v] of SETUPS) {
  test(`install panel with ${what}`, async () => {
    const t = await openPage({ Start: v });
    await t.waitCalls("Start");
    assert.deepEqual(await faults(t), []);
    await checkMessage(t, "setup", "setup-msg", what);
    await t.close();
  });
}

test("dialogs: the code box and the update confirmation with the longest texts stay in the window", async () => {
  const hint = `m***@${"northern-marches.".repeat(12)}example.com`;
  const code = await openPage({
    Start: signedOut({ providers: ["google", "steam"], code_for: "Aldric", code_hint: hint }),
    News: NEWS,
    VerifyEmail: signedOut({ code_for: "Aldric", code_hint: hint, error: ERRORS.banned }),
  });
  await code.waitCalls("Start");
  await code.page.fill("#code-input", "123456");
  await code.waitCalls("VerifyEmail");
  assert.equal(await code.text("code-msg"), ERRORS.banned);
  assert.deepEqual(await faults(code), []);
  await code.close();

  const v = signedIn({ latest: "1.4.3.90", ready: false, root: LONG_ROOT });
  const t = await openPage({
    Start: v, State: v, News: NEWS,
    PlanUpdate: plan({ version: "1.4.3.90", bytes: 99990000000, files: 31200, download: "about 9999 h 59 min", install: "about 12 h 40 min" }),
  });
  await t.waitCalls("State");
  await t.click("play");
  assert.equal(await t.text("c-folder"), LONG_ROOT);
  assert.deepEqual(await faults(t), []);
  await t.close();
});

test("bottom bar and patch notes: a long channel name and words longer than the panel stay inside", async () => {
  const channel = "northern_marches_closed_beta_weekend_2031";
  const v = signedIn({ channel, channels: ["live", channel], installed: "1.4.2.87", latest: "1.4.3.90", ready: false });
  const notes = [{
    version: "1.4.3", date: "2 March 2031", title: "x".repeat(300), summary: LONG_ROOT,
    sections: [{ title: "Fixes", items: [ERRORS.busyFolder, "y".repeat(300)] }],
  }];
  const t = await openPage({ Start: v, State: v, News: { ...NEWS, notes } });
  await t.waitCalls("State");
  assert.deepEqual(await faults(t), []);
  await t.close();
});
