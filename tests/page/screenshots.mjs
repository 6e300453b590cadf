// Screenshots of the launcher page at 1280x720 in its main states, against
// the fake bridge of the page tests. Usage: node screenshots.mjs OUTDIR
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { openPage, plan, setupView, shutdown, signedIn, signedOut } from "./harness.mjs";
import { ERRORS, LONG_IDENTITY, LONG_PROGRESS, LONG_ROOT, WIDEST_NAME } from "./texts.mjs";

const out = path.resolve(process.argv[2] || "page-screenshots");

const NEWS = {
  website: "https://ostrevan.test",
  notes: [
    {
      version: "1.4.2", date: "2 March 2031", title: "Frost and fire",
      summary: "The northern pass opens, and the forges of Ostrevan burn hotter than ever.",
      sections: [
        { title: "New", items: ["The Frostgate dungeon for four players.", "Two ember spells for the guild of flame.", "Winter clothing at the market."] },
        { title: "Changes", items: ["Boats carry six passengers.", "Lanterns last twice as long."] },
        { title: "Fixes", items: ["Boats no longer sink on the shore.", "The bell tower rings at noon again."] },
      ],
    },
    { version: "1.4.1", date: "1 February 2031", title: "Lanterns", summary: "", sections: [] },
    { version: "1.4.0", date: "5 January 2031", title: "Winter market", summary: "", sections: [] },
  ],
};
const PROVIDERS = ["google", "steam"];

// name -> how to bring the page into that state.
const STATES = {
  "install-panel": async () => {
    const t = await openPage({ Start: setupView({ root: "C:\\Program Files\\Ostrevan" }) });
    await t.waitCalls("Start");
    return t;
  },
  "install-panel-found": async () => {
    const t = await openPage({ Start: setupView({ installed_at: "D:\\Games\\Ostrevan" }) });
    await t.waitCalls("Start");
    return t;
  },
  "signed-out": async () => {
    const t = await openPage({ Start: signedOut({ providers: PROVIDERS, last_name: "Aldric" }), News: NEWS });
    await t.waitCalls("Start");
    return t;
  },
  "sign-in-error": async () => {
    const t = await openPage({
      Start: signedOut({ providers: PROVIDERS, error: "Wrong account name or password." }),
      News: { website: NEWS.website, notes: [], error: "Patch notes are not reachable right now." },
    });
    await t.waitCalls("Start");
    return t;
  },
  "code-box": async () => {
    const t = await openPage({ Start: signedOut({ providers: PROVIDERS, code_for: "Aldric", code_hint: "a***@example.com" }), News: NEWS });
    await t.waitCalls("Start");
    await t.page.fill("#code-input", "12345");
    await t.click("code-ok");
    return t;
  },
  choice: async () => {
    const t = await openPage({
      Start: signedOut({ providers: PROVIDERS }),
      News: NEWS,
      OAuthBegin: "poll",
      OAuthPoll: { status: "choice", provider: "steam", identity: "Mira of the North", suggested: "Mira", email_needed: true },
    });
    await t.waitCalls("Start");
    await t.page.getByText("Sign in with Steam").click();
    await t.tick(1500);
    return t;
  },
  "update-confirmation": async () => {
    const v = signedIn({ latest: "1.4.3.90", ready: false });
    const t = await openPage({ Start: v, State: v, News: NEWS, PlanUpdate: plan({ bytes: 1234567890, files: 312, download: "about 2 min", install: "under a minute" }) });
    await t.waitCalls("State");
    await t.click("play");
    return t;
  },
  progress: async () => {
    const v = signedIn({ latest: "1.4.3.90", ready: false });
    const t = await openPage({ Start: v, State: v, News: NEWS, PlanUpdate: plan({ bytes: 1234567890, files: 312 }), Update: () => new Promise(() => {}) });
    await t.waitCalls("State");
    await t.click("play");
    await t.click("c-yes");
    await t.emit("progress", { file: "data/world.pak", done: 512000000, total: 1234567890, files: 41, of: 312, speed: 24600000, left: "about 1 min" });
    await t.tick(1000);
    return t;
  },
  "ready-to-play": async () => {
    const v = signedIn({ channels: ["live", "test", "dev"] });
    const t = await openPage({ Start: v, State: v, News: NEWS });
    await t.waitCalls("State");
    await t.tick(1000);
    return t;
  },
  "folder-menu": async () => {
    const v = signedIn();
    const t = await openPage({ Start: v, State: v, News: NEWS });
    await t.waitCalls("State");
    await t.click("folder");
    return t;
  },
  // The longest texts the launcher produces, in every panel.
  "long-install-panel": async () => {
    const t = await openPage({ Start: setupView({ root: LONG_ROOT, error: ERRORS.install }) });
    await t.waitCalls("Start");
    return t;
  },
  "long-sign-in-error": async () => {
    const t = await openPage({ Start: signedOut({ providers: PROVIDERS, last_name: "Aldric", error: ERRORS.accountRedirect }), News: NEWS });
    await t.waitCalls("Start");
    return t;
  },
  "long-sign-in-word": async () => {
    const t = await openPage({ Start: signedOut({ providers: PROVIDERS, last_name: WIDEST_NAME, error: ERRORS.accountHTML }), News: NEWS });
    await t.waitCalls("Start");
    return t;
  },
  "long-choice": async () => {
    const t = await openPage({
      Start: signedOut({ providers: PROVIDERS }),
      News: NEWS,
      OAuthBegin: "poll",
      OAuthPoll: { status: "choice", provider: "steam", identity: LONG_IDENTITY, suggested: WIDEST_NAME, email_needed: true },
      OAuthFinish: { status: "error", message: ERRORS.emailTaken },
    });
    await t.waitCalls("Start");
    await t.page.fill("#user", "MirelaVukasinovic");
    await t.page.getByText("Sign in with Steam").click();
    await t.tick(1500);
    await t.click("choice-create");
    return t;
  },
  "long-code-box": async () => {
    const t = await openPage({
      Start: signedOut({ providers: PROVIDERS, code_for: "Aldric", code_hint: `m***@${"northern-marches.".repeat(6)}example.com` }),
      News: NEWS,
      VerifyEmail: signedOut({ code_for: "Aldric", code_hint: "m***@example.com", error: ERRORS.banned }),
    });
    await t.waitCalls("Start");
    await t.page.fill("#code-input", "123456");
    await t.waitCalls("VerifyEmail");
    return t;
  },
  "long-server-down": async () => {
    const v = signedIn({ channel: "test", latest: "", ready: false, error: ERRORS.updateServerDown });
    const t = await openPage({ Start: v, State: v, News: NEWS });
    await t.waitCalls("State");
    return t;
  },
  "long-update-confirmation": async () => {
    const v = signedIn({ latest: "1.4.3.90", ready: false, root: LONG_ROOT });
    const t = await openPage({ Start: v, State: v, News: NEWS, PlanUpdate: plan({ bytes: 99990000000, files: 31200, download: "about 9999 h 59 min", install: "about 12 h 40 min" }) });
    await t.waitCalls("State");
    await t.click("play");
    return t;
  },
  "long-progress": async () => {
    const v = signedIn({ latest: "1.4.3.90", ready: false });
    const t = await openPage({ Start: v, State: v, News: NEWS, PlanUpdate: plan(), Update: () => new Promise(() => {}) });
    await t.waitCalls("State");
    await t.click("play");
    await t.click("c-yes");
    await t.emit("progress", LONG_PROGRESS);
    await t.tick(1000);
    return t;
  },
  "legal-menu": async () => {
    const v = signedIn();
    const t = await openPage({ Start: v, State: v, News: NEWS });
    await t.waitCalls("State");
    await t.click("folder");
    await t.click("legal");
    return t;
  },
  "patch-notes": async () => {
    const many = { ...NEWS, notes: [{ ...NEWS.notes[0], sections: [...NEWS.notes[0].sections, { title: "Balance", items: Array.from({ length: 12 }, (_, i) => `Change number ${i + 1} to the guilds.`) }] }, ...NEWS.notes.slice(1)] };
    const v = signedIn({ error: "The update server cannot be reached: connection refused" });
    const t = await openPage({ Start: v, State: v, News: many });
    await t.waitCalls("State");
    await t.page.locator("#news-body").evaluate((el) => (el.scrollTop = 160));
    await t.page.locator("#news-body li").nth(2).hover();
    return t;
  },
};

await mkdir(out, { recursive: true });
try {
  for (const [name, open] of Object.entries(STATES)) {
    const t = await open();
    const file = path.join(out, `${name}.png`);
    await t.page.screenshot({ path: file, animations: "disabled" });
    await t.close();
    console.log(file);
  }
} finally {
  await shutdown();
}
