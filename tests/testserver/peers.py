"""The independent TDS clients the suite drives, behind one call:

    run_peer(peer, port, batches, user=..., password=..., tds_version=...)

returns a `PeerRun`: whether the login succeeded (and the server error if
not), then per batch its result sets (column names and rows) and its server
error. pymssql, pytds and pyodbc run in a child process (py_client.py),
tedious in node (tedious_client.js), tsql as the FreeTDS command line.
"""

import json
import os
import re
import secrets
import subprocess
from dataclasses import dataclass, field

import values

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
# A copy of the tree without its npm folder (the package check) names the
# checkout's through TAVRIN_NODE_MODULES.
NODE_MODULES = os.environ.get("TAVRIN_NODE_MODULES") or os.path.join(REPO, "tests", "node", "node_modules")

USER = "sa"
# A fresh password per test run: the server gets it through its environment.
# Hex only, so it needs no quoting in an ODBC connection string.
PASSWORD = "Pw-" + secrets.token_hex(8)

# Peers that take part in every login/CRUD/error test.
PEERS = ["pymssql", "pytds", "tsql", "tedious", "pyodbc"]
VERSIONS = ["7.4", "7.3", "7.2", "7.1"]
TEDIOUS_VERSIONS = {"7.4": "7_4", "7.3": "7_3_B", "7.3A": "7_3_A", "7.2": "7_2", "7.1": "7_1"}


@dataclass
class ServerError:
    number: object
    message: str
    raw: dict = field(default_factory=dict)


@dataclass
class Batch:
    sql: str
    results: list          # [(column names, rows)]
    error: object          # ServerError or None
    raw: dict = field(default_factory=dict)

    @property
    def rows(self):
        """Rows of the last result set of the batch."""
        return self.results[-1][1] if self.results else []


@dataclass
class PeerRun:
    peer: str
    login_ok: bool
    login_error: object    # ServerError or None
    batches: list
    raw: object = None

    def check_login(self):
        assert self.login_ok, "%s did not log in: %r" % (self.peer, self.login_error)
        return self


class PeerFailed(Exception):
    pass


def _run(args, job, timeout, env=None):
    try:
        p = subprocess.run(args, input=json.dumps(job).encode(), capture_output=True,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        raise PeerFailed("%s timed out after %ss; stderr: %s"
                         % (args[:2], timeout, (e.stderr or b"")[-2000:])) from None
    out = p.stdout.decode("utf-8", "replace").strip().splitlines()
    if not out:
        raise PeerFailed("%s printed nothing (rc %s); stderr: %s"
                         % (args[:2], p.returncode, p.stderr.decode("utf-8", "replace")[-3000:]))
    res = json.loads(out[-1])
    if "fatal" in res:
        raise PeerFailed("%s failed: %s" % (args[:2], res["fatal"]))
    return res


def run_python_peer(driver, port, batches, user, password, tds_version, database, timeout, **opts):
    job = {"driver": driver, "port": port, "user": user, "password": password,
           "tds_version": tds_version, "database": database, "batches": batches}
    job.update(opts)     # encryption, cafile, server_name, instance (py_client.py)
    env = dict(os.environ)
    env.pop("TDSVER", None)
    res = _run([PYTHON, os.path.join(HERE, "py_client.py")], job, timeout, env)
    login = res["login"]
    err = login["error"]
    batches_out = []
    for b in res["batches"]:
        results = [([c["name"] for c in r["columns"]],
                    [[values.untag(v) for v in row] for row in r["rows"]]) for r in b["results"]]
        e = b["error"]
        batches_out.append(Batch(b["sql"], results,
                                 ServerError(e["number"], e["message"], e) if e else None, b))
    return PeerRun(driver, login["ok"],
                   ServerError(err["number"], err["message"], err) if err else None,
                   batches_out, res)


def run_tedious_job(job, timeout):
    env = dict(os.environ)
    env["NODE_PATH"] = NODE_MODULES
    return _run(["node", os.path.join(HERE, "tedious_client.js")], job, timeout, env)


def _tedious_error(err, messages):
    """Number and text of a failure: the server's ERROR token when one came."""
    if messages:
        m = messages[0]
        return ServerError(m["number"], m["message"], {"error": err, "messages": messages})
    if err:
        return ServerError(err.get("number"), err["message"], {"error": err})
    return None


def run_tedious(port, batches, user, password, tds_version, database, timeout, packet_size=None,
                **opts):
    job = {"port": port, "user": user, "password": password, "database": database,
           "tdsVersion": TEDIOUS_VERSIONS[tds_version], "batches": batches}
    if packet_size:
        job["packetSize"] = packet_size
    job.update(opts)     # encrypt, trustServerCertificate, caFile, serverName, instanceName
    res = run_tedious_job(job, timeout)
    login = res["login"]
    batches_out = []
    for b in res["batches"]:
        results = [([c["name"] for c in r["columns"]], r["rows"]) for r in b["results"]]
        e = _tedious_error(b["error"], b["messages"]) if (b["error"] or b["messages"]) else None
        batches_out.append(Batch(b["sql"] or b.get("action"), results, e, b))
    lerr = None if login["ok"] else _tedious_error(login["error"], login["messages"])
    return PeerRun("tedious", login["ok"], lerr, batches_out, res)


_TSQL_MSG = re.compile(r"^Msg (\d+) \(severity (\d+), state (\d+)\)[^\n]*\n\t\"?(.*?)\"?$", re.M)
_TSQL_ERR = re.compile(r"^Error (\d+) \(severity (\d+)\):\n((?:\t[^\n]*\n?)+)", re.M)
_TSQL_COUNT = re.compile(r"^\((\d+) rows? affected\)$")
# Each batch is sent as one line plus "go": tsql prompts "1> 2> " for it.
_TSQL_PROMPTS = re.compile(r"1> 2> ")


def _tsql_messages(text):
    """Server messages (Msg N ...) first, then client errors (Error N ...)."""
    msgs = [ServerError(int(m.group(1)), m.group(4), {"severity": int(m.group(2))})
            for m in _TSQL_MSG.finditer(text)]
    errs = [ServerError(int(m.group(1)), " ".join(x.strip() for x in m.group(3).splitlines()),
                        {"severity": int(m.group(2)), "client": True})
            for m in _TSQL_ERR.finditer(text)]
    return msgs, errs


def _tsql_results(text):
    """Result sets of one batch's output: a header line, tab-separated rows,
    then the "(N rows affected)" footer."""
    results = []
    cur = None
    lines = text.rstrip("\n").split("\n")
    i = 0
    while i < len(lines):
        ln = lines[i].rstrip("\r")
        if ln.startswith("Msg ") or ln.startswith("Error "):
            i += 1
            while i < len(lines) and lines[i].startswith("\t"):
                i += 1
            continue
        m = _TSQL_COUNT.match(ln.strip())
        if m:
            if cur is not None:
                results.append(cur)
            cur = None
        elif cur is None:
            if ln.strip() or (i + 1 < len(lines) and lines[i + 1].strip()):
                cur = (ln.split("\t"), [])
        else:
            cur[1].append(ln.split("\t"))
        i += 1
    if cur is not None and (cur[0] != [""] or cur[1]):  # cut off before its footer
        results.append(cur)
    return results


def run_tsql(port, batches, user, password, tds_version, database, timeout, conf=None,
             server=None):
    """tsql reads the batches from stdin, each ended by "go". Output is text:
    rows tab-separated (so only text comparisons make sense), server messages
    as 'Msg N (severity S, state T) ...' plus the quoted text, client errors
    as 'Error N (severity S):'. stdout is unbuffered and stderr joined to it,
    so each batch's output sits between its prompts ("1> 2> ")."""
    env = dict(os.environ)
    env["TDSVER"] = tds_version
    env["LC_ALL"] = "C.UTF-8"
    args = ["stdbuf", "-o0", "tsql", "-H", "127.0.0.1", "-p", str(port), "-U", user, "-P", password]
    if conf:
        # A freetds.conf of the test's own ([server] section); no -H/-p then.
        env["FREETDSCONF"] = conf
        args = ["stdbuf", "-o0", "tsql", "-S", server, "-U", user, "-P", password]
    elif server:
        args = ["stdbuf", "-o0", "tsql", "-S", server, "-U", user, "-P", password]
    if database:
        args += ["-D", database]
    assert all(isinstance(b, str) for b in batches), "tsql has no parameters"
    script = "".join("%s\ngo\n" % " ".join(b.splitlines()) for b in batches) + "quit\n"
    try:
        p = subprocess.run(args, input=script.encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        raise PeerFailed("tsql timed out; output: %s" % (e.stdout or b"")[-3000:]) from None
    out = p.stdout.decode("utf-8", "replace").replace("\r", "")
    raw = {"rc": p.returncode, "output": out}
    pieces = _TSQL_PROMPTS.split(out)
    if len(pieces) < 2:  # never got a prompt: the login failed
        msgs, errs = _tsql_messages(out)
        err = (msgs or errs or [ServerError(None, out.strip(), raw)])[0]
        return PeerRun("tsql", False, err, [], raw)
    batches_out = []
    pieces[-1] = re.sub(r"1> $", "", pieces[-1])  # the prompt that read "quit"
    for sql, text in zip(batches, pieces[1:]):
        msgs, errs = _tsql_messages(text)
        errors = [m for m in msgs if m.raw["severity"] > 10] + errs
        batches_out.append(Batch(sql, _tsql_results(text), errors[0] if errors else None,
                                 {"text": text, "messages": msgs, "client_errors": errs}))
    return PeerRun("tsql", True, None, batches_out, raw)


def run_peer(peer, port, batches, user=USER, password=PASSWORD, tds_version="7.4",
             database=None, timeout=60, **kw):
    if peer in ("pymssql", "pytds", "pyodbc"):
        return run_python_peer(peer, port, batches, user, password, tds_version, database, timeout,
                               **kw)
    if peer == "tedious":
        return run_tedious(port, batches, user, password, tds_version, database, timeout, **kw)
    if peer == "tsql":
        return run_tsql(port, batches, user, password, tds_version, database, timeout, **kw)
    raise ValueError(peer)
