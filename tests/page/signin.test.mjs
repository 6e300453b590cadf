// The sign-in form, the e-mail code box, and external sign-in with its
// 1500 ms poll timer, the choice panel and linking.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { later, openPage, reject, seq, shutdown, signedIn, signedOut } from "./harness.mjs";
import { ERRORS } from "./texts.mjs";

after(shutdown);

const HINT = "a***@example.com";
const codeView = (over = {}) => signedOut({ code_for: "Aldric", code_hint: HINT, ...over });

// ---- sign-in form ----

test("sign-in form: Enter submits name, password and the box; the password is emptied; a signed-in answer refreshes", async () => {
  const answer = later();
  const t = await openPage({ Start: signedOut({ error: "Old message." }), SignIn: answer, State: signedIn() });
  await t.waitCalls("Start");
  await t.page.fill("#user", "Aldric");
  await t.page.fill("#pass", "hunter22");
  await t.page.locator("#remember").uncheck();
  await t.page.press("#pass", "Enter");
  await t.waitCalls("SignIn");
  assert.deepEqual(t.callsOf("SignIn"), [["Aldric", "hunter22", false]]);
  assert.equal(await t.value("pass"), "");
  assert.equal(await t.text("signin-msg"), "");
  assert.equal(await t.isDisabled("signin-btn"), true);
  assert.equal(new URL(t.page.url()).search, "", "the browser did not submit the form");

  answer.resolve(signedIn());
  await t.waitCalls("State");
  assert.equal(await t.isDisabled("signin-btn"), false);
  assert.deepEqual(await t.shown("signin", "game"), ["game"]);
  await t.close();
});

test("sign-in form: a refusal is rendered on the form, the typed name stays, and nothing refreshes", async () => {
  const t = await openPage({
    Start: signedOut(),
    SignIn: signedOut({ last_name: "Aldric", error: "Wrong account name or password." }),
  });
  await t.waitCalls("Start");
  await t.page.fill("#user", "Mira");
  await t.click("signin-btn");
  await t.waitCalls("SignIn");
  assert.deepEqual(t.callsOf("SignIn"), [["Mira", "", true]]);
  assert.equal(await t.value("user"), "Mira");
  assert.equal(await t.text("signin-msg"), "Wrong account name or password.");
  assert.deepEqual(t.callsOf("State"), []);
  await t.close();
});

// ---- e-mail code box ----

test("code box: opened by a sign-in answer; typing drops non-digits and six digits submit at once", async () => {
  const t = await openPage({ Start: signedOut(), SignIn: codeView(), VerifyEmail: signedIn(), State: signedIn() });
  await t.waitCalls("Start");
  await t.page.fill("#user", "Aldric");
  await t.click("signin-btn");
  assert.equal(await t.isHidden("code"), false);
  assert.equal(await t.text("code-text"), `We sent a 6-digit code to ${HINT}. Type it here to finish.`);
  assert.equal(await t.focusedId(), "code-input");

  await t.page.keyboard.type("12a3 45 6");
  await t.waitCalls("VerifyEmail");
  assert.deepEqual(t.callsOf("VerifyEmail"), [["Aldric", "123456"]]);
  await t.waitCalls("State");
  assert.equal(await t.isHidden("code"), true);
  assert.deepEqual(await t.shown("signin", "game"), ["game"]);
  await t.close();
});

test("code box: pasting eight digits keeps the first six and submits", async () => {
  const t = await openPage({ Start: codeView(), VerifyEmail: codeView({ error: "That code is not right." }) });
  await t.waitCalls("Start");
  await t.page.focus("#code-input");
  await t.page.keyboard.insertText("12345678");
  await t.waitCalls("VerifyEmail");
  assert.deepEqual(t.callsOf("VerifyEmail"), [["Aldric", "123456"]]);
  // Still waiting for a code: the box stays with the message, the input is emptied.
  assert.equal(await t.isHidden("code"), false);
  assert.equal(await t.text("code-msg"), "That code is not right.");
  assert.equal(await t.value("code-input"), "");
  await t.close();
});

test("code box: five digits are refused on Confirm and on Enter without a call", async () => {
  const t = await openPage({ Start: codeView() });
  await t.waitCalls("Start");
  await t.page.fill("#code-input", "12345");
  await t.click("code-ok");
  assert.equal(await t.text("code-msg"), "The code has 6 digits.");
  await t.page.fill("#code-input", "");
  await t.page.press("#code-input", "Enter");
  assert.equal(await t.text("code-msg"), "The code has 6 digits.");
  assert.deepEqual(t.callsOf("VerifyEmail"), []);
  await t.close();
});

test("code box: Send a new code asks for one and says so", async () => {
  const t = await openPage({ Start: codeView(), ResendCode: null });
  await t.waitCalls("Start");
  await t.click("code-resend");
  assert.deepEqual(t.callsOf("ResendCode"), [["Aldric"]]);
  assert.equal(await t.text("code-msg"), "A new code is on its way. Only the newest code works.");
  assert.equal(await t.className("code-msg"), "msg ok");
  await t.close();
});

test("code box: Cancel closes it for good and leaves a message under the sign-in form", async () => {
  const t = await openPage({ Start: codeView() });
  await t.waitCalls("Start");
  await t.click("code-cancel");
  assert.equal(await t.isHidden("code"), true);
  assert.deepEqual(await t.shown("signin", "game"), ["signin"]);
  assert.equal(await t.text("signin-msg"), "Sign in again any time to get a new code.");
  assert.deepEqual(t.callsOf("VerifyEmail"), []);
  await t.close();
});

test("code box: a second opening counts for the latest account only", async () => {
  const t = await openPage({
    Start: signedOut(),
    SignIn: seq(codeView({ code_for: "First" }), codeView({ code_for: "Second" })),
    VerifyEmail: signedOut(),
  });
  await t.waitCalls("Start");
  await t.click("signin-btn");
  await t.click("code-cancel");
  await t.click("signin-btn");
  await t.page.fill("#code-input", "654321");
  await t.waitCalls("VerifyEmail");
  assert.deepEqual(t.callsOf("VerifyEmail"), [["Second", "654321"]]);
  await t.close();
});

// ---- failures are never shown as good news ----

// A line that last said something good (gold, class "msg ok") shows the
// failure that follows in the error colour (class "msg").
const WRONG_CODE = "That code is wrong or expired. Ask for a new one.";
const FAILURES = [
  {
    name: "a wrong code after Send a new code",
    script: { Start: codeView(), ResendCode: null, VerifyEmail: codeView({ error: WRONG_CODE }) },
    steps: async (t) => {
      await t.click("code-resend");
      await t.page.fill("#code-input", "123456");
      await t.waitCalls("VerifyEmail");
    },
    id: "code-msg", text: WRONG_CODE,
  },
  {
    name: "a code of five digits after Send a new code",
    script: { Start: codeView(), ResendCode: null },
    steps: async (t) => {
      await t.click("code-resend");
      await t.page.fill("#code-input", "12345");
      await t.click("code-ok");
    },
    id: "code-msg", text: "The code has 6 digits.",
  },
  {
    name: "a code check that cannot reach the account service, after Send a new code",
    script: { Start: codeView(), ResendCode: null, VerifyEmail: reject(ERRORS.accountRedirect) },
    steps: async (t) => {
      await t.click("code-resend");
      await t.page.fill("#code-input", "123456");
      await t.waitCalls("VerifyEmail");
    },
    id: "code-msg", text: ERRORS.accountRedirect,
  },
  {
    name: "a launcher update that fails on the sign-in form",
    script: { Start: signedOut(), SelfUpdateAvailable: true, UpdateSelf: reject(ERRORS.selfUpdate) },
    steps: async (t) => {
      await t.waitCalls("UpdateSelf");
    },
    id: "signin-msg", text: "Launcher update failed: " + ERRORS.selfUpdate,
  },
  {
    name: "a refused sign-in while an external one waits for the browser",
    script: {
      Start: signedOut({ providers: ["google"] }),
      OAuthBegin: "poll-1",
      SignIn: signedOut({ providers: ["google"], error: "Wrong account name or password." }),
    },
    steps: async (t) => {
      await t.page.getByText("Sign in with Google").click();
      await t.settle();
      assert.equal(await t.className("signin-msg"), "msg ok");
      await t.click("signin-btn");
    },
    id: "signin-msg", text: "Wrong account name or password.",
  },
];

for (const f of FAILURES) {
  test(`failures in the error colour: ${f.name}`, async () => {
    const t = await openPage(f.script);
    await t.waitCalls("Start");
    await f.steps(t);
    await t.until(async () => assert.equal(await t.text(f.id), f.text));
    assert.equal(await t.className(f.id), "msg");
    assert.equal(
      await t.page.locator(`#${f.id}`).evaluate((el) => getComputedStyle(el).color),
      "rgb(242, 102, 89)",
      "drawn in --bad",
    );
    await t.close();
  });
}

// ---- external sign-in ----

const PROVIDERS = ["google", "steam", "discord"];

// Opens the signed-out page and starts an external sign-in with Google.
async function beginGoogle(script) {
  const t = await openPage({
    Start: signedOut({ providers: PROVIDERS, last_name: "Aldric" }),
    OAuthBegin: "poll-1",
    ...script,
  });
  await t.waitCalls("Start");
  await t.page.getByText("Sign in with Google").click();
  await t.settle();
  return t;
}

test("external sign-in: polls every 1500 ms while pending, and a done result signs in and refreshes", async () => {
  const t = await beginGoogle({
    OAuthPoll: seq({ status: "pending" }, { status: "pending" }, { status: "done", view: signedIn() }),
    State: signedIn(),
  });
  assert.deepEqual(t.callsOf("OAuthBegin"), [["google"]]);
  assert.equal(await t.text("signin-msg"), "Finish signing in in your browser...");
  assert.equal(await t.className("signin-msg"), "msg ok");

  await t.tick(1499);
  assert.equal(t.callsOf("OAuthPoll").length, 0);
  await t.tick(1);
  assert.deepEqual(t.callsOf("OAuthPoll"), [["poll-1"]]);
  await t.tick(1500);
  assert.deepEqual(await t.shown("signin", "game"), ["signin"], "pending changes nothing");
  await t.tick(1500);
  await t.waitCalls("State");
  assert.deepEqual(await t.shown("signin", "game"), ["game"]);
  await t.tick(6000);
  assert.equal(t.callsOf("OAuthPoll").length, 3, "the timer stopped on the final result");
  await t.close();
});

test("external sign-in: ticks do not wait for earlier answers", async () => {
  const t = await beginGoogle({ OAuthPoll: later() });
  await t.tick(4500);
  assert.equal(t.callsOf("OAuthPoll").length, 3);
  await t.close();
});

test("external sign-in: the first final result counts; a slower earlier answer is dropped", async () => {
  const first = later();
  const t = await beginGoogle({ OAuthPoll: seq(first, { status: "error", message: "The sign-in timed out." }) });
  await t.tick(3000);
  assert.equal(await t.text("signin-msg"), "The sign-in timed out.");
  first.resolve({ status: "choice", provider: "google" });
  await t.settle();
  assert.deepEqual(await t.shown("signin", "choice"), ["signin"]);
  await t.close();
});

test("external sign-in: a refused begin shows the reason and starts no timer", async () => {
  const t = await beginGoogle({ OAuthBegin: reject("The account service cannot be reached.") });
  assert.equal(await t.text("signin-msg"), "The account service cannot be reached.");
  assert.equal(await t.className("signin-msg"), "msg");
  await t.tick(3000);
  assert.deepEqual(t.callsOf("OAuthPoll"), []);
  await t.close();
});

test("external sign-in: an error result is shown and stops the timer", async () => {
  const t = await beginGoogle({ OAuthPoll: { status: "error", message: "The sign-in was cancelled." } });
  await t.tick(1500);
  assert.equal(await t.text("signin-msg"), "The sign-in was cancelled.");
  assert.equal(await t.className("signin-msg"), "msg");
  assert.equal(await t.text("choice-msg"), "The sign-in was cancelled.");
  await t.tick(3000);
  assert.equal(t.callsOf("OAuthPoll").length, 1);
  await t.close();
});

test("external sign-in: a code result opens the code box for that account (no hint: your e-mail)", async () => {
  const t = await beginGoogle({ OAuthPoll: { status: "code", username: "Mira" }, VerifyEmail: signedOut() });
  await t.tick(1500);
  assert.equal(await t.isHidden("code"), false);
  assert.equal(await t.text("code-text"), "We sent a 6-digit code to your e-mail. Type it here to finish.");
  assert.deepEqual(await t.shown("signin", "choice"), ["signin"]);
  await t.page.fill("#code-input", "111222");
  await t.waitCalls("VerifyEmail");
  assert.deepEqual(t.callsOf("VerifyEmail"), [["Mira", "111222"]]);
  await t.tick(3000);
  assert.equal(t.callsOf("OAuthPoll").length, 1);
  await t.close();
});

// The choice panel's first line and its e-mail row.
const CHOICES = [
  {
    name: "with an identity and e-mail needed",
    result: { provider: "google", identity: "mira@gmail.com", suggested: "Mira", email_needed: true },
    text: "mira@gmail.com is not linked to a Ostrevan account yet.", email: true, suggested: "Mira",
  },
  {
    name: "without an identity, a known provider",
    result: { provider: "steam" },
    text: "This Steam login is not linked to a Ostrevan account yet.", email: false, suggested: "",
  },
  {
    name: "without an identity, a provider without a button",
    result: { provider: "discord" },
    text: "This discord login is not linked to a Ostrevan account yet.", email: false, suggested: "",
  },
];

for (const c of CHOICES) {
  test(`choice panel ${c.name}`, async () => {
    const t = await beginGoogle({ OAuthPoll: { status: "choice", ...c.result } });
    await t.tick(1500);
    assert.deepEqual(await t.shown("signin", "choice", "game"), ["choice"]);
    assert.equal(await t.text("choice-text"), c.text);
    assert.equal(await t.isHidden("choice-email-row"), !c.email);
    assert.equal(await t.value("choice-name"), c.suggested);
    assert.equal(await t.value("link-name"), "Aldric");
    assert.equal(await t.text("choice-msg"), "");
    await t.tick(3000);
    assert.equal(t.callsOf("OAuthPoll").length, 1);
    await t.close();
  });
}

test("choice: Create this account sends the name and e-mail, and a done result signs in", async () => {
  const t = await beginGoogle({
    OAuthPoll: { status: "choice", provider: "google", suggested: "Mira", email_needed: true },
    OAuthFinish: { status: "done", view: signedIn({ username: "Mira" }) },
    State: signedIn({ username: "Mira" }),
  });
  await t.tick(1500);
  await t.page.fill("#choice-name", "MiraB");
  await t.page.fill("#choice-email", "mira@example.com");
  await t.click("choice-create");
  await t.waitCalls("State");
  assert.deepEqual(t.callsOf("OAuthFinish"), [["poll-1", true, "MiraB", "", "mira@example.com"]]);
  assert.deepEqual(await t.shown("signin", "choice", "game"), ["game"]);
  assert.equal(await t.text("who"), "Mira");
  await t.close();
});

test("choice: Link sends the account and password; an error result shows on the panel", async () => {
  const t = await beginGoogle({
    OAuthPoll: { status: "choice", provider: "google" },
    OAuthFinish: { status: "error", message: "Wrong account name or password." },
  });
  await t.tick(1500);
  await t.page.fill("#link-name", "Aldric2");
  await t.page.fill("#link-pass", "secret");
  await t.click("choice-link");
  assert.deepEqual(t.callsOf("OAuthFinish"), [["poll-1", false, "Aldric2", "secret", ""]]);
  assert.equal(await t.text("choice-msg"), "Wrong account name or password.");
  assert.equal(await t.className("choice-msg"), "msg");
  assert.deepEqual(await t.shown("signin", "choice"), ["choice"]);
  await t.close();
});

test("choice: linking through another provider polls OAuthLinkPoll; its error stays on the panel", async () => {
  const t = await beginGoogle({
    OAuthPoll: { status: "choice", provider: "steam" },
    OAuthLinkPoll: seq({ status: "pending" }, { status: "error", message: "That Google login has no account." }),
  });
  await t.tick(1500);
  assert.deepEqual(await t.buttons("link-others"), ["Link with Google"]);
  t.answer({ OAuthBegin: "proof-1" });
  await t.page.getByText("Link with Google").click();
  await t.settle();
  assert.equal(await t.text("choice-msg"), "Sign in with Google in your browser to link this login to that account...");
  assert.equal(await t.className("choice-msg"), "msg ok");
  assert.deepEqual(t.callsOf("OAuthBegin"), [["google"], ["google"]]);

  await t.tick(1500);
  assert.deepEqual(t.callsOf("OAuthLinkPoll"), [["poll-1", "proof-1", "google"]]);
  assert.equal(await t.className("choice-msg"), "msg ok", "pending changes nothing");
  await t.tick(1500);
  assert.equal(await t.text("choice-msg"), "That Google login has no account.");
  assert.equal(await t.className("choice-msg"), "msg");
  assert.equal(await t.text("signin-msg"), "Finish signing in in your browser...");
  await t.tick(3000);
  assert.equal(t.callsOf("OAuthLinkPoll").length, 2);
  assert.equal(t.callsOf("OAuthPoll").length, 1);
  await t.close();
});

test("choice: a link through another provider that completes signs in", async () => {
  const t = await beginGoogle({
    OAuthPoll: { status: "choice", provider: "google" },
    OAuthLinkPoll: { status: "done", view: signedIn() },
    State: signedIn(),
  });
  await t.tick(1500);
  assert.deepEqual(await t.buttons("link-others"), ["Link with Steam"]);
  await t.page.getByText("Link with Steam").click();
  await t.tick(1500);
  await t.waitCalls("State");
  assert.deepEqual(t.callsOf("OAuthLinkPoll"), [["poll-1", "poll-1", "steam"]]);
  assert.deepEqual(await t.shown("signin", "choice", "game"), ["game"]);
  await t.close();
});

test("choice: a refused link begin shows the reason", async () => {
  const t = await beginGoogle({ OAuthPoll: { status: "choice", provider: "google" } });
  await t.tick(1500);
  t.answer({ OAuthBegin: reject("The account service cannot be reached.") });
  await t.page.getByText("Link with Steam").click();
  await t.settle();
  assert.equal(await t.text("choice-msg"), "The account service cannot be reached.");
  assert.equal(await t.className("choice-msg"), "msg");
  await t.close();
});

test("choice: Cancel stops the link poll and shows the sign-in form again", async () => {
  const t = await beginGoogle({ OAuthPoll: { status: "choice", provider: "google" }, OAuthLinkPoll: { status: "pending" } });
  await t.tick(1500);
  await t.page.getByText("Link with Steam").click();
  await t.tick(1500);
  assert.equal(t.callsOf("OAuthLinkPoll").length, 1);
  await t.click("choice-cancel");
  assert.deepEqual(await t.shown("signin", "choice"), ["signin"]);
  await t.tick(6000);
  assert.equal(t.callsOf("OAuthLinkPoll").length, 1);
  await t.close();
});

test("a new external sign-in replaces the running poll timer", async () => {
  const t = await beginGoogle({ OAuthPoll: { status: "pending" } });
  t.answer({ OAuthBegin: "poll-2" });
  await t.page.getByText("Sign in with Steam").click();
  await t.settle();
  await t.tick(1500);
  assert.deepEqual(t.callsOf("OAuthPoll"), [["poll-2"]]);
  await t.close();
});
