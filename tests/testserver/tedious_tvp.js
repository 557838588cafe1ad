'use strict';
// Sends table-valued parameters with tedious (npm, pinned to 19) for the
// pytest suite. Reads one JSON job from stdin, prints one JSON result:
//   job:  {port, user, password, database, batches: [sql | {proc | sql, params}]}
//         a param is {name, type, value} as in tedious_client.js, or for a
//         TVP {name, tvp: {name, schema, columns: [{name, type, length,
//         precision, scale}], rows: [[...]]}}; a value {"$date": ISO} is a Date.
//   out:  {login: {ok, error}, batches: [{results: [{columns, rows}], error, messages}]}
// Dates come back as {"$date": ISO}; numbers and text as they are.
const { loadTedious } = require('./tedious_load');
const { Connection, Request, TYPES } = loadTedious();

const untag = (v) => (v !== null && typeof v === 'object' && v.$date !== undefined ? new Date(v.$date) : v);
const tag = (v) => (v instanceof Date ? { $date: v.toISOString() } : v);

function table(t) {
  return {
    name: t.name,
    schema: t.schema,
    columns: t.columns.map((c) => Object.assign({}, c, { type: TYPES[c.type] })),
    rows: t.rows.map((r) => r.map(untag)),
  };
}

function runBatch(conn, item) {
  return new Promise((resolve) => {
    const out = { results: [], error: null, messages: [] };
    let cur = null;
    const sql = typeof item === 'string' ? item : (item.proc || item.sql);
    const req = new Request(sql, (err) => {
      if (err) out.error = { message: String(err.message), number: err.number === undefined ? null : err.number };
      resolve(out);
    });
    req.on('columnMetadata', (cols) => { cur = { columns: cols.map((c) => c.colName), rows: [] }; out.results.push(cur); });
    req.on('row', (cols) => cur.rows.push(cols.map((c) => tag(c.value))));
    conn.removeAllListeners('errorMessage');
    conn.on('errorMessage', (m) => out.messages.push({ number: m.number, message: m.message }));
    if (typeof item === 'string') { conn.execSqlBatch(req); return; }
    for (const p of item.params || []) {
      if (p.tvp) req.addParameter(p.name, TYPES.TVP, table(p.tvp));
      else req.addParameter(p.name, TYPES[p.type], untag(p.value), p.options || {});
    }
    if (item.proc) conn.callProcedure(req); else conn.execSql(req);
  });
}

async function main() {
  let text = '';
  for await (const chunk of process.stdin) text += chunk;
  const job = JSON.parse(text);
  const result = { login: { ok: false, error: null }, batches: [] };
  const options = { port: job.port, encrypt: false, trustServerCertificate: true, tdsVersion: '7_4',
                    connectTimeout: 10000, requestTimeout: 60000 };
  if (job.database) options.database = job.database;
  const conn = new Connection({
    server: '127.0.0.1',
    authentication: { type: 'default', options: { userName: job.user, password: job.password } },
    options,
  });
  conn.on('error', (e) => { if (!result.login.error) result.login.error = String(e.message); });
  result.login.ok = await new Promise((resolve) => conn.connect((err) => {
    if (err) { result.login.error = String(err.message); resolve(false); } else resolve(true);
  }));
  if (result.login.ok) {
    for (const item of job.batches || []) result.batches.push(await runBatch(conn, item));
    await new Promise((resolve) => { conn.on('end', resolve); conn.close(); });
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n');
  process.exitCode = 2;
});
