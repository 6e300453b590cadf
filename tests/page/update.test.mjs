// The update confirmation with its formats, progress events, PLAY, the game
// closing, and the launcher's self-update checks.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { later, openPage, plan, reject, seq, shutdown, signedIn, signedOut } from "./harness.mjs";
import { ERRORS } from "./texts.mjs";

after(shutdown);

const HOUR = 60 * 60 * 1000;
const needsUpdate = signedIn({ latest: "1.4.3.90", ready: false });

async function openSignedIn(v, script = {}) {
  const t = await openPage({ Start: v, State: v, ...script });
  await t.waitCalls("State");
  return t;
}

async function dialogTexts(t) {
  const out = {};
  for (const id of ["confirm-title", "c-size", "c-down", "c-inst", "c-folder", "c-yes"]) out[id] = await t.text(id);
  return out;
}

// The dialog for each kind of plan; `via` is the button that asks for it.
const CONFIRMATIONS = [
  {
    name: "install of one file",
    view: signedIn({ installed: "", latest: "1.4.3.90", ready: false }),
    via: "play",
    plan: plan({ fresh: true, bytes: 1234567890, files: 1, download: "about 2 min", install: "about 1 min" }),
    want: {
      "confirm-title": "Install v1.4.3 (build 90)", "c-size": "1.23 GB (1 file)",
      "c-down": "about 2 min at 12.5 MB/s", "c-inst": "about 1 min", "c-folder": "/games/Ostrevan", "c-yes": "Install",
    },
    running: "Installing v1.4.3 (build 90)...",
  },
  {
    name: "update of two files",
    view: needsUpdate,
    via: "play",
    plan: plan(),
    want: {
      "confirm-title": "Update to v1.4.3 (build 90)", "c-size": "52.4 MB (2 files)",
      "c-down": "under a minute at 12.5 MB/s", "c-inst": "under a minute", "c-folder": "/games/Ostrevan", "c-yes": "Update",
    },
    running: "Updating to v1.4.3 (build 90)...",
  },
  {
    name: "repair just under a gigabyte, speed test failed, folder without a root",
    view: signedIn({ root: "" }),
    via: "repair",
    plan: plan({ version: "1.4.2.87", bytes: 999999999, files: 3, speed: 0, download: "unknown (speed test failed)" }),
    want: {
      "confirm-title": "Repair v1.4.2 (build 87)", "c-size": "1000.0 MB (3 files)",
      "c-down": "unknown (speed test failed)", "c-inst": "under a minute", "c-folder": "/games/Ostrevan/_live_", "c-yes": "Repair",
    },
    running: "Updating to v1.4.2 (build 87)...",
  },
  {
    name: "one and a half gigabytes",
    view: needsUpdate,
    via: "play",
    plan: plan({ bytes: 1500000000, files: 1200, speed: 999999 }),
    want: {
      "confirm-title": "Update to v1.4.3 (build 90)", "c-size": "1.50 GB (1200 files)",
      "c-down": "under a minute at 1.0 MB/s", "c-inst": "under a minute", "c-folder": "/games/Ostrevan", "c-yes": "Update",
    },
    running: "Updating to v1.4.3 (build 90)...",
  },
];

for (const c of CONFIRMATIONS) {
  test(`update confirmation: ${c.name}`, async () => {
    const update = later();
    const t = await openSignedIn(c.view, { PlanUpdate: c.plan, Update: update });
    await t.click(c.via);
    const verify = c.via === "repair";
    assert.deepEqual(t.callsOf("PlanUpdate"), [[verify]]);
    assert.equal(await t.isHidden("confirm"), false);
    assert.deepEqual(await dialogTexts(t), c.want);
    assert.equal(await t.focusedId(), "c-yes");

    await t.click("c-yes");
    assert.equal(await t.isHidden("confirm"), true);
    assert.deepEqual(t.callsOf("Update"), [[verify]]);
    assert.equal(await t.text("status"), c.running);
    assert.equal(await t.isDisabled("play"), true);
    assert.equal(await t.isDisabled("repair"), true);

    update.resolve(signedIn());
    await t.until(async () => assert.equal(await t.text("status"), "Ready to play Live."));
    assert.equal(await t.isDisabled("play"), false);
    assert.equal(await t.isDisabled("repair"), false);
    await t.close();
  });
}

test("update confirmation: Not now postpones without updating", async () => {
  const t = await openSignedIn(needsUpdate, { PlanUpdate: plan() });
  await t.click("play");
  await t.click("c-no");
  assert.equal(await t.isHidden("confirm"), true);
  assert.equal(await t.text("status"), "Update postponed.");
  assert.deepEqual(t.callsOf("Update"), []);
  await t.close();
});

test("update confirmation: the status says what is being worked out", async () => {
  for (const [via, text] of [["play", "Working out the update..."], ["repair", "Checking the installed files..."]]) {
    const t = await openSignedIn(needsUpdate, { PlanUpdate: later() });
    await t.click(via);
    assert.equal(await t.text("status"), text);
    assert.equal(await t.className("status"), "");
    await t.close();
  }
});

test("update confirmation: a refused plan and a failed update are shown as bad", async () => {
  const t = await openSignedIn(needsUpdate, {
    PlanUpdate: seq(reject("already updating"), plan()),
    Update: reject("download data/a.pak: disk full"),
  });
  await t.click("play");
  assert.equal(await t.text("status"), "Update check failed: already updating");
  assert.equal(await t.className("status"), "bad");
  await t.click("play");
  await t.click("c-yes");
  await t.until(async () => assert.equal(await t.text("status"), "Update failed: download data/a.pak: disk full"));
  assert.equal(await t.className("status"), "bad");
  assert.equal(await t.isDisabled("play"), true, "PLAY stays off until the next rendering");
  assert.equal(await t.isDisabled("repair"), false);
  await t.close();
});

test("nothing needed: a repair still runs Update, then the state is merged and every file is fine", async () => {
  const t = await openSignedIn(signedIn(), { PlanUpdate: plan({ needed: false, bytes: 0, files: 0 }), Update: signedIn() });
  await t.click("repair");
  await t.waitCalls("State", 2);
  assert.deepEqual(t.callsOf("Update"), [[true]]);
  assert.equal(await t.isHidden("confirm"), true);
  await t.until(async () => assert.equal(await t.text("status"), "Every file is fine."));
  await t.close();
});

test("nothing needed: PLAY on a stale view refreshes it and says ready", async () => {
  const t = await openSignedIn(needsUpdate, { PlanUpdate: plan({ needed: false }) });
  t.answer({ State: signedIn() });
  await t.click("play");
  await t.waitCalls("State", 2);
  await t.until(async () => assert.equal(await t.text("status"), "Ready to play."));
  assert.deepEqual(t.callsOf("Update"), []);
  assert.equal(await t.text("play"), "PLAY");
  await t.close();
});

test("Change... in the confirmation moves the folder and shows the new root; an error goes to the status", async () => {
  const t = await openSignedIn(needsUpdate, {
    PlanUpdate: plan(),
    ChooseFolder: seq(
      signedIn({ root: "/mnt/big/Ostrevan", folder: "/mnt/big/Ostrevan/_live_" }),
      signedIn({ root: "", error: "The folder cannot be written." }),
    ),
  });
  await t.click("play");
  await t.click("c-change");
  assert.equal(await t.text("c-folder"), "/mnt/big/Ostrevan");
  assert.equal(await t.isHidden("confirm"), false);
  await t.click("c-change");
  assert.equal(await t.text("c-folder"), "");
  assert.equal(await t.text("status"), "The folder cannot be written.");
  assert.equal(await t.className("status"), "bad");
  await t.close();
});

// ---- a message does not outlive the View that had it ----

// A View leaves out an empty `error`: an answer without one has none,
// whatever the view before it said, and PLAY follows that answer. Each
// sequence leaves the player with an update to take.
const STALE = [
  {
    name: "the update server could not be reached, then a refresh finds an update",
    start: signedIn({ latest: "", ready: false, error: ERRORS.updateServerDown }),
    script: {},
    steps: async (t) => {
      assert.equal(await t.className("status"), "bad");
      t.answer({ State: needsUpdate });
      await t.emit("game-closed", null);
      await t.waitCalls("State", 2);
    },
  },
  {
    name: "a move fails, then one works",
    start: needsUpdate,
    script: { ChooseFolder: seq({ ...needsUpdate, error: ERRORS.moveIntoItself }, needsUpdate) },
    steps: async (t) => {
      await t.click("folder");
      await t.click("move");
      assert.equal(await t.text("status"), ERRORS.moveIntoItself);
      await t.click("folder");
      await t.click("move");
      await t.waitCalls("State", 2);
    },
  },
];

for (const c of STALE) {
  test(`an old error goes with the View that had it: ${c.name}; PLAY offers the update`, async () => {
    const t = await openSignedIn(c.start, { PlanUpdate: plan(), Play: null, ...c.script });
    await c.steps(t);
    await t.until(async () => assert.equal(await t.text("status"), "An update is available: v1.4.3 (build 90)"));
    assert.equal(await t.className("status"), "");
    assert.equal(await t.text("play"), "UPDATE");
    await t.click("play");
    assert.deepEqual(t.callsOf("Play"), [], "the outdated build is not started");
    assert.deepEqual(t.callsOf("PlanUpdate"), [[false]]);
    assert.equal(await t.isHidden("confirm"), false);
    assert.equal(await t.text("confirm-title"), "Update to v1.4.3 (build 90)");
    await t.close();
  });
}

// ---- progress ----

const PROGRESS = [
  {
    name: "half way",
    event: { file: "data/a.pak", done: 26200000, total: 52400000, files: 0, of: 2, speed: 5000000, left: "about 5 min" },
    width: "50%", detail: "26.2 MB of 52.4 MB · 5.0 MB/s · about 5 min left · file 1 of 2",
  },
  {
    name: "no estimate yet, whole-number percent",
    event: { file: "data/b.pak", done: 2, total: 3, files: 1, of: 2, speed: 0, left: "" },
    width: "66%", detail: "0.0 MB of 0.0 MB · 0.0 MB/s · file 2 of 2",
  },
  {
    name: "final report, counter capped",
    event: { file: "", done: 1500000000, total: 1500000000, files: 2, of: 2, speed: 25000000, left: "" },
    width: "100%", detail: "1.50 GB of 1.50 GB · 25.0 MB/s · file 2 of 2",
  },
  { name: "total 0 and of 0", event: { file: "", done: 0, total: 0, files: 0, of: 0, speed: 0, left: "" }, width: "100%", detail: "" },
];

test("progress events fill the bar and write the detail line", async () => {
  const t = await openSignedIn(needsUpdate);
  for (const p of PROGRESS) {
    await t.emit("progress", p.event);
    assert.equal(await t.page.locator("#fill").evaluate((el) => el.style.width), p.width, p.name);
    assert.equal(await t.text("detail"), p.detail, p.name);
  }
  await t.close();
});

// ---- PLAY ----

test("PLAY on a ready view starts the game; a refusal is shown and PLAY comes back", async () => {
  const play = later();
  const t = await openSignedIn(signedIn(), { Play: play });
  await t.click("play");
  assert.deepEqual(t.callsOf("Play"), [[]]);
  assert.equal(await t.text("status"), "Starting the game...");
  assert.equal(await t.isDisabled("play"), true);
  play.reject("start the game: no such file");
  await t.until(async () => assert.equal(await t.text("status"), "start the game: no such file"));
  assert.equal(await t.className("status"), "bad");
  assert.equal(await t.isDisabled("play"), false);
  assert.deepEqual(t.callsOf("PlanUpdate"), []);
  await t.close();
});

test("PLAY with an error and an installed version plays what is installed", async () => {
  const v = signedIn({ latest: "", ready: false, error: "The update server cannot be reached: timeout" });
  const t = await openSignedIn(v, { Play: null });
  await t.click("play");
  assert.deepEqual(t.callsOf("Play"), [[]]);
  assert.deepEqual(t.callsOf("PlanUpdate"), []);
  await t.close();
});

test("the game closing refreshes the state", async () => {
  const t = await openSignedIn(signedIn());
  assert.equal(await t.page.evaluate(() => window.__fakeSubscribed("game-closed")), 1);
  t.answer({ State: signedIn({ latest: "1.4.3.90", ready: false }) });
  await t.emit("game-closed", null);
  await t.waitCalls("State", 2);
  await t.until(async () => assert.equal(await t.text("status"), "An update is available: v1.4.3 (build 90)"));
  await t.close();
});

// ---- the launcher's self-update ----

test("self-update check: at start and hourly while signed out; a failure lets the next hour try again", async () => {
  const t = await openPage({
    Start: signedOut(),
    SelfUpdateAvailable: seq(false, true, true),
    UpdateSelf: seq(reject("the new build is damaged"), null),
  });
  await t.waitCalls("SelfUpdateAvailable");
  await t.tick(HOUR - 1);
  assert.equal(t.callsOf("SelfUpdateAvailable").length, 1);
  await t.tick(1);
  await t.waitCalls("UpdateSelf");
  assert.equal(t.callsOf("SelfUpdateAvailable").length, 2);
  assert.equal(await t.text("signin-msg"), "Launcher update failed: the new build is damaged");

  const second = t.hold("UpdateSelf");
  await t.tick(HOUR);
  await t.waitCalls("UpdateSelf", 2);
  assert.equal(await t.text("signin-msg"), "Updating the launcher...");
  assert.equal(await t.className("signin-msg"), "msg ok");
  second.resolve(null);
  await t.settle();
  // A success that leaves this page running: the launcher already was the
  // published build. The message goes and the hourly check goes on.
  assert.equal(await t.text("signin-msg"), "");
  await t.tick(HOUR);
  await t.waitCalls("UpdateSelf", 3);
  assert.equal(t.callsOf("SelfUpdateAvailable").length, 4);
  await t.close();
});

test("self-update check while signed in reports on the status line", async () => {
  const update = later();
  const t = await openSignedIn(signedIn(), { SelfUpdateAvailable: seq(false, true), UpdateSelf: update });
  await t.tick(HOUR);
  await t.waitCalls("UpdateSelf");
  await t.until(async () => assert.equal(await t.text("status"), "Updating the launcher..."));
  assert.equal(await t.className("status"), "");
  update.reject("no launcher is published");
  await t.until(async () => assert.equal(await t.text("status"), "Launcher update failed: no launcher is published"));
  assert.equal(await t.className("status"), "bad");
  await t.close();
});

test("refresh with a newer launcher updates it once; a failure blocks further attempts", async () => {
  const v = signedIn({ self_new: true });
  const t = await openSignedIn(v, { UpdateSelf: reject("the new build is damaged") });
  await t.waitCalls("UpdateSelf");
  await t.until(async () => assert.equal(await t.text("status"), "Launcher update failed: the new build is damaged"));
  assert.equal(await t.className("status"), "bad");
  await t.emit("game-closed", null);
  await t.waitCalls("State", 2);
  t.answer({ SelfUpdateAvailable: true });
  await t.tick(HOUR);
  assert.equal(t.callsOf("UpdateSelf").length, 1);
  assert.equal(t.callsOf("SelfUpdateAvailable").length, 1, "the hourly check stays quiet too");
  await t.close();
});
