// The page's side of the bridge in the WebView2 window, added to every
// document before any of its scripts runs. The window appends the call
// `(["Start", "State", ...], "KEY")` with the names of the bound methods and
// the run's key.
//
// It defines `window.ostrevan` exactly as the Linux window's bridge does: one
// async function per bound method, and `on(name, handler)` for events. A
// call goes to the window as the web message {id, method, args, key} with
// the arguments as JSON text; answers {id, ok, text} and events
// {event, text} come back as web messages: data, which this script only
// parses (JSON.parse), never runs. Child frames get nothing.
(function (methods, key) {
  "use strict";
  if (window !== window.top) return;

  // Taken before the page's scripts run, so that a page that replaces them
  // never sees a call, nor the key.
  const webview = window.chrome.webview;
  const post = webview.postMessage.bind(webview);
  const listen = webview.addEventListener.bind(webview);
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function call(method, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(args);
      } catch (e) {
        reject(`${method}: the arguments cannot be sent: ${e.message}`);
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      post({ id, method, args: text, key });
    });
  }

  // A handler that throws does not keep the others from the event; its
  // error still reaches the page's console.
  function dispatch(handler, value) {
    try {
      handler(value);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }

  function answer(id, ok, text) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) {
      p.reject(String(text));
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      p.reject(`the launcher's answer is not JSON: ${e.message}`);
      return;
    }
    p.resolve(value);
  }

  function event(name, text) {
    const list = handlers.get(name);
    if (!list) return;
    const value = JSON.parse(text);
    for (const h of [...list]) dispatch(h, value);
  }

  listen("message", (e) => {
    const m = e.data;
    if (!m || typeof m !== "object" || typeof m.text !== "string") return;
    if (typeof m.event === "string") event(m.event, m.text);
    else if (typeof m.id === "number") answer(m.id, m.ok === true, m.text);
  });

  const api = {
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("ostrevan.on: the handler must be a function");
      const list = handlers.get(String(name)) || [];
      list.push(handler);
      handlers.set(String(name), list);
    },
  };
  for (const name of methods) api[name] = (...args) => call(name, args);

  // It cannot be replaced or removed by the page.
  Object.defineProperty(window, "ostrevan", { value: Object.freeze(api), enumerable: true });
})
