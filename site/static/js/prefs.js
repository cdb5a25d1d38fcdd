// Applies the stored theme before the first paint (a classic script in <head>, so it runs before
// the body renders), then syncs with the server's preferences when that route exists.
(function () {
  'use strict';
  var KEY = 'tw.theme';
  function apply(theme) {
    var t = theme === 'dark' || theme === 'light' ? theme : null;
    if (t) document.documentElement.setAttribute('data-theme', t);
    else document.documentElement.removeAttribute('data-theme');
  }
  var stored = null;
  try { stored = window.localStorage.getItem(KEY); } catch (e) { /* storage disabled */ }
  var systemDark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  apply(stored || (systemDark ? 'dark' : 'light'));

  window.twPrefs = {
    apply: apply,
    remember: function (theme) {
      try { window.localStorage.setItem(KEY, theme); } catch (e) { /* storage disabled */ }
      apply(theme);
    },
  };

  // The sign-in page has no session yet: the stored theme is all it can use.
  if (!window.fetch || window.location.pathname === '/login') return;
  fetch('/api/prefs', { credentials: 'same-origin', headers: { Accept: 'application/json' } })
    .then(function (res) { return res.ok ? res.json() : null; })
    .then(function (prefs) {
      if (!prefs || typeof prefs !== 'object' || !prefs.theme) return;
      window.twPrefs.remember(prefs.theme);
    })
    .catch(function () { /* no preferences yet: keep the stored theme */ });
})();
