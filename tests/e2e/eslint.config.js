// Lints the web interface's scripts and these tests. Run from the checkout's root (scripts/lint-js).
import js from '@eslint/js';
import globals from 'globals';

const noClock = {
  selector: "NewExpression[callee.name='Date'], CallExpression[callee.object.name='Date']",
  message: 'The server is the clock: dates and "today" come from the API, never from the browser.',
};
const noApiPaths = {
  selector: "Literal[value=/^\\/api\\//], TemplateElement[value.raw=/^\\/api\\//]",
  message: 'A route is called through its named function in api.js, never by its path.',
};
const noHtml = {
  selector: "MemberExpression[property.name=/^(innerHTML|outerHTML)$/], CallExpression[callee.property.name='insertAdjacentHTML']",
  message: 'Render with h() and text nodes, never HTML strings.',
};

export default [
  { ignores: ['tests/e2e/node_modules/**', 'tests/e2e/dev/**'] },
  js.configs.recommended,
  {
    files: ['site/static/js/**/*.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: globals.browser },
    rules: {
      'no-restricted-syntax': ['error', noClock, noHtml, noApiPaths],
      'no-restricted-globals': ['error', { name: 'fetch', message: 'Only api.js talks to the server.' }],
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'prefer-const': 'error',
    },
  },
  {
    files: ['site/static/js/api.js'],
    rules: { 'no-restricted-globals': 'off', 'no-restricted-syntax': ['error', noClock, noHtml] },
  },
  {
    // Runs before the page's modules, on the sign-in page too: a classic script.
    files: ['site/static/js/prefs.js'],
    languageOptions: { ecmaVersion: 5, sourceType: 'script' },
    rules: { 'no-var': 'off' },
  },
  {
    files: ['tests/e2e/**/*.js', 'bench/**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    rules: { 'no-unused-vars': ['error', { caughtErrors: 'none' }] },
  },
];
