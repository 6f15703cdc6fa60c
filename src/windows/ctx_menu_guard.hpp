// The context-menu guard every page of the shell carries as an init script.
#pragma once

#include <string_view>

namespace dravik {

// Suppresses the browser's context menu outside editable elements until the page sets
// window.__dravikCtxMenuReady. Installed once per page even when it runs twice. The
// splash, the main window and the engine's windows all carry it as an init script.
inline constexpr std::string_view CTX_MENU_GUARD_SCRIPT = R"JS((function () {
  if (window.__dravikCtxMenuGuard) return;
  window.__dravikCtxMenuGuard = true;
  function editable(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable) return true;
    var tag = el.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
    try {
      return !!el.closest('input, textarea, select, [contenteditable="true"], [contenteditable=""]');
    } catch (err) {
      return false;
    }
  }
  window.addEventListener('contextmenu', function (ev) {
    // Once the page's own renderer handles context menus, it decides.
    if (window.__dravikCtxMenuReady) return;
    if (editable(ev.target)) return;
    ev.preventDefault();
  }, true);
})();
)JS";

}  // namespace dravik
