"""Connects with tavrin once per entry of a JSON list (argv[1]: a file of
{"conn": connection string, "sql": query}) and prints one JSON list: per
entry the rows fetched, or the error's class name and text.

The TLS tests run it in a process of its own whose system certificate
folder is a test folder mounted over it (unshare -m), so the module's
trust store, read as the module starts, holds the test CA alone. It runs
under the same sanitizer preload as the tests.
"""
import json
import sys

import tavrin


def probe(entry):
    try:
        c = tavrin.connect(entry["conn"])
    except Exception as e:  # noqa: BLE001 - the class is what the test checks
        return {"error_type": type(e).__name__, "error": str(e)}
    try:
        cur = c.cursor()
        cur.execute(entry["sql"])
        return {"rows": [list(r) for r in cur.fetchall()]}
    finally:
        c.close()


def main(path):
    with open(path) as f:
        entries = json.load(f)
    print(json.dumps([probe(e) for e in entries]))


if __name__ == "__main__":
    main(sys.argv[1])
