// Applies the stored theme before the first paint: a classic script in <head> (the sign-in page
// loads it too), so it runs before the body renders. It only reads and writes this browser's
// storage; the app shell syncs the choice with the server's preferences through api.js.
(function () {
  'use strict';
  var KEY = 'tw.theme';
  var media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function normal(value) {
    return value === 'dark' || value === 'light' || value === 'system' ? value : 'system';
  }

  var choice = 'system';
  try { choice = normal(window.localStorage.getItem(KEY)); } catch (e) { /* storage disabled */ }

  function effective() {
    if (choice !== 'system') return choice;
    return media && media.matches ? 'dark' : 'light';
  }

  function apply() {
    document.documentElement.setAttribute('data-theme', effective());
    document.dispatchEvent(new CustomEvent('tw:theme', { detail: { choice: choice, theme: effective() } }));
  }

  apply();
  if (media && media.addEventListener) {
    media.addEventListener('change', function () { if (choice === 'system') apply(); });
  }

  window.twPrefs = {
    /** The stored choice: light, dark or system. */
    choice: function () { return choice; },
    /** The theme in force: light or dark. */
    theme: effective,
    remember: function (value) {
      choice = normal(value);
      try { window.localStorage.setItem(KEY, choice); } catch (e) { /* storage disabled */ }
      apply();
    },
  };
})();
