// The bottom bar (channel, Repair's neighbours, the Folder and Legal menus),
// Log out, and the patch-notes panel with the website links.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { later, openPage, reject, shutdown, signedIn, signedOut } from "./harness.mjs";

after(shutdown);

const WEBSITE = "https://ostrevan.test";

async function openSignedIn(script = {}) {
  const t = await openPage({ Start: signedIn(), State: signedIn(), ...script });
  await t.waitCalls("State");
  return t;
}

test("choosing a channel says it checks, selects it and refreshes", async () => {
  const setChannel = later();
  const t = await openSignedIn({ SetChannel: setChannel });
  await t.page.selectOption("#channel", "test");
  await t.settle();
  assert.deepEqual(t.callsOf("SetChannel"), [["test"]]);
  assert.equal(await t.text("version"), "Test realm: checking...");

  const testView = signedIn({ channel: "test", installed: "", latest: "2.0.0.5", ready: false });
  t.answer({ State: testView });
  setChannel.resolve(testView);
  await t.waitCalls("State", 2);
  await t.until(async () => assert.equal(await t.text("version"), "Test realm: not installed (v2.0.0 (build 5) available)"));
  assert.equal(await t.value("channel"), "test");
  await t.close();
});

test("Folder and Legal toggle their menus, one open at a time; any other click, an entry included, closes both", async () => {
  const t = await openSignedIn({ News: { website: WEBSITE, notes: [] }, OpenFolder: null });
  const menus = () => t.shown("folder-menu", "legal-menu");
  assert.deepEqual(await menus(), []);
  await t.click("folder");
  assert.deepEqual(await menus(), ["folder-menu"]);
  await t.click("folder");
  assert.deepEqual(await menus(), []);
  await t.click("folder");
  await t.click("legal");
  assert.deepEqual(await menus(), ["legal-menu"], "a click on a menu button is no click on the page, and closes the other menu");
  await t.click("folder");
  assert.deepEqual(await menus(), ["folder-menu"]);
  await t.page.mouse.click(700, 300);
  assert.deepEqual(await menus(), []);

  await t.click("folder");
  await t.click("open-folder");
  assert.deepEqual(t.callsOf("OpenFolder"), [[]]);
  assert.deepEqual(await menus(), []);
  await t.close();
});

test("a menu opens upwards, 40 pixels above the bottom of its button, on its left edge", async () => {
  const t = await openSignedIn();
  await t.click("folder");
  const button = await t.page.locator("#folder").boundingBox();
  const menu = await t.page.locator("#folder-menu").boundingBox();
  assert.equal(menu.x, button.x);
  assert.equal(menu.y + menu.height, button.y + button.height - 40);
  assert.ok(menu.width >= 220);
  await t.close();
});

test("Move install...: a moved install refreshes; a refused move shows its message", async () => {
  const choose = later();
  const t = await openSignedIn({ ChooseFolder: choose });
  await t.click("folder");
  await t.click("move");
  assert.equal(await t.text("status"), "Choosing the install folder...");
  choose.resolve(signedIn({ root: "/mnt/big/Ostrevan" }));
  await t.waitCalls("State", 2);

  t.answer({ ChooseFolder: signedIn({ error: "The folder cannot be written." }) });
  await t.click("folder");
  await t.click("move");
  await t.until(async () => assert.equal(await t.text("status"), "The folder cannot be written."));
  assert.equal(await t.className("status"), "bad");
  assert.equal(t.callsOf("State").length, 2);
  await t.close();
});

test("Log out renders the signed-out answer", async () => {
  const t = await openSignedIn({ SignOut: signedOut({ last_name: "Aldric" }) });
  await t.click("signout");
  assert.deepEqual(t.callsOf("SignOut"), [[]]);
  assert.deepEqual(await t.shown("signin", "game", "footer", "account"), ["signin"]);
  assert.equal(await t.value("user"), "Aldric");
  await t.close();
});

// ---- patch notes ----

const NOTES = [
  {
    version: "1.4.2", date: "2 March 2031", title: "Frost and fire", summary: "The northern pass opens.",
    intro: ["Hidden intro paragraph."], url: "https://ostrevan.test/patch-notes/1.4.2",
    sections: [
      { title: "New", items: ["The Frostgate dungeon.", "Two new ember spells."] },
      { title: "Fixes", items: ["Boats no longer sink on the shore."] },
    ],
  },
  { version: "1.4.1", date: "1 February 2031", title: "Lanterns", summary: "", sections: [] },
  { version: "1.4.0", date: "5 January 2031", title: "Winter market", summary: "", sections: [] },
];

test("patch notes: the latest note in full, older ones as links to the website", async () => {
  const t = await openPage({ Start: signedOut(), News: { website: WEBSITE, notes: NOTES }, OpenWebsite: null });
  await t.waitCalls("Start");
  assert.deepEqual(await t.shown("news", "create-row", "legal-wrap", "legal-row"), ["news", "create-row", "legal-wrap", "legal-row"]);
  const lines = await t.page.locator("#news-body > *").evaluateAll((els) =>
    els.map((el) => [el.tagName, el.className, el.tagName === "UL" ? [...el.children].map((li) => li.textContent) : el.textContent]),
  );
  assert.deepEqual(lines, [
    ["H3", "", "1.4.2  Frost and fire"],
    ["DIV", "date", "2 March 2031"],
    ["P", "summary", "The northern pass opens."],
    ["H4", "", "New"],
    ["UL", "", ["The Frostgate dungeon.", "Two new ember spells."]],
    ["H4", "", "Fixes"],
    ["UL", "", ["Boats no longer sink on the shore."]],
    ["H4", "", "Earlier"],
    ["DIV", "older", "1.4.1  Lanterns"],
    ["DIV", "older", "1.4.0  Winter market"],
  ]);
  // The two blanks between version and title are drawn, not collapsed.
  assert.equal(await t.page.locator("#news-body h3").innerText(), "1.4.2  Frost and fire");
  await t.page.getByText("1.4.0  Winter market").click();
  await t.settle();
  assert.deepEqual(t.callsOf("OpenWebsite"), [["/patch-notes/1.4.0"]]);
  await t.close();
});

test("patch notes: a note without summary or sections shows title and date only", async () => {
  const t = await openPage({ Start: signedOut(), News: { website: WEBSITE, notes: [NOTES[1]] } });
  await t.waitCalls("Start");
  assert.deepEqual(await t.page.locator("#news-body > *").allTextContents(), ["1.4.1  Lanterns", "1 February 2031"]);
  await t.close();
});

for (const [name, news, text] of [
  ["no notes", { website: WEBSITE, notes: [] }, "No patch notes yet."],
  ["a null list", { website: WEBSITE, notes: null }, "No patch notes yet."],
  ["a failure", { website: WEBSITE, notes: [], error: "Patch notes are not reachable right now." }, "Patch notes are not reachable right now."],
]) {
  test(`patch notes: ${name} shows one faint line`, async () => {
    const t = await openPage({ Start: signedOut(), News: news });
    await t.waitCalls("Start");
    assert.equal(await t.isHidden("news"), false);
    assert.deepEqual(await t.page.locator("#news-body > *").evaluateAll((els) => els.map((e) => [e.className, e.textContent])), [["faint", text]]);
    await t.close();
  });
}

for (const [name, news] of [["without a website", { website: "", notes: NOTES }], ["when News fails", reject("News: broken")]]) {
  test(`patch notes: the panel and the website links stay hidden ${name}`, async () => {
    const t = await openPage({ Start: signedOut(), News: news });
    await t.waitCalls("Start");
    assert.deepEqual(await t.shown("news", "create-row", "legal-wrap", "legal-row"), []);
    await t.close();
  });
}

// Every website link, including the legal menu's; they work even when the notes failed.
const LINKS = [
  ["create-account", "/account/create"],
  ["forgot", "/account/forgot"],
  ["news-site", "/"],
  ["news-all", "/patch-notes"],
  ["signin-terms", "/terms"],
  ["signin-eula", "/eula"],
  ["signin-nda", "/beta-nda"],
  ["legal-terms", "/terms"],
  ["legal-eula", "/eula"],
  ["legal-nda", "/beta-nda"],
];

test("website links open their pages, also when the notes could not be fetched", async () => {
  const news = { website: WEBSITE, notes: [], error: "Patch notes could not be read." };
  const out = await openPage({ Start: signedOut(), News: news, OpenWebsite: null });
  await out.waitCalls("Start");
  const inn = await openPage({ Start: signedIn(), State: signedIn(), News: news, OpenWebsite: null });
  await inn.waitCalls("State");
  for (const [id, path] of LINKS) {
    const t = id.startsWith("legal-") ? inn : out;
    if (id.startsWith("legal-")) await t.click("legal");
    const before = t.callsOf("OpenWebsite").length;
    await t.click(id);
    assert.deepEqual(t.callsOf("OpenWebsite").slice(before), [[path]], id);
  }
  await out.close();
  await inn.close();
});

test("a long list of notes scrolls inside the panel, which stays at 520 pixels", async () => {
  const many = { ...NOTES[0], sections: [{ title: "Changes", items: Array.from({ length: 60 }, (_, i) => `Change number ${i + 1}.`) }] };
  const t = await openPage({ Start: signedOut(), News: { website: WEBSITE, notes: [many] } });
  await t.waitCalls("Start");
  const box = await t.page.locator("#news").boundingBox();
  assert.equal(box.height, 520);
  const scroll = await t.page.locator("#news-body").evaluate((el) => [el.scrollHeight > el.clientHeight, getComputedStyle(el).overflowY]);
  assert.deepEqual(scroll, [true, "auto"]);
  assert.equal(await t.page.locator("#news-all").isVisible(), true);
  await t.close();
});
