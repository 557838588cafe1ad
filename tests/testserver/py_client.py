"""Drives one Python TDS client (pymssql, pytds or pyodbc with FreeTDS) for
the pytest suite, in its own process so that FreeTDS reads TDSVER afresh and
a hung or crashed peer cannot take the test run with it.

Reads one JSON job from stdin and prints one JSON result (the same shape as
tedious_client.js):
  job:    {driver, host, port, user, password, database, tds_version,
           batches: [sql | {sql, params}]}
  optional: encryption ("require": pyodbc Encryption=require), cafile and
  server_name (pytds: TLS with this CA, certificate checked for that
  name), instance (pymssql: "host\\instance", the port from the Browser)
A batch with `params` (a list of tagged values) goes through the driver's
own parameter binding: pytds sends an sp_executesql RPC, pymssql quotes the
values into the text.
  result: {login: {ok, error}, batches: [{sql, results: [{columns, rows}],
           rowcount, error}]}
Errors are {number, message, type}. Values are tagged by values.py so the
suite gets back the driver's own Python objects.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import values  # noqa: E402


def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return str(v)


def error_info(e):
    """Server number and text of a driver exception, as each driver gives them."""
    number = None
    message = None
    args = getattr(e, "args", ())
    # pymssql at login: args == ((number, b"text..."),)
    if len(args) == 1 and isinstance(args[0], tuple):
        args = args[0]
    # pymssql: args == (number, b"text...")
    if len(args) >= 2 and isinstance(args[0], int):
        number, message = args[0], _text(args[1])
    # pytds: attributes on the exception
    for attr in ("msg_no", "number"):
        if number is None and isinstance(getattr(e, attr, None), int):
            number = getattr(e, attr)
    if message is None and getattr(e, "text", None):
        message = _text(e.text)
    # pyodbc: args == (sqlstate, "[..][SQL Server]text (number) (SQLExecDirectW)")
    if number is None and len(args) >= 2 and isinstance(args[1], str):
        m = re.search(r"\((\d+)\) \(SQL\w+\)", args[1])
        if m:
            number = int(m.group(1))
        message = args[1]
    if message is None:
        message = _text(e)
    return {"number": number, "message": message, "type": type(e).__name__, "str": _text(e)}


def connect(job):
    driver = job["driver"]
    host = job.get("host", "127.0.0.1")
    if driver == "pymssql":
        import pymssql
        kw = {}
        if job.get("database"):
            kw["database"] = job["database"]
        if job.get("instance"):
            return pymssql.connect(server=host + "\\" + job["instance"], user=job["user"],
                                   password=job["password"], login_timeout=10, timeout=60,
                                   autocommit=True, **kw)
        return pymssql.connect(server=host, port=str(job["port"]), user=job["user"],
                               password=job["password"], login_timeout=10, timeout=60,
                               autocommit=True, **kw)
    if driver == "pytds":
        import pytds
        import pytds.tds_base as tb
        versions = {"7.1": tb.TDS71, "7.2": tb.TDS72, "7.3A": tb.TDS73A, "7.3": tb.TDS73B,
                    "7.4": tb.TDS74}
        kw = {}
        if job.get("database"):
            kw["database"] = job["database"]
        if job.get("cafile"):
            kw["cafile"] = job["cafile"]
            kw["validate_host"] = True
            host = job.get("server_name") or host
        return pytds.connect(server=host, port=job["port"], user=job["user"],
                             password=job["password"], login_timeout=10, timeout=60,
                             tds_version=versions[job.get("tds_version", "7.4")],
                             autocommit=True, disable_connect_retry=True, **kw)
    if driver == "pyodbc":
        import pyodbc
        cs = ("DRIVER={FreeTDS};SERVER=%s;PORT=%d;UID=%s;PWD=%s;TDS_Version=%s"
              % (host, job["port"], job["user"], job["password"], job.get("tds_version", "7.4")))
        if job.get("database"):
            cs += ";DATABASE=" + job["database"]
        if job.get("encryption"):
            cs += ";Encryption=" + job["encryption"]
        return pyodbc.connect(cs, autocommit=True, timeout=10)
    raise SystemExit("unknown driver " + driver)


def bind_value(driver, v):
    """A parameter value in the form the driver binds as its SQL type."""
    if driver == "pytds" and isinstance(v, bytes):
        import pytds
        return pytds.Binary(v)  # plain bytes would be sent as text
    return v


def proc_arg(driver, v):
    """A callproc argument: {"$out": type name, "value": tagged} is an output."""
    if isinstance(v, dict) and "$out" in v:
        value = values.untag(v.get("value"))
        ptype = {"int": int, "str": str, "float": float, "bytes": bytes, "decimal": __import__("decimal").Decimal}.get(
            v["$out"], v["$out"])
        if driver == "pymssql":
            import pymssql
            return pymssql.output(ptype, value)
        import pytds
        return pytds.output(value=value, param_type=ptype)
    return bind_value(driver, values.untag(v))


def run_callproc(conn, item, driver):
    """{callproc: name, params: [...] or {name: ...}}: the driver's callproc;
    the result adds `outputs` (what callproc returned) and `return_status`."""
    out = {"sql": item["callproc"], "results": [], "rowcount": None, "error": None,
           "outputs": None, "return_status": None}
    cur = conn.cursor()
    try:
        params = item.get("params", [])
        if isinstance(params, dict):
            args = {k: proc_arg(driver, v) for k, v in params.items()}
        else:
            args = tuple(proc_arg(driver, v) for v in params)
        res = cur.callproc(item["callproc"], args)
        while True:
            if cur.description:
                cols = [{"name": d[0], "type_code": repr(d[1])} for d in cur.description]
                out["results"].append({"columns": cols, "rows": [[values.tag(v) for v in r] for r in cur.fetchall()]})
            if not cur.nextset():
                break
        if driver == "pytds":
            out["outputs"] = [values.tag(v) for v in cur.get_proc_outputs()]
            out["return_status"] = cur.get_proc_return_status()
        else:
            out["outputs"] = [values.tag(v) for v in (res.values() if isinstance(res, dict) else res)]
            out["return_status"] = getattr(cur, "returnvalue", None)
    except Exception as e:
        out["error"] = error_info(e)
    finally:
        try:
            cur.close()
        except Exception:
            pass
    return out


def run_batch(conn, item, driver):
    if isinstance(item, dict) and "callproc" in item:
        return run_callproc(conn, item, driver)
    if isinstance(item, dict) and "executions" in item:
        # the same statement once per parameter list, on one cursor (so a
        # driver that prepares it can reuse the prepared statement)
        out = {"sql": item["sql"], "results": [], "rowcount": None, "error": None}
        cur = conn.cursor()
        try:
            for params in item["executions"]:
                cur.execute(item["sql"], tuple(bind_value(driver, values.untag(v)) for v in params))
                if cur.description:
                    cols = [{"name": d[0], "type_code": repr(d[1])} for d in cur.description]
                    out["results"].append({"columns": cols,
                                           "rows": [[values.tag(v) for v in r] for r in cur.fetchall()]})
        except Exception as e:
            out["error"] = error_info(e)
        finally:
            cur.close()
        return out
    sql, params = (item, None) if isinstance(item, str) else (item["sql"], item["params"])
    out = {"sql": sql, "results": [], "rowcount": None, "error": None}
    cur = conn.cursor()
    try:
        if params is None:
            cur.execute(sql)
        else:
            cur.execute(sql, tuple(bind_value(driver, values.untag(v)) for v in params))
        while True:
            if cur.description:
                cols = [{"name": d[0], "type_code": repr(d[1])} for d in cur.description]
                rows = [[values.tag(v) for v in row] for row in cur.fetchall()]
                out["results"].append({"columns": cols, "rows": rows})
            out["rowcount"] = cur.rowcount
            if not cur.nextset():
                break
    except Exception as e:  # the error of the batch is what the test checks
        out["error"] = error_info(e)
    finally:
        try:
            cur.close()
        except Exception:
            pass
    return out


def main():
    job = json.load(sys.stdin)
    if job.get("tds_version") and job["driver"] in ("pymssql", "pyodbc"):
        os.environ["TDSVER"] = job["tds_version"]
    result = {"login": {"ok": False, "error": None}, "batches": []}
    try:
        conn = connect(job)
    except Exception as e:
        result["login"]["error"] = error_info(e)
    else:
        result["login"]["ok"] = True
        for sql in job.get("batches", []):
            b = run_batch(conn, sql, job["driver"])
            result["batches"].append(b)
            if b["error"] and job.get("stop_on_error"):
                break
        try:
            conn.close()
        except Exception:
            pass
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
