'use strict';
// Drives tedious (npm, pinned to 19) against a TDS server for the pytest
// suite. Reads one JSON job from stdin, prints one JSON result on stdout:
//   job:    {host, port, user, password, database, tdsVersion, packetSize,
//            connectTimeout, requestTimeout, batches: [sql | {sql, params}]}
//   A batch given as {sql, params: [{name, type, value, options}]} goes
//   out through execSql (an sp_executesql RPC) with typed parameters;
//   `type` names a member of tedious's TYPES; `output: true` makes it an
//   output parameter. {proc, params} calls a stored procedure by name
//   (callProcedure); results then carry returnValues [{name, value}] and
//   returnStatus (from DONEPROC). {prepare, ...}: see runPrepared.
//   result: {login: {ok, error, messages, infos},
//            batches: [{sql, results: [{columns, rows}], rowCounts, error,
//                       messages, infos}]}
// Values are tagged so Python can rebuild them: Buffer -> {"$bin": hex},
// Date -> {"$date": ISO, "ns": nanosecondsDelta}, non-finite numbers ->
// {"$num": text}; everything else is plain JSON. A batch given as a string
// goes out as a SQL batch (execSqlBatch). A batch that fails with a
// connection-level error stops the job: later batches are not sent.
// More job keys: encrypt (true | false), trustServerCertificate (default
// true), caFile (PEM trusted as the only CA), serverName (the host to dial
// and check the certificate for), instanceName (then no port: the SQL
// Browser names it). More batch forms: {tm: 'begin' | 'save' | 'rollback' |
// 'commit', name} (beginTransaction etc.), {reset: true} (conn.reset()),
// {sql, cancelAfterRows: N} (cancel() once N rows have arrived).
const fs = require('fs');

const { loadTedious } = require('./tedious_load');
const { Connection, Request, TYPES } = loadTedious();

// Inverse of tag(), for parameter values sent by the suite.
function untag(v) {
  if (v === null || typeof v !== 'object') return v;
  if (v.$bin !== undefined) return Buffer.from(v.$bin, 'hex');
  if (v.$date !== undefined) return new Date(v.$date);
  return v;
}

function tag(v) {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return { $bin: v.toString('hex') };
  if (v instanceof Date) {
    const out = { $date: isNaN(v.getTime()) ? 'invalid' : v.toISOString() };
    if (v.nanosecondsDelta !== undefined) out.ns = v.nanosecondsDelta;
    return out;
  }
  if (typeof v === 'number' && !Number.isFinite(v)) return { $num: String(v) };
  if (typeof v === 'bigint') return v.toString();
  if (Array.isArray(v)) return v.map(tag);
  if (typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = tag(v[k]);
    return o;
  }
  return v;
}

function errInfo(e) {
  if (!e) return null;
  const out = { message: String(e.message), code: e.code || null };
  if (e.number !== undefined) out.number = e.number;
  if (e.class !== undefined) out.class = e.class;
  if (e.state !== undefined) out.state = e.state;
  if (e.cause && e.cause.message) out.cause = String(e.cause.message);
  if (Array.isArray(e.errors)) out.errors = e.errors.map(errInfo);
  return out;
}

function msgInfo(t) {
  return { number: t.number, message: t.message, class: t.class, state: t.state };
}

function columnInfo(c) {
  return {
    name: c.colName,
    type: c.type ? c.type.name : null,
    dataLength: c.dataLength === undefined ? null : c.dataLength,
    precision: c.precision === undefined ? null : c.precision,
    scale: c.scale === undefined ? null : c.scale,
  };
}

function readJob() {
  return new Promise((resolve, reject) => {
    let text = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (d) => { text += d; });
    process.stdin.on('end', () => {
      try { resolve(JSON.parse(text)); } catch (e) { reject(e); }
    });
  });
}

function runAction(conn, item, sink) {
  return new Promise((resolve) => {
    const out = { action: item.tm ? 'tm:' + item.tm : 'reset', sql: null, results: [], rowCounts: [],
                  error: null, messages: [], infos: [] };
    sink.current = out;
    const done = (err) => {
      if (err) out.error = errInfo(err);
      sink.current = null;
      resolve(out);
    };
    if (item.reset) { conn.reset(done); return; }
    const name = item.name || '';
    if (item.tm === 'begin') conn.beginTransaction(done, name);
    else if (item.tm === 'save') conn.saveTransaction(done, name);
    else if (item.tm === 'rollback') conn.rollbackTransaction(done, name);
    else if (item.tm === 'commit') conn.commitTransaction(done, name);
    else done(new Error('unknown action ' + JSON.stringify(item)));
  });
}

function runBatch(conn, item, sink) {
  if (item && typeof item === 'object' && (item.tm || item.reset)) return runAction(conn, item, sink);
  if (item && typeof item === 'object' && item.prepare) return runPrepared(conn, item, sink);
  const sql = typeof item === 'string' ? item : (item.proc || item.sql);
  return new Promise((resolve) => {
    const out = { sql, results: [], rowCounts: [], error: null, messages: [], infos: [],
                  returnValues: [], returnStatus: [] };
    sink.current = out;
    let cur = null;
    const req = new Request(sql, (err) => {
      if (err) out.error = errInfo(err);
      out.rowsSeen = seen;
      sink.current = null;
      resolve(out);
    });
    req.on('columnMetadata', (cols) => {
      cur = { columns: cols.map(columnInfo), rows: [] };
      out.results.push(cur);
    });
    let seen = 0;
    const cancelAt = typeof item === 'object' ? item.cancelAfterRows : undefined;
    req.on('row', (cols) => {
      seen += 1;
      if (cancelAt === undefined || seen <= cancelAt) cur.rows.push(cols.map((c) => tag(c.value)));
      if (cancelAt !== undefined && seen === cancelAt) { out.cancelled = true; conn.cancel(); }
    });
    req.on('doneInProc', (rowCount) => { if (rowCount !== undefined) out.rowCounts.push(rowCount); });
    req.on('done', (rowCount) => { if (rowCount !== undefined) out.rowCounts.push(rowCount); });
    req.on('returnValue', (name, value) => { out.returnValues.push({ name, value: tag(value) }); });
    req.on('doneProc', (rowCount, more, status) => { if (status !== undefined) out.returnStatus.push(status); });
    if (typeof item === 'string') {
      conn.execSqlBatch(req);
      return;
    }
    for (const p of item.params || []) {
      if (p.output) req.addOutputParameter(p.name, TYPES[p.type], untag(p.value), p.options || {});
      else req.addParameter(p.name, TYPES[p.type], untag(p.value), p.options || {});
    }
    if (item.proc) conn.callProcedure(req);
    else conn.execSql(req);
  });
}

// {prepare: sql, params: [{name, type, options}], executions: [{name: value}],
//  unprepare: bool}: prepare once, execute once per entry, then unprepare.
// `steps` has one entry per request (prepare, each execute, unprepare) with
// its results and error; `handle` is the handle tedious got.
function runPrepared(conn, item, sink) {
  return new Promise((resolve) => {
    const out = { sql: item.prepare, results: [], rowCounts: [], error: null, messages: [], infos: [],
                  steps: [], handle: null };
    let step = null;
    let done = null;
    const req = new Request(item.prepare, (err) => {
      if (err) { step.error = errInfo(err); if (!out.error) out.error = step.error; }
      const d = done; done = null; if (d) d();
    });
    let cur = null;
    req.on('columnMetadata', (cols) => { cur = { columns: cols.map(columnInfo), rows: [] }; step.results.push(cur); });
    req.on('row', (cols) => { cur.rows.push(cols.map((c) => tag(c.value))); });
    req.on('prepared', () => { out.handle = req.handle; const d = done; done = null; if (d) d(); });
    req.on('requestCompleted', () => { const d = done; done = null; if (d) d(); });
    req.on('error', (err) => {
      if (step && !step.error) { step.error = errInfo(err); if (!out.error) out.error = step.error; }
      const d = done; done = null; if (d) d();
    });
    for (const p of item.params || []) req.addParameter(p.name, TYPES[p.type], undefined, p.options || {});
    const run = (kind, f) => new Promise((res) => {
      step = { kind, results: [], error: null };
      out.steps.push(step);
      sink.current = out;
      done = res;
      f();
    });
    (async () => {
      await run('prepare', () => conn.prepare(req));
      if (!step.error) {
        for (const ex of item.executions || []) {
          const vals = {};
          for (const k of Object.keys(ex)) vals[k] = untag(ex[k]);
          await run('execute', () => conn.execute(req, vals));
          out.results.push(...step.results);
        }
        if (item.unprepare !== false) await run('unprepare', () => conn.unprepare(req));
      }
      sink.current = null;
      resolve(out);
    })();
  });
}

async function main() {
  const job = await readJob();
  const result = { login: { ok: false, error: null, messages: [], infos: [] }, batches: [] };
  const sink = { current: null };
  const options = {
    port: job.port,
    encrypt: job.encrypt === undefined ? false : job.encrypt,
    trustServerCertificate: job.trustServerCertificate === undefined ? true : job.trustServerCertificate,
    tdsVersion: job.tdsVersion || '7_4',
    connectTimeout: job.connectTimeout || 10000,
    requestTimeout: job.requestTimeout || 60000,
    rowCollectionOnRequestCompletion: false,
    useColumnNames: false,
  };
  if (job.database) options.database = job.database;
  if (job.caFile) options.cryptoCredentialsDetails = { ca: fs.readFileSync(job.caFile) };
  if (job.instanceName) { options.instanceName = job.instanceName; delete options.port; }
  if (job.packetSize) options.packetSize = job.packetSize;
  const conn = new Connection({
    server: job.serverName || job.host || '127.0.0.1',
    authentication: { type: 'default', options: { userName: job.user, password: job.password } },
    options,
  });
  let closed = false;
  conn.on('end', () => { closed = true; });
  conn.on('error', (e) => {
    closed = true;
    const target = sink.current || result.login;
    if (!target.error) target.error = errInfo(e);
  });
  conn.on('errorMessage', (t) => (sink.current || result.login).messages.push(msgInfo(t)));
  conn.on('infoMessage', (t) => (sink.current || result.login).infos.push(msgInfo(t)));

  const loggedIn = await new Promise((resolve) => {
    conn.connect((err) => {
      if (err) { result.login.error = errInfo(err); resolve(false); } else resolve(true);
    });
  });
  result.login.ok = loggedIn;
  if (loggedIn) {
    for (const sql of job.batches || []) {
      const b = await runBatch(conn, sql, sink);
      result.batches.push(b);
      if (closed || (b.error && ['ESOCKET', 'ECLOSE', 'ETIMEOUT', 'EINVALIDSTATE'].includes(b.error.code))) break;
    }
  }
  if (!closed) {
    await new Promise((resolve) => { conn.on('end', resolve); conn.close(); });
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

// A token the parser cannot read surfaces as an unhandled 'error' event:
// report it as the job's failure instead of a bare stack trace.
process.on('uncaughtException', (e) => {
  process.stdout.write(JSON.stringify({ fatal: 'uncaught: ' + String(e && e.stack || e) }) + '\n');
  process.exit(3);
});

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n');
  process.exitCode = 2;
});
