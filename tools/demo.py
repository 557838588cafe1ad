"""Runs a query through tavrin against the bundled test server and prints
its rows. The server listens on a free loopback port; its password comes
from $TAVRIN_DEMO_PASSWORD or is generated for this run (never shown)."""

import os
import pathlib
import secrets
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def start_server(password):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["TESTSERVER_PASSWORD"] = password
    env["PYTHONPATH"] = str(ROOT)
    proc = subprocess.Popen([sys.executable, "-m", "testserver", "--host", "127.0.0.1", "--port", "0"],
                            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        proc.kill()
        proc.wait()
        raise SystemExit("demo: the test server did not start")
    return proc, int(line[1])


def main():
    import tavrin

    password = os.environ.get("TAVRIN_DEMO_PASSWORD") or secrets.token_urlsafe(16)
    proc, port = start_server(password)
    try:
        conn = tavrin.connect(host="127.0.0.1", port=port, user="sa", password=password)
        cur = conn.cursor()
        cur.execute("CREATE TABLE fruit (id INT NOT NULL, name NVARCHAR(20), price FLOAT)")
        cur.executemany("INSERT INTO fruit (id, name, price) VALUES (:id, :name, :price)",
                        [(1, "apple", 0.5), (2, "banana", 0.25), (3, "cherry", 4.0)])
        cur.execute("SELECT id, name, price FROM fruit WHERE price < :limit ORDER BY id", {"limit": 10})
        print(f"tavrin {tavrin.version}: connected to the test server on 127.0.0.1:{port}")
        print(" | ".join(d[0] for d in cur.description))
        rows = cur.fetchall()
        for row in rows:
            print(" | ".join(str(v) for v in row))
        print(f"{len(rows)} rows")
        cur.close()
        conn.close()
    finally:
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()


if __name__ == "__main__":
    main()
