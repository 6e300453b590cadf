// The launcher page's script: renders the launcher's state records and turns
// the player's clicks into calls of the bound launcher methods. The window
// installs the bridge object `window.ostrevan` before this file runs (see
// docs/bridge.md); every call returns a promise that rejects with the
// launcher's error text.
"use strict";

(() => {
  const bridge = window.ostrevan;

  // The page's own state: the last View rendered (not in setup mode), the
  // poll timer of an external sign-in, and whether a launcher self-update
  // has been started from this page.
  let view = null;
  let polling = null;
  let selfUpdating = false;

  const POLL_MS = 1500;
  const SELF_UPDATE_MS = 60 * 60 * 1000;

  const CHANNEL_NAMES = new Map([["live", "Live"], ["test", "Test realm"], ["dev", "Dev"]]);
  const SIGN_IN_BUTTONS = new Map([["google", "Sign in with Google"], ["steam", "Sign in with Steam"]]);

  // The website pages behind the links of the page.
  const WEBSITE_LINKS = [
    ["create-account", "/account/create"],
    ["forgot", "/account/forgot"],
    ["news-site", "/"],
    ["news-all", "/patch-notes"],
    ["legal-terms", "/terms"],
    ["signin-terms", "/terms"],
    ["legal-eula", "/eula"],
    ["signin-eula", "/eula"],
    ["legal-nda", "/beta-nda"],
    ["signin-nda", "/beta-nda"],
  ];

  // ---- small helpers ----

  const $ = (id) => document.getElementById(id);
  const show = (el) => el.classList.remove("hidden");
  const hide = (el) => el.classList.add("hidden");
  const showIf = (el, visible) => el.classList.toggle("hidden", !visible);

  // The text of a rejection: the bridge rejects with a plain string.
  function reasonOf(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function button(text, onClick) {
    const b = element("button", "", text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function setStatus(text, bad = false) {
    const status = $("status");
    status.textContent = text;
    status.className = bad ? "bad" : "";
  }

  // Shows a modal dialog centred on the 2-pixel grid: a box of 2 x an odd
  // number of pixels would otherwise land between two rows of the art's pixels.
  function showDialog(modal) {
    show(modal);
    const box = modal.firstElementChild;
    box.style.marginTop = "";
    if (box.getBoundingClientRect().top % 2 !== 0) box.style.marginTop = "2px";
  }

  function setFill(pct) {
    $("fill").style.width = pct + "%";
  }

  // The message line of a panel on the signed-out side gets what room the
  // column has left, in pixels, and scrolls when that is too little. It then
  // shows whole lines of 20 pixels, and a new text starts at its top. Runs
  // after every change of those panels, before they are painted. The game
  // panel's status line has room for any message of the launcher, so the
  // game side is never measured: a click on PLAY hides the window at once,
  // and nothing should stand between the click and its painting.
  const LINE = 20;
  const SCROLLED = ".panel > .msg";

  function wholeLines(changes) {
    for (const change of changes) {
      const node = change.target.nodeType === Node.ELEMENT_NODE ? change.target : change.target.parentElement;
      const area = node && node.closest(SCROLLED);
      if (area && area.scrollTop !== 0) area.scrollTop = 0;
    }
    // Written only where something changes: no work for the next painting otherwise.
    const areas = [...document.querySelectorAll(SCROLLED)];
    for (const el of areas) if (el.style.maxHeight) el.style.maxHeight = "";
    const sizes = areas.map((el) => [el, el.clientHeight, el.scrollHeight]);
    for (const [el, room, needed] of sizes) {
      if (needed > room && room % LINE !== 0) el.style.maxHeight = Math.max(LINE, room - (room % LINE)) + "px";
    }
  }

  function keepWholeLines() {
    const observer = new MutationObserver(wholeLines);
    for (const id of ["setup", "signin", "choice"]) {
      observer.observe($(id), {
        subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["class"],
      });
    }
    // The pixel font's lines are measured once it has loaded.
    document.fonts.ready.then(() => wholeLines([]));
  }

  // ---- formats ----

  function channelName(channel) {
    return CHANNEL_NAMES.get(channel) ?? channel;
  }

  function providerName(provider) {
    return provider ? provider[0].toUpperCase() + provider.slice(1) : provider;
  }

  function formatSize(bytes) {
    if (bytes >= 1e9) return (bytes / 1e9).toFixed(2) + " GB";
    return (bytes / 1e6).toFixed(1) + " MB";
  }

  // 1.4.2.87 shows as "v1.4.2 (build 87)"; a version without a build part
  // shows as it is, after the "v".
  function formatVersion(version) {
    if (!version) return "not installed";
    const parts = version.split(".");
    if (parts.length !== 4) return "v" + version;
    return `v${parts.slice(0, 3).join(".")} (build ${parts[3]})`;
  }

  function versionLine(v) {
    const name = channelName(v.channel);
    if (v.installed && v.latest && v.installed !== v.latest) {
      return `${name}: ${formatVersion(v.installed)}, update to ${formatVersion(v.latest)}`;
    }
    if (v.installed) return `${name}: ${formatVersion(v.installed)}`;
    if (v.latest) return `${name}: not installed (${formatVersion(v.latest)} available)`;
    return `${name}: not installed`;
  }

  // ---- rendering a View ----

  function render(v) {
    if (v.setup) {
      renderInstallPanel(v);
      return;
    }
    if (v.code_for && v.code_hint) openCodeBox(v.code_for, v.code_hint);
    hide($("setup"));
    view = v;
    showIf($("signin"), !v.signed_in);
    hide($("choice"));
    for (const id of ["game", "footer", "account"]) showIf($(id), v.signed_in);
    $("main").classList.toggle("barless", !v.signed_in);
    if (v.signed_in) renderSignedIn(v);
    else renderSignedOut(v);
  }

  function renderSignedOut(v) {
    const user = $("user");
    if (!user.value) user.value = v.last_name || "";
    $("signin-msg").textContent = v.error || "";
    const column = $("oauth");
    column.replaceChildren();
    for (const provider of v.providers || []) {
      const text = SIGN_IN_BUTTONS.get(provider);
      if (text) column.append(button(text, () => externalSignIn(provider)));
    }
    // The open code box is a modal over the form and keeps the focus.
    if ($("code").classList.contains("hidden")) (user.value ? $("pass") : user).focus();
  }

  function renderSignedIn(v) {
    $("who").textContent = v.username;
    const select = $("channel");
    select.replaceChildren();
    for (const channel of v.channels || []) {
      select.append(new Option(channelName(channel), channel, false, channel === v.channel));
    }
    $("version").textContent = versionLine(v);
    const play = $("play");
    play.textContent = "PLAY";
    play.disabled = !v.ready;
    if (v.error) {
      setStatus(v.error, true);
      // Without the update server the player still plays what is installed.
      play.disabled = !v.installed;
    } else if (v.ready) {
      setStatus(`Ready to play ${channelName(v.channel)}.`);
      setFill(100);
      $("detail").textContent = "";
      $("detail").title = "";
    } else {
      const lead = v.installed ? "An update is available: " : "Not installed yet: ";
      setStatus(lead + formatVersion(v.latest));
      setFill(0);
      play.disabled = false;
      play.textContent = v.installed ? "UPDATE" : "INSTALL";
    }
  }

  // The current view with the keys of an answer laid over it. A View leaves
  // out its message and code request when they are empty, so the answer's
  // own (or none) replace the earlier ones: an old error must not outlive
  // the answer that no longer has it.
  function merged(answer) {
    const current = view || {};
    return {
      ...current,
      ...answer,
      error: answer.error || "",
      code_for: answer.code_for || "",
      code_hint: answer.code_hint || "",
      signed_in: true,
      username: current.username,
    };
  }

  // ---- install panel (setup mode) ----

  function renderInstallPanel(v) {
    for (const id of ["signin", "choice", "game", "footer", "account"]) hide($(id));
    $("main").classList.add("barless");
    show($("setup"));
    showIf($("setup-installed"), !!v.installed_at);
    showIf($("setup-new"), !v.installed_at);
    $("setup-at").textContent = v.installed_at || "";
    $("setup-root").textContent = v.root || "";
    $("setup-msg").textContent = v.error || "";
    $("setup-open").onclick = () => openInstalled(v.installed_at || "");
  }

  async function openInstalled(root) {
    try {
      await bridge.OpenInstalled(root);
    } catch (e) {
      showSetupFailure(reasonOf(e));
    }
  }

  async function chooseInstallFolder() {
    try {
      $("setup-root").textContent = await bridge.ChooseInstallFolder();
    } catch (e) {
      showSetupFailure(reasonOf(e));
    }
  }

  async function install() {
    const installButton = $("setup-install");
    installButton.disabled = true;
    const msg = $("setup-msg");
    msg.className = "msg ok";
    msg.textContent = "Installing...";
    try {
      await bridge.Install($("setup-root").textContent, $("setup-desktop").checked);
      // The installed launcher starts and this one quits.
    } catch (e) {
      showSetupFailure(reasonOf(e));
      installButton.disabled = false;
    }
  }

  function showSetupFailure(text) {
    const msg = $("setup-msg");
    msg.className = "msg";
    msg.textContent = text;
  }

  // ---- e-mail code box ----

  function openCodeBox(account, hint) {
    $("code-text").textContent = `We sent a 6-digit code to ${hint || "your e-mail"}. Type it here to finish.`;
    showDialog($("code"));
    const msg = $("code-msg");
    msg.className = "msg";
    msg.textContent = "";
    const input = $("code-input");
    input.value = "";
    input.focus();

    // Each opening replaces the handlers of the one before: only the latest account counts.
    const submit = () => submitCode(account);
    $("code-ok").onclick = submit;
    input.onkeydown = (e) => {
      if (e.key === "Enter") submit();
    };
    input.oninput = () => {
      const digits = input.value.replace(/[^0-9]/g, "").slice(0, 6);
      input.value = digits;
      if (digits.length === 6) submit();
    };
    $("code-resend").onclick = () => resendCode(account);
    $("code-cancel").onclick = cancelCodeBox;
  }

  async function submitCode(account) {
    const input = $("code-input");
    const msg = $("code-msg");
    const ok = $("code-ok");
    if (ok.disabled) return; // a code is being checked
    const code = input.value.trim();
    // The line may still be gold from "A new code is on its way": what is
    // said here is a failure.
    const fail = (text) => {
      msg.className = "msg";
      msg.textContent = text;
    };
    if (!/^[0-9]{6}$/.test(code)) {
      fail("The code has 6 digits.");
      return;
    }
    ok.disabled = true;
    let answer;
    try {
      answer = await bridge.VerifyEmail(account, code);
    } catch (e) {
      fail(reasonOf(e));
      return;
    } finally {
      ok.disabled = false;
    }
    if (answer.code_for) {
      fail(answer.error || "");
      input.value = "";
      return;
    }
    hide($("code"));
    render(answer);
    if (answer.signed_in) refresh();
  }

  async function resendCode(account) {
    const msg = $("code-msg");
    try {
      await bridge.ResendCode(account);
    } catch (e) {
      msg.className = "msg";
      msg.textContent = reasonOf(e);
      return;
    }
    msg.className = "msg ok";
    msg.textContent = "A new code is on its way. Only the newest code works.";
  }

  function cancelCodeBox() {
    hide($("code"));
    render({ ...view, code_for: "", code_hint: "", error: "Sign in again any time to get a new code." });
  }

  // ---- sign-in form ----

  async function signIn(e) {
    e.preventDefault();
    const signInButton = $("signin-btn");
    signInButton.disabled = true;
    const msg = $("signin-msg");
    msg.className = "msg";
    msg.textContent = "";
    const pass = $("pass");
    const call = bridge.SignIn($("user").value, pass.value, $("remember").checked);
    pass.value = "";
    let answer;
    try {
      answer = await call;
    } catch (e) {
      msg.textContent = reasonOf(e);
      return;
    } finally {
      signInButton.disabled = false;
    }
    render(answer);
    if (answer.signed_in) refresh();
  }

  // ---- external sign-in and linking ----

  function stopPolling() {
    if (polling !== null) clearInterval(polling);
    polling = null;
  }

  // Calls `poll` every 1500 ms, without waiting for earlier answers, and
  // hands each answer to `handle` while this timer is still the running one.
  function startPolling(poll, handle) {
    stopPolling();
    const timer = setInterval(async () => {
      let result;
      try {
        result = await poll();
      } catch (e) {
        result = { status: "error", message: reasonOf(e) };
      }
      if (polling === timer) handle(result);
    }, POLL_MS);
    polling = timer;
  }

  // Opens the provider's sign-in in the browser, saying so in `msg`; the poll
  // token, or null after showing why it could not start.
  async function beginInBrowser(provider, msg, text) {
    msg.className = "msg ok";
    msg.textContent = text;
    try {
      return await bridge.OAuthBegin(provider);
    } catch (e) {
      msg.className = "msg";
      msg.textContent = reasonOf(e);
      return null;
    }
  }

  async function externalSignIn(provider) {
    const token = await beginInBrowser(provider, $("signin-msg"), "Finish signing in in your browser...");
    if (token === null) return;
    startPolling(() => bridge.OAuthPoll(token), (r) => handleOAuthResult(r, token));
  }

  function handleOAuthResult(r, token) {
    if (r.status === "pending") return;
    stopPolling();
    $("signin-msg").className = "msg";
    switch (r.status) {
      case "error":
        $("signin-msg").textContent = r.message || "";
        $("choice-msg").className = "msg";
        $("choice-msg").textContent = r.message || "";
        break;
      case "code":
        hide($("choice"));
        show($("signin"));
        openCodeBox(r.username || "", r.hint || "");
        break;
      case "choice":
        showChoice(r, token);
        break;
      default: // "done"
        if (r.view) render(r.view);
        refresh();
    }
  }

  function showChoice(r, token) {
    hide($("signin"));
    show($("choice"));
    showIf($("choice-email-row"), !!r.email_needed);
    $("choice-email").value = "";
    const provider = r.provider || "";
    const login = r.identity || `This ${SIGN_IN_BUTTONS.has(provider) ? providerName(provider) : provider} login`;
    $("choice-text").textContent = `${login} is not linked to a Ostrevan account yet.`;
    $("choice-msg").textContent = "";
    $("choice-name").value = r.suggested || "";
    $("link-name").value = $("user").value;

    $("choice-create").onclick = () =>
      finishOAuth(token, true, $("choice-name").value, "", $("choice-email").value);
    $("choice-link").onclick = () =>
      finishOAuth(token, false, $("link-name").value, $("link-pass").value, "");
    $("choice-cancel").onclick = () => {
      stopPolling();
      render(view);
    };

    const others = $("link-others");
    others.replaceChildren();
    for (const other of (view && view.providers) || []) {
      if (!SIGN_IN_BUTTONS.has(other) || other === provider) continue;
      others.append(button("Link with " + providerName(other), () => linkThrough(other, token)));
    }
  }

  async function finishOAuth(token, create, name, password, email) {
    let r;
    try {
      r = await bridge.OAuthFinish(token, create, name, password, email);
    } catch (e) {
      r = { status: "error", message: reasonOf(e) };
    }
    handleOAuthResult(r, token);
  }

  // Links the new login (poll token `token`) to an account that signs in with `other`.
  async function linkThrough(other, token) {
    const msg = $("choice-msg");
    const proof = await beginInBrowser(
      other,
      msg,
      `Sign in with ${providerName(other)} in your browser to link this login to that account...`,
    );
    if (proof === null) return;
    startPolling(() => bridge.OAuthLinkPoll(token, proof, other), (r) => {
      if (r.status === "pending") return;
      stopPolling();
      msg.className = "msg";
      if (r.status === "error") msg.textContent = r.message || "";
      else handleOAuthResult(r, token);
    });
  }

  // ---- refresh and the launcher's self-update ----

  async function refresh() {
    if (!view || !view.signed_in) return;
    setStatus("Checking for updates...");
    let answer;
    try {
      answer = await bridge.State();
    } catch (e) {
      setStatus(reasonOf(e), true);
      return;
    }
    // A player who logged out meanwhile stays logged out.
    if (!view || !view.signed_in) return;
    render(merged(answer));
    if (answer.self_new && !selfUpdating) {
      selfUpdating = true;
      setStatus("Updating the launcher...");
      try {
        await bridge.UpdateSelf();
        // The launcher restarts into its new build; still here, it already was that build.
        selfUpdating = false;
        if (view) render(view);
      } catch (e) {
        // No further attempt from this page.
        setStatus("Launcher update failed: " + reasonOf(e), true);
      }
    }
  }

  async function selfUpdateCheck() {
    if (selfUpdating) return;
    let available;
    try {
      available = await bridge.SelfUpdateAvailable();
    } catch {
      return;
    }
    if (!available || selfUpdating) return;
    selfUpdating = true;
    const signedIn = !!(view && view.signed_in);
    const target = signedIn ? $("status") : $("signin-msg");
    target.className = signedIn ? "" : "msg ok";
    target.textContent = "Updating the launcher...";
    // Whatever comes next on the line is no longer good news.
    const failureClass = signedIn ? "bad" : "msg";
    try {
      await bridge.UpdateSelf();
      // Still here: this launcher already was the published build.
      target.className = failureClass;
      target.textContent = "";
      selfUpdating = false;
    } catch (e) {
      target.className = failureClass;
      target.textContent = "Launcher update failed: " + reasonOf(e);
      selfUpdating = false; // the next hourly check tries again
    }
  }

  // ---- update confirmation and PLAY ----

  async function confirmUpdate(verify) {
    setStatus(verify ? "Checking the installed files..." : "Working out the update...");
    let plan;
    try {
      plan = await bridge.PlanUpdate(verify);
    } catch (e) {
      setStatus("Update check failed: " + reasonOf(e), true);
      return;
    }
    if (!plan.needed) {
      await nothingNeeded(verify);
      return;
    }
    fillConfirmation(plan, verify);
    if (!(await askConfirmation())) {
      setStatus("Update postponed.");
      return;
    }
    $("play").disabled = true;
    $("repair").disabled = true;
    setStatus((plan.fresh ? "Installing " : "Updating to ") + formatVersion(plan.version) + "...");
    try {
      render(await bridge.Update(verify));
    } catch (e) {
      setStatus("Update failed: " + reasonOf(e), true);
    }
    $("repair").disabled = false;
  }

  // Every file is in place: a repair still lets Update rewrite the marker.
  async function nothingNeeded(verify) {
    try {
      if (verify) await bridge.Update(true);
      const answer = await bridge.State();
      render(merged(answer));
    } catch (e) {
      setStatus("Update failed: " + reasonOf(e), true);
      return;
    }
    setStatus(verify ? "Every file is fine." : "Ready to play.");
  }

  function fillConfirmation(plan, verify) {
    const version = formatVersion(plan.version);
    $("confirm-title").textContent = (plan.fresh ? "Install " : verify ? "Repair " : "Update to ") + version;
    $("c-size").textContent = `${formatSize(plan.bytes)} (${plan.files} file${plan.files === 1 ? "" : "s"})`;
    $("c-down").textContent = plan.speed ? `${plan.download} at ${formatSize(plan.speed)}/s` : plan.download;
    $("c-inst").textContent = plan.install;
    $("c-folder").textContent = (view && (view.root || view.folder)) || "";
    $("c-change").onclick = changeFolderInConfirmation;
    $("c-yes").textContent = plan.fresh ? "Install" : verify ? "Repair" : "Update";
  }

  // Shows the confirmation and answers whether the player agreed.
  function askConfirmation() {
    const dialog = $("confirm");
    showDialog(dialog);
    $("c-yes").focus();
    return new Promise((resolve) => {
      const answer = (yes) => {
        $("c-yes").onclick = null;
        $("c-no").onclick = null;
        hide(dialog);
        resolve(yes);
      };
      $("c-yes").onclick = () => answer(true);
      $("c-no").onclick = () => answer(false);
    });
  }

  async function changeFolderInConfirmation() {
    let answer;
    try {
      answer = await bridge.ChooseFolder();
    } catch (e) {
      setStatus(reasonOf(e), true);
      return;
    }
    view = merged(answer);
    $("c-folder").textContent = view.root || "";
    if (answer.error) setStatus(answer.error, true);
  }

  async function play() {
    const v = view;
    if (v && (v.ready || (v.error && v.installed))) {
      $("play").disabled = true;
      setStatus("Starting the game...");
      try {
        await bridge.Play();
        // The window hides while the game runs.
      } catch (e) {
        setStatus(reasonOf(e), true);
        $("play").disabled = false;
      }
      return;
    }
    await confirmUpdate(false);
  }

  // ---- events ----

  function onProgress(p) {
    setFill(p.total > 0 ? Math.trunc((100 * p.done) / p.total) : 100);
    const detail = $("detail");
    if (!(p.of > 0)) {
      detail.textContent = "";
      detail.title = "";
      return;
    }
    let text = `${formatSize(p.done)} of ${formatSize(p.total)} · ${formatSize(p.speed)}/s`;
    if (p.left) text += ` · ${p.left} left`;
    text += ` · file ${Math.min(p.files + 1, p.of)} of ${p.of}`;
    detail.textContent = text;
    detail.title = text; // the whole line, when two lines do not hold it
  }

  function onGameClosed() {
    refresh();
  }

  // ---- bottom bar and header ----

  async function signOut() {
    try {
      render(await bridge.SignOut());
    } catch (e) {
      setStatus(reasonOf(e), true);
    }
  }

  function hideMenus() {
    hide($("folder-menu"));
    hide($("legal-menu"));
  }

  // One menu at a time: opening one closes the other.
  function toggleMenu(menu, other) {
    return (e) => {
      e.stopPropagation(); // not a click on the page, which would close it again
      hide(other);
      menu.classList.toggle("hidden");
    };
  }

  async function moveInstall() {
    setStatus("Choosing the install folder...");
    let answer;
    try {
      answer = await bridge.ChooseFolder();
    } catch (e) {
      setStatus(reasonOf(e), true);
      return;
    }
    render(merged(answer));
    if (!answer.error) refresh();
  }

  async function changeChannel() {
    const channel = $("channel").value;
    $("version").textContent = channelName(channel) + ": checking...";
    let answer;
    try {
      answer = await bridge.SetChannel(channel);
    } catch (e) {
      setStatus(reasonOf(e), true);
      return;
    }
    render(answer);
    refresh();
  }

  function attachHandlers() {
    // The e-mail field draws its hint itself, on two lines (see style.css).
    const email = $("choice-email");
    email.nextElementSibling.textContent = email.placeholder;
    $("setup-change").addEventListener("click", chooseInstallFolder);
    $("setup-install").addEventListener("click", install);
    $("signin-form").addEventListener("submit", signIn);
    $("signout").addEventListener("click", signOut);
    $("play").addEventListener("click", play);
    $("repair").addEventListener("click", () => confirmUpdate(true));
    $("folder").addEventListener("click", toggleMenu($("folder-menu"), $("legal-menu")));
    $("legal").addEventListener("click", toggleMenu($("legal-menu"), $("folder-menu")));
    document.addEventListener("click", hideMenus);
    $("open-folder").addEventListener("click", () => bridge.OpenFolder().catch(() => {}));
    $("move").addEventListener("click", moveInstall);
    $("channel").addEventListener("change", changeChannel);
  }

  // ---- page start ----

  async function start() {
    bridge.on("progress", onProgress);
    bridge.on("game-closed", onGameClosed);
    attachHandlers();
    setStatus("");
    let v;
    try {
      v = await bridge.Start();
    } catch (e) {
      v = { signed_in: false, providers: null, error: reasonOf(e) };
    }
    render(v);
    if (v.setup) return; // the install panel is all this page ever does
    selfUpdateCheck();
    setInterval(selfUpdateCheck, SELF_UPDATE_MS);
    refresh();
  }

  // ---- patch-notes panel ----

  async function showNews() {
    let news;
    try {
      news = await bridge.News();
    } catch {
      return;
    }
    if (!news || !news.website) return;
    show($("news"));
    show($("create-row"));
    for (const [id, path] of WEBSITE_LINKS) $(id).addEventListener("click", () => openWebsite(path));
    show($("legal-wrap"));
    show($("legal-row"));

    const body = $("news-body");
    body.replaceChildren();
    const notes = news.notes || [];
    if (news.error || notes.length === 0) {
      body.append(element("div", "faint", news.error || "No patch notes yet."));
      return;
    }
    const [latest, ...older] = notes;
    body.append(element("h3", "", `${latest.version}  ${latest.title}`));
    body.append(element("div", "date", latest.date));
    if (latest.summary) body.append(element("p", "summary", latest.summary));
    for (const section of latest.sections || []) {
      body.append(element("h4", "", section.title));
      const list = element("ul");
      for (const item of section.items || []) list.append(element("li", "", item));
      body.append(list);
    }
    if (older.length === 0) return;
    body.append(element("h4", "", "Earlier"));
    for (const note of older) {
      const line = element("div", "older", `${note.version}  ${note.title}`);
      line.addEventListener("click", () => openWebsite("/patch-notes/" + note.version));
      body.append(line);
    }
  }

  function openWebsite(path) {
    bridge.OpenWebsite(path).catch(() => {});
  }

  keepWholeLines();
  showNews();
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
