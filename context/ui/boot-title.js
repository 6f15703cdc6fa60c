// First-frame title: the companion, companion hub and tray-render windows carry a
// title of one zero-width space so no caption text flashes up.
(function () {
  try {
    var q = new URLSearchParams(window.location.search);
    if (q.get('companion') === '1' || q.get('companion-hub') === '1' || q.get('tray-render') === '1') {
      document.title = '\u200B';
    }
  } catch (e) {
    // keep the title
  }
})();
