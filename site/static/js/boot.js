// Runs before the modules load (a classic script in <head>): starts the first screen's data read
// and names the first screen's modules, so neither waits for the other. api.js takes the read.
(function () {
  'use strict';
  var path = window.location.pathname;
  var early = {};
  var modules = [];
  if (path === '/') {
    early['/api/assignments'] = window.fetch('/api/assignments', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    modules = ['screens/today.js', 'parts/worklist.js', 'parts/format.js', 'parts/states.js'];
  } else {
    var m = /^\/classes\/\d+(?:\/([a-z-]+))?\/?$/.exec(path);
    if (m) {
      var sections = { grade: 'class-grade', work: 'class-work', syllabus: 'class-syllabus', outline: 'class-outline', materials: 'class-materials', settings: 'class-settings' };
      modules = ['screens/class-page.js', 'parts/format.js', 'parts/states.js'];
      if (sections[m[1] || 'grade']) modules.push('parts/' + sections[m[1] || 'grade'] + '.js');
    }
  }
  window.twEarly = early;
  for (var i = 0; i < modules.length; i++) {
    var link = document.createElement('link');
    link.rel = 'modulepreload';
    link.href = '/static/js/' + modules[i];
    document.head.appendChild(link);
  }
})();
