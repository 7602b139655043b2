// The JavaScript lint: the page scripts of ui/ and the bridge script (classic scripts sharing one global
// scope, so names of other files are not flagged here; tests/ui checks the cross-file names), and the
// front end's tests (ES modules under node).
import js from '@eslint/js';

const shared = {
  'no-unused-vars': ['error', {vars: 'local', args: 'none', caughtErrors: 'none'}],
  'no-empty': ['error', {allowEmptyCatch: true}],
  eqeqeq: ['error', 'always'],
  'no-var': 'error',
  'prefer-const': 'error',
};

export default [
  {ignores: ['**/node_modules/**']},
  js.configs.recommended,
  {
    files: ['ui/**/*.js', 'src/platform/shell/bridge/*.js', 'tests/shell/fixtures/*.js', 'tests/ui/window/*.js'],
    languageOptions: {sourceType: 'script', ecmaVersion: 2022},
    rules: {...shared, 'no-undef': 'off'},
  },
  {
    files: ['tests/ui/**/*.mjs', 'tests/pagehost/**/*.mjs', 'tests/lint/**/*.mjs'],
    languageOptions: {
      sourceType: 'module', ecmaVersion: 2022,
      globals: {process: 'readonly', console: 'readonly', setTimeout: 'readonly', clearTimeout: 'readonly',
        setImmediate: 'readonly', URL: 'readonly', Buffer: 'readonly', globalThis: 'readonly'},
    },
    rules: {...shared, 'no-undef': 'off'},
  },
];
