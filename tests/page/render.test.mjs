// Rendering the launcher's View: the install panel, the sign-in side and the
// game side with its status line, version line and PLAY button.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { later, openPage, reject, setupView, shutdown, signedIn, signedOut } from "./harness.mjs";

after(shutdown);

const REGIONS = ["setup", "signin", "choice", "game", "footer", "account"];

test("setup mode without an installation shows the folder, the shortcut box and Install; nothing else ever runs", async () => {
  const t = await openPage({ Start: setupView({ root: "/opt/Ostrevan" }), SelfUpdateAvailable: true });
  await t.waitCalls("Start");
  assert.deepEqual(await t.shown(...REGIONS), ["setup"]);
  assert.deepEqual(await t.shown("setup-installed", "setup-new"), ["setup-new"]);
  assert.equal(await t.text("setup-root"), "/opt/Ostrevan");
  assert.equal(await t.page.locator("#setup-desktop").isChecked(), true);
  await t.tick(2 * 60 * 60 * 1000);
  assert.deepEqual(t.methods().sort(), ["News", "Start"], "no self-update check and no refresh in setup mode");
  await t.close();
});

test("setup mode with an installation found shows only Open it, which opens that installation", async () => {
  const t = await openPage({ Start: setupView({ installed_at: "/srv/Ostrevan" }), OpenInstalled: null });
  await t.waitCalls("Start");
  assert.deepEqual(await t.shown("setup-installed", "setup-new"), ["setup-installed"]);
  assert.equal(await t.text("setup-at"), "/srv/Ostrevan");
  assert.equal(await t.page.locator("#setup-installed").innerText(), "Ostrevan is already installed on this PC:\n/srv/Ostrevan\nOpen it");
  await t.click("setup-open");
  assert.deepEqual(t.callsOf("OpenInstalled"), [["/srv/Ostrevan"]]);
  await t.close();
});

test("Install uses the chosen folder and the shortcut box, and shows a refusal", async () => {
  const t = await openPage({ Start: setupView({ root: "/opt/Ostrevan" }), ChooseInstallFolder: "/data/Games/Ostrevan" });
  await t.waitCalls("Start");
  await t.click("setup-change");
  assert.equal(await t.text("setup-root"), "/data/Games/Ostrevan");
  await t.page.locator("#setup-desktop").uncheck();

  const held = t.hold("Install");
  await t.click("setup-install");
  assert.deepEqual(t.callsOf("Install"), [["/data/Games/Ostrevan", false]]);
  assert.equal(await t.text("setup-msg"), "Installing...");
  assert.equal(await t.className("setup-msg"), "msg ok");
  assert.equal(await t.isDisabled("setup-install"), true);

  held.reject("The administrator permission was refused.");
  await t.until(async () => assert.equal(await t.text("setup-msg"), "The administrator permission was refused."));
  assert.equal(await t.className("setup-msg"), "msg");
  assert.equal(await t.isDisabled("setup-install"), false);
  await t.close();
});

test("setup view with an error shows it in the install panel", async () => {
  const t = await openPage({ Start: setupView({ error: "The folder cannot be used." }) });
  await t.waitCalls("Start");
  assert.equal(await t.text("setup-msg"), "The folder cannot be used.");
  await t.close();
});

test("signed out: known providers get buttons in order, the form is prefilled and focused", async () => {
  const t = await openPage({
    Start: signedOut({ last_name: "Aldric", providers: ["steam", "facebook", "google"], error: "Wrong name or password." }),
  });
  await t.waitCalls("Start");
  assert.deepEqual(await t.shown(...REGIONS), ["signin"]);
  assert.deepEqual(await t.buttons("oauth"), ["Sign in with Steam", "Sign in with Google"]);
  assert.equal(await t.value("user"), "Aldric");
  assert.equal(await t.focusedId(), "pass");
  assert.equal(await t.text("signin-msg"), "Wrong name or password.");
  assert.deepEqual(t.callsOf("State"), [], "no refresh while signed out");
  await t.close();
});

test("signed out without a last name or providers focuses the name field and offers no external sign-in", async () => {
  const t = await openPage({ Start: signedOut({ providers: null }) });
  await t.waitCalls("Start");
  assert.deepEqual(await t.buttons("oauth"), []);
  assert.equal(await t.value("user"), "");
  assert.equal(await t.focusedId(), "user");
  assert.equal(await t.text("signin-msg"), "");
  await t.close();
});

// Each signed-in View shape: status line, PLAY and the version line.
const SHAPES = [
  {
    name: "ready",
    view: {},
    status: "Ready to play Live.", bad: false, play: "PLAY", disabled: false, fill: "100%",
    version: "Live: v1.4.2 (build 87)",
  },
  {
    name: "update available",
    view: { latest: "1.4.3.90", ready: false },
    status: "An update is available: v1.4.3 (build 90)", bad: false, play: "UPDATE", disabled: false, fill: "0%",
    version: "Live: v1.4.2 (build 87), update to v1.4.3 (build 90)",
  },
  {
    name: "not installed",
    view: { channel: "test", installed: "", latest: "2.0.0.5", ready: false },
    status: "Not installed yet: v2.0.0 (build 5)", bad: false, play: "INSTALL", disabled: false, fill: "0%",
    version: "Test realm: not installed (v2.0.0 (build 5) available)",
  },
  {
    name: "error with an installed version",
    view: { latest: "", ready: false, error: "The update server cannot be reached: timeout" },
    status: "The update server cannot be reached: timeout", bad: true, play: "PLAY", disabled: false,
    version: "Live: v1.4.2 (build 87)",
  },
  {
    name: "error without an installed version",
    view: { channel: "dev", installed: "", latest: "", ready: false, error: "Nothing is published for this version yet." },
    status: "Nothing is published for this version yet.", bad: true, play: "PLAY", disabled: true,
    version: "Dev: not installed",
  },
  {
    name: "a channel without a display name",
    view: { channel: "qa", installed: "0.9", latest: "0.9" },
    status: "Ready to play qa.", bad: false, play: "PLAY", disabled: false, version: "qa: v0.9",
  },
];

for (const shape of SHAPES) {
  test(`signed in, ${shape.name}`, async () => {
    const v = signedIn(shape.view);
    const t = await openPage({ Start: v, State: v });
    await t.waitCalls("State");
    assert.deepEqual(await t.shown(...REGIONS), ["game", "footer", "account"]);
    assert.equal(await t.text("who"), "Aldric");
    assert.equal(await t.text("status"), shape.status);
    assert.equal(await t.className("status"), shape.bad ? "bad" : "");
    assert.equal(await t.text("play"), shape.play);
    assert.equal(await t.isDisabled("play"), shape.disabled);
    assert.equal(await t.text("version"), shape.version);
    if (shape.fill) assert.equal(await t.page.locator("#fill").evaluate((el) => el.style.width), shape.fill);
    await t.close();
  });
}

test("the channel list shows display names and selects the view's channel", async () => {
  const v = signedIn({ channel: "test", channels: ["live", "test", "dev", "qa"] });
  const t = await openPage({ Start: v, State: v });
  await t.waitCalls("State");
  const options = await t.page.locator("#channel option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [["live", "Live"], ["test", "Test realm"], ["dev", "Dev"], ["qa", "qa"]]);
  assert.equal(await t.value("channel"), "test");
  await t.close();
});

test("refresh: the status says it checks, and the answer is merged into the current view", async () => {
  const state = later();
  const t = await openPage({ Start: signedIn({ username: "Aldric", channels: ["live", "dev"], latest: "" }), State: state });
  await t.waitCalls("State");
  assert.equal(await t.text("status"), "Checking for updates...");
  assert.equal(await t.className("status"), "");
  // The answer names another user and leaves the channels out: the page keeps its own.
  state.resolve({ signed_in: false, username: "", installed: "1.4.2.87", latest: "1.4.3.90", ready: false, channel: "live" });
  await t.until(async () => assert.equal(await t.text("status"), "An update is available: v1.4.3 (build 90)"));
  assert.equal(await t.text("who"), "Aldric");
  assert.deepEqual(await t.page.locator("#channel option").allTextContents(), ["Live", "Dev"]);
  assert.deepEqual(await t.shown("signin", "game"), ["game"]);
  await t.close();
});

test("a failing Start still leaves the page usable: its reason shows on the sign-in form", async () => {
  const t = await openPage({ Start: reject("Start: broken") });
  await t.waitCalls("Start");
  assert.deepEqual(await t.shown(...REGIONS), ["signin"]);
  assert.equal(await t.text("signin-msg"), "Start: broken");
  await t.close();
});
