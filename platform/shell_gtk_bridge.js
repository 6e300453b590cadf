// The page's side of the window's bridge, injected into the top frame before
// any script of the page runs. The window appends the call
// `(["Start", "State", ...], "KEY")` with the names of the bound methods and
// the run's key.
//
// It defines `window.ostrevan`: one async function per bound method, whose
// promise resolves with the decoded JSON result or rejects with the reason
// text, and `on(name, handler)` to receive named events. A call goes to the
// window as {id, method, args, key} with the arguments as JSON text; the
// window drops any message without the key, which stays in this closure (the
// handler itself is reachable from every frame). Answers and events come back
// through `window.__ostrevanShell` as JSON text, which is only ever parsed
// here, never run.
(function (methods, key) {
  "use strict";

  // Taken before the page's scripts run, so that a page that replaces
  // postMessage never sees a call, nor the key.
  const channel = window.webkit.messageHandlers.ostrevan;
  const post = channel.postMessage.bind(channel);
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

  const api = {
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("ostrevan.on: the handler must be a function");
      const list = handlers.get(String(name)) || [];
      list.push(handler);
      handlers.set(String(name), list);
    },
  };
  for (const name of methods) api[name] = (...args) => call(name, args);

  const shell = {
    answer(id, ok, text) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (!ok) {
        p.reject(text);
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
    },
    event(name, text) {
      const list = handlers.get(name);
      if (!list) return;
      const value = JSON.parse(text);
      for (const h of [...list]) dispatch(h, value);
    },
  };

  // Neither can be replaced or removed by the page.
  Object.defineProperty(window, "ostrevan", { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, "__ostrevanShell", { value: Object.freeze(shell) });
})
