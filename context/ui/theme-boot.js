// First-frame theme: runs before any style sheet so the first frame already has the
// right colours. Order: the URL's "theme" parameter, then the stored "theme" item,
// then the system preference. Any failure leaves the page to the style sheets'
// dark default.
(function () {
  try {
    var theme = null;
    try {
      theme = new URLSearchParams(window.location.search).get('theme');
    } catch (e) {
      theme = null;
    }
    if (theme !== 'light' && theme !== 'dark') {
      try {
        theme = window.localStorage.getItem('theme');
      } catch (e) {
        theme = null;
      }
    }
    if (theme !== 'light' && theme !== 'dark') {
      // "system", or nothing usable: follow the system.
      theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }
    var root = document.documentElement;
    root.setAttribute('data-theme', theme);
    root.style.backgroundColor = theme === 'light' ? '#FFFFFF' : '#25282E';
  } catch (e) {
    // leave the page as it is
  }
})();
