// The document as it loads (regions, ids, fixed texts, what is hidden) and
// its look: palette, sizes, the 2-pixel grid, the backdrop at exactly 2x
// with hard pixels and the pixel font.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { frontendURL, later, openDocument, openPage, plan, shutdown, signedIn, signedOut } from "./harness.mjs";

after(shutdown);

const HIDDEN_AT_LOAD = [
  "account", "setup", "setup-installed", "signin", "create-row", "legal-row", "choice", "choice-email-row",
  "game", "news", "footer", "folder-menu", "legal-wrap", "legal-menu", "code", "confirm",
];

test("before any script runs only the backdrop, the veil and the logo show, and PLAY is off", async () => {
  const page = await openDocument();
  const hidden = await page.locator(".hidden").evaluateAll((els) => els.map((e) => e.id));
  assert.deepEqual(hidden.sort(), [...HIDDEN_AT_LOAD].sort());
  for (const id of ["setup", "signin", "choice", "game", "news", "footer", "code", "confirm", "account", "folder-menu", "legal-menu"]) {
    assert.equal(await page.locator(`#${id}`).isVisible(), false, id);
  }
  assert.equal(await page.locator("h1").isVisible(), true);
  assert.equal(await page.locator(".side").isVisible(), true);
  assert.equal(await page.locator("#play").isDisabled(), true);
  // Nothing else with a box of its own: the visible elements are the frame and the logo.
  const visible = await page.locator("body *").evaluateAll((els) =>
    els.filter((e) => e.getClientRects().length > 0).map((e) => e.id || e.className || e.tagName.toLowerCase()),
  );
  assert.deepEqual(visible, ["main", "side", "header", "h1", "tagline", "name"]);
  await page.context().close();
});

test("the document: language, character set, title, style sheet and script at the end of the body", async () => {
  const page = await openDocument();
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    css: [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")),
    last: document.body.lastElementChild.outerHTML,
    order: [...document.querySelectorAll("#main, .side, #account, #setup, #signin, #choice, #game, #news, #footer, #code, #confirm")].map((e) => e.id || e.className),
  }));
  assert.deepEqual(doc, {
    lang: "en", charset: "UTF-8", title: "Ostrevan", css: ["style.css"], last: '<script src="app.js"></script>',
    order: ["main", "side", "account", "setup", "signin", "choice", "game", "news", "footer", "code", "confirm"],
  });
  await page.context().close();
});

// Fixed texts, byte for byte (selector -> text content).
const TEXTS = {
  "h1 .name": "OSTREVAN",
  "#signout": "Log out",
  "#setup .gold": "INSTALL OSTREVAN",
  "#setup-installed > div:first-child": "Ostrevan is already installed on this PC:",
  "#setup-open": "Open it",
  "#setup-new > .faint:first-child": "Install folder",
  "#setup-change": "Change...",
  "#setup-new label.check": "Desktop shortcut",
  "#setup-new p.faint": "Windows asks for administrator permission once. The launcher then keeps the game up to date.",
  "#setup-install": "Install",
  "#signin-form > label:nth-of-type(1)": "Account name",
  "#signin-form > label:nth-of-type(2)": "Password",
  "#signin-form label.check": "Stay signed in",
  "#signin-btn": "Sign in",
  "#create-row > .faint": "New to Ostrevan?",
  "#forgot": "Forgot password?",
  "#create-account": "Create account",
  "#legal-row": "By signing in you agree to the Terms of Use, the EULA and the Beta agreement.",
  "#signin-terms": "Terms of Use",
  "#signin-eula": "EULA",
  "#signin-nda": "Beta agreement",
  "#choice h2:nth-of-type(1)": "NEW TO OSTREVAN?",
  "#choice-create": "Create this account",
  "#choice h2:nth-of-type(2)": "ALREADY PLAY OSTREVAN?",
  "#choice > .faint": "Sign in to it once to link them:",
  "#choice-link": "Link",
  "#choice-cancel": "Cancel",
  "#status": "Checking for updates...",
  "#detail": "\u00a0",
  "#news .news-title": "PATCH NOTES",
  "#news-site": "Website",
  "#news-all": "All patch notes",
  "#footer label.pick": "Game version",
  "#repair": "Repair",
  "#folder": "Folder",
  "#open-folder": "Open in Explorer",
  "#move": "Move install...",
  "#legal": "Legal",
  "#legal-terms": "Terms of Use",
  "#legal-eula": "EULA",
  "#legal-nda": "Beta agreement",
  "#play": "PLAY",
  "#code h2": "Confirm your e-mail",
  "#code-ok": "Confirm",
  "#code-resend": "Send a new code",
  "#code-cancel": "Cancel",
  "#confirm-title": "Update",
  "#confirm tr:nth-child(1) td:first-child": "Download",
  "#confirm tr:nth-child(2) td:first-child": "Download time",
  "#confirm tr:nth-child(3) td:first-child": "Install time",
  "#confirm tr:nth-child(4) td:first-child": "Install folder",
  "#c-change": "Change...",
  "#c-no": "Not now",
  "#c-yes": "Update",
};

// Attributes of controls (selector -> attribute -> value; null: absent).
const ATTRIBUTES = {
  "#signin-form": { autocomplete: "on" },
  "#user": { autocomplete: "username", maxlength: "32" },
  "#pass": { type: "password", autocomplete: "current-password", maxlength: "128" },
  "#remember": { type: "checkbox", checked: "" },
  "#setup-desktop": { type: "checkbox", checked: "" },
  "#signin-btn": { type: "submit" },
  "#choice-name": { maxlength: "20", placeholder: "Account name" },
  "#choice-email": { maxlength: "254", placeholder: "E-mail (we send a code to confirm it)" },
  "#link-name": { maxlength: "20", placeholder: "Account name" },
  "#link-pass": { type: "password", maxlength: "128", placeholder: "Password" },
  "#code-input": { maxlength: "6", inputmode: "numeric", autocomplete: "one-time-code", placeholder: "6-digit code" },
  "#repair": { title: "Check every file and fix damaged ones" },
  "#folder": { title: "Open or move the game's folder" },
  "#move": { title: "Installed versions move there" },
  "#legal": { title: "Terms of Use, EULA and the Beta agreement" },
  "#play": { disabled: "" },
  "#c-folder": { class: "faint" },
};

// Classes that carry the look (id -> classes it must have).
const CLASSES = {
  primary: ["setup-open", "setup-install", "signin-btn", "choice-create", "code-ok", "c-yes"],
  small: ["signout", "setup-change", "forgot", "choice-cancel", "news-site", "news-all", "repair", "folder", "legal", "code-resend", "code-cancel", "c-change"],
  link: ["signin-terms", "signin-eula", "signin-nda"],
  panel: ["setup", "signin", "choice", "game"],
  menu: ["folder-menu", "legal-menu"],
  modal: ["code", "confirm"],
  oauth: ["oauth"],
  msg: ["setup-msg", "signin-msg", "choice-msg", "code-msg"],
  gold: [],
  play: ["play"],
  account: ["account"],
  news: ["news"],
  create: ["create-row"],
  "legal-line": ["legal-row"],
};

test("fixed texts, attributes and classes of the document", async () => {
  const page = await openDocument();
  for (const [selector, text] of Object.entries(TEXTS)) {
    const got = await page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim() || e.textContent));
    assert.deepEqual(got, [text], selector);
  }
  for (const [selector, attrs] of Object.entries(ATTRIBUTES)) {
    for (const [name, value] of Object.entries(attrs)) {
      assert.equal(await page.locator(selector).getAttribute(name), value, `${selector} ${name}`);
    }
  }
  for (const [cls, ids] of Object.entries(CLASSES)) {
    for (const id of ids) assert.ok(await page.locator(`#${id}`).evaluate((e, c) => e.classList.contains(c), cls), `#${id}.${cls}`);
  }
  assert.ok(await page.locator("#legal-row").evaluate((e) => e.classList.contains("faint")));
  await page.context().close();
});

const PALETTE = {
  "--bg": "#121428", "--panel": "rgba(18, 20, 40, 0.92)", "--field": "#0a0b16", "--outline": "#05060c",
  "--gold": "#d9b861", "--gold-text": "#fff0a0", "--gold-dark": "#6b5424", "--text": "#f2ead2",
  "--dim": "#a9a6bf", "--faint": "#8c88a8", "--bad": "#f26659",
};

// Computed styles (selector -> property -> value).
const STYLES = {
  body: {
    "margin-top": "0px", "font-size": "16px", "line-height": "20px", "user-select": "none", "overflow-y": "hidden",
    "background-color": "rgb(18, 20, 40)", color: "rgb(242, 234, 210)", "image-rendering": "pixelated",
  },
  "#main": { "background-size": "1280px 720px", "background-repeat": "no-repeat", "background-position": "0px 0px", "background-color": "rgb(18, 20, 40)" },
  ".side": { width: "448px", "padding-top": "32px", "padding-left": "32px", "padding-right": "32px", "padding-bottom": "112px", "row-gap": "16px" },
  "h1 .tagline": { "font-size": "16px", "letter-spacing": "4px", color: "rgb(240, 209, 115)", "text-shadow": "rgb(28, 10, 4) 2px 2px 0px" },
  "h1 .name": { "font-size": "48px", "line-height": "56px", color: "rgb(255, 242, 191)" },
  "#signout": { "padding-top": "4px", "padding-left": "10px", "border-top-width": "2px", "background-color": "rgb(29, 34, 68)", cursor: "pointer" },
  "#c-no": { "padding-top": "6px", "padding-left": "12px", "font-size": "16px", "line-height": "20px", "border-top-color": "rgb(107, 84, 36)" },
  "#c-yes": { color: "rgb(27, 20, 5)", "border-top-color": "rgb(5, 6, 12)" },
  "#play": { "font-size": "32px", "line-height": "40px", "letter-spacing": "4px", "padding-top": "8px", "padding-left": "48px", "box-shadow": "rgb(107, 84, 36) 0px 0px 0px 2px, rgb(5, 6, 12) 0px 0px 0px 4px", opacity: "0.45", cursor: "default" },
  "#user": { "padding-top": "6px", "padding-left": "8px", "margin-top": "4px", "border-top-color": "rgb(75, 74, 102)", "background-color": "rgb(10, 11, 22)" },
  "#choice-name": { "margin-top": "0px" },
  "#remember": { "accent-color": "rgb(217, 184, 97)", "margin-top": "0px" },
  "#signin-msg": { "margin-top": "10px", "min-height": "20px", color: "rgb(242, 102, 89)" },
  ".panel": { "padding-top": "16px", "padding-left": "18px", "border-top-color": "rgb(217, 184, 97)", "margin-top": "auto" },
  ".bar": { height: "16px", "margin-top": "10px", "margin-bottom": "6px", "background-color": "rgb(10, 11, 22)" },
  "#fill": { width: "0px", "transition-duration": "0.15s", "transition-timing-function": "steps(4)" },
  ".news": { position: "fixed", top: "80px", right: "32px", width: "400px", "max-height": "520px", "padding-top": "14px", "padding-left": "16px", "row-gap": "10px" },
  ".account": { position: "fixed", top: "24px", right: "32px", "column-gap": "12px", "padding-left": "14px", "padding-right": "8px", "padding-top": "6px" },
  "#footer": { position: "fixed", height: "96px", "padding-left": "32px", "padding-bottom": "24px", "align-items": "flex-end" },
  ".menu": { "min-width": "220px", "bottom": "40px", "left": "0px", "background-color": "rgb(18, 20, 40)" },
  ".modal": { position: "fixed", "background-color": "rgba(5, 6, 12, 0.72)" },
  ".dialog": { width: "560px", "padding-top": "18px", "padding-left": "22px" },
  ".dialog h2": { "font-size": "32px", "line-height": "40px", "font-weight": "400", color: "rgb(255, 240, 160)", "margin-bottom": "12px" },
  "#choice-email-row": { display: "none" },
  "#legal-row": { "margin-top": "8px", "line-height": "22.4px" },
  ".create": { "border-top-width": "2px", "border-top-color": "rgb(107, 84, 36)", "margin-top": "12px", "padding-top": "12px" },
};

test("palette and styles", async () => {
  const page = await openDocument();
  const palette = await page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
  }, Object.keys(PALETTE));
  assert.deepEqual(palette, PALETTE);
  for (const [selector, props] of Object.entries(STYLES)) {
    const got = await page.locator(selector).first().evaluate((e, names) => {
      const style = getComputedStyle(e);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)]));
    }, Object.keys(props));
    assert.deepEqual(got, props, selector);
  }
  assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /^"?Ostrevan"?, monospace$/);
  await page.context().close();
});

// Every box on the 2-pixel grid (the legal sentence's 1.4 line height aside).
async function offGrid(t) {
  return t.page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll("body *")) {
      if (el.closest(".legal-line") || el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if ([r.x, r.y, r.width, r.height].some((n) => n % 2 !== 0)) {
        bad.push(`${el.id || el.className || el.tagName} ${r.x},${r.y} ${r.width}x${r.height}`);
      }
    }
    return bad;
  });
}

test("layout: column, panels, bottom bar and PLAY in place, every box on the 2-pixel grid", async () => {
  const news = { website: "https://ostrevan.test", notes: [{ version: "1.4.2", date: "2 March 2031", title: "Frost", summary: "S.", sections: [{ title: "New", items: ["A.", "B."] }] }, { version: "1.4.1", title: "Old" }] };
  const out = await openPage({ Start: signedOut({ providers: ["google", "steam"] }), News: news });
  await out.waitCalls("Start");
  assert.deepEqual(await offGrid(out), []);
  const panel = await out.page.locator("#signin").boundingBox();
  assert.deepEqual([panel.x, panel.width], [32, 384]);
  // Without the bottom bar the column keeps 32 pixels below, as above and beside it.
  assert.equal(panel.y + panel.height, 720 - 32, "the panel sits at the bottom of the column");
  assert.ok(panel.y >= 32 + 76 + 16, "the panel does not reach into the logo");
  await out.close();

  const t = await openPage({ Start: signedIn(), State: signedIn(), News: news, PlanUpdate: plan() });
  await t.waitCalls("State");
  assert.deepEqual(await offGrid(t), []);
  assert.deepEqual(await t.page.locator(".side").boundingBox(), { x: 0, y: 0, width: 448, height: 720 });
  assert.deepEqual(await t.page.locator("#footer").boundingBox(), { x: 0, y: 624, width: 1280, height: 96 });
  const play = await t.page.locator("#play").boundingBox();
  assert.equal(play.x + play.width, 1280 - 32);
  assert.equal(play.y + play.height, 720 - 24);
  const account = await t.page.locator("#account").boundingBox();
  assert.deepEqual([account.y, account.x + account.width], [24, 1280 - 32]);
  const game = await t.page.locator("#game").boundingBox();
  assert.deepEqual([game.x, game.y + game.height], [32, 720 - 112], "panels sit at the bottom of the column");
  assert.equal((await t.page.locator("#status").boundingBox()).height, 20);
  assert.equal((await t.page.locator("#repair").boundingBox()).height, 32);

  await t.click("repair");
  assert.deepEqual(await offGrid(t), []);
  const dialog = await t.page.locator("#confirm .dialog").boundingBox();
  assert.equal(dialog.width, 560);
  assert.equal(dialog.x, (1280 - 560) / 2);
  assert.ok(Math.abs(dialog.y + dialog.height / 2 - 360) <= 1, "the dialog is centred");
  assert.equal((await t.page.locator("#c-no").boundingBox()).height, 36);
  await t.close();

  const code = await openPage({ Start: signedOut({ code_for: "Aldric", code_hint: "a***@example.com" }) });
  await code.waitCalls("Start");
  assert.deepEqual(await offGrid(code), []);
  await code.close();
});

test("the backdrop is drawn at exactly 2x from the top-left corner, with hard pixel edges", async () => {
  const page = await openDocument();
  const shot = (await page.screenshot()).toString("base64");
  await page.context().close();

  // Compare in a page with scripts, where a canvas decodes both pictures.
  const t = await openPage({ Start: later() });
  const result = await t.page.evaluate(
    async ([shotB64, backdropURL]) => {
      const load = (src) => new Promise((ok, fail) => Object.assign(new Image(), { onload() { ok(this); }, onerror: fail, src }));
      const pixels = (img) => {
        const c = Object.assign(document.createElement("canvas"), { width: img.naturalWidth, height: img.naturalHeight });
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, c.width, c.height);
      };
      const art = await load(backdropURL);
      const a = pixels(art);
      const s = pixels(await load("data:image/png;base64," + shotB64));
      const bg = [18, 20, 40];
      let worst = 0;
      // Right of the veiled column, nothing but the backdrop is drawn before the script runs.
      for (let y = 0; y < 720; y++) {
        for (let x = 448; x < 1280; x++) {
          const i = (y * 1280 + x) * 4;
          const j = ((y >> 1) * a.width + (x >> 1)) * 4;
          const alpha = a.data[j + 3] / 255;
          for (let k = 0; k < 3; k++) {
            const want = a.data[j + k] * alpha + bg[k] * (1 - alpha);
            worst = Math.max(worst, Math.abs(s.data[i + k] - want));
          }
        }
      }
      return { size: [art.naturalWidth, art.naturalHeight], worst };
    },
    [shot, await frontendURL("backdrop.png")],
  );
  assert.deepEqual(result.size, [640, 360]);
  assert.ok(result.worst <= 1, `largest difference from the 2x backdrop: ${result.worst}`);
  await t.close();
});

test("the pixel font loads under the family name Ostrevan", async () => {
  const t = await openPage({ Start: signedOut() });
  await t.waitCalls("Start");
  const faces = await t.page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].map((f) => [f.family.replace(/"/g, ""), f.status]);
  });
  assert.deepEqual(faces, [["Ostrevan", "loaded"]]);
  await t.close();
});
