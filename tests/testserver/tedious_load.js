'use strict';
// Finds tedious for the suite's scripts: $TEDIOUS_DIR, then the copy that
// tools/setup.sh installs under tests/node, then node's own search.
const path = require('path');

function loadTedious() {
  const dirs = [];
  if (process.env.TEDIOUS_DIR) dirs.push(process.env.TEDIOUS_DIR);
  dirs.push(path.join(__dirname, '..', 'node', 'node_modules', 'tedious'));
  for (const d of dirs) {
    try { return require(d); } catch (e) { /* try the next place */ }
  }
  return require('tedious');
}

module.exports = { loadTedious };
