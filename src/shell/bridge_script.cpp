/*
 * Produces the script that gives the page its bridge: invoke posts a command with the key to the
 * native handler, listen adds a callback and returns its remover, and deliver runs the callbacks
 * of each event, logging one that throws so the rest still run. The key stays in the closure and
 * leaves it only in posted messages. The replaced confirm returns a promise, so page code has to
 * await it.
 */
#include "shell/bridge_script.h"

namespace vantrel::shell {

std::string bridge_script(std::string_view key) {
    std::string s = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  if (!handler) return;
  const key = "@KEY@";
  const listeners = new Map();
  const invoke = (cmd, argsJson) => handler.postMessage(JSON.stringify({ key, cmd, args: argsJson }));
  const bridge = Object.freeze({
    invoke,
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
  });
  // The events of one turn of the shell, in order: events[i] with payloads[i] (JSON text).
  const deliver = (count, events, payloads) => {
    for (let i = 0; i < count; i++) {
      for (const fn of listeners.get(events[i]) || []) {
        try { fn(payloads[i]); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, '__VANTREL_IPC__', { value: bridge });
  Object.defineProperty(window, '__VANTREL_DELIVER__', { value: deliver });
  window.alert = (message) =>
    invoke('plugin:dialog|message', JSON.stringify({ message: String(message ?? '') })).then(() => undefined);
  window.confirm = (message) =>
    invoke('plugin:dialog|confirm', JSON.stringify({ message: String(message ?? '') })).then(JSON.parse);
})();)JS";
    const std::string marker = "@KEY@";
    // Replaces the first marker only. The key lands in a double-quoted JavaScript string as it
    // stands, so it must hold nothing that needs escaping.
    s.replace(s.find(marker), marker.size(), key);
    return s;
}

}  // namespace vantrel::shell
