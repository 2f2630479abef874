#include "gui/gtk/bridge.h"

namespace zentrix::gui::gtk {

namespace {

// Runs in the page's own world before any of its scripts. The page can see the object but
// not replace it. Replies come back as one JSON text {ok, value|error}; events arrive through
// __ZENTRIX_EVENT__ with their payload as an argument, never as source text.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__ZENTRIX__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrix;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let nextId = 1;
  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  function invoke(name, args) {
    const id = nextId++;
    const message = { id, cmd: String(name), args: args === undefined || args === null ? {} : args };
    return post(message).then((answer) => {
      const a = JSON.parse(answer);
      if (a.ok) return a.value === undefined ? null : a.value;
      throw a.error;
    }, (e) => { throw asText(e); });
  }
  function listen(event, callback) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { callback };
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function deliver(event, id, payload) {
    const set = listeners.get(event);
    if (!set) return;
    let value = null;
    try { value = JSON.parse(payload); } catch (_) { return; }
    for (const entry of Array.from(set)) {
      try { entry.callback({ event, id, payload: value }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__ZENTRIX__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ZENTRIX_EVENT__', {
    value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

std::string_view bridge_script() { return kScript; }

}  // namespace zentrix::gui::gtk
