"""Connects with tavrin (argv[1]: the connection string), runs one query,
closes, and then hands its own memory to the caller (with argv[2] "open":
before it closes, which shows the search finds what an open connection
holds): every readable region
of /proc/self/maps, read through /proc/self/mem, goes to stdout as frames
of (start address, length: two little-endian 64-bit words) and the bytes.
Regions larger than 1 GiB (the sanitizer's shadow, reserved and never
written as such) and unreadable pages are passed over.

It never learns the secrets the caller looks for: the server's key log
stays with the caller, so nothing this process holds was put there by the
search itself. It runs under the same sanitizer preload as the tests.
"""
import gc
import os
import struct
import sys
import threading

import tavrin

LARGEST = 1 << 30
CHUNK = 8 << 20


def regions():
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if "r" not in fields[1] or name in ("[vvar]", "[vsyscall]") or end - start > LARGEST:
                continue
            yield start, end


def dump(out):
    fd = os.open("/proc/self/mem", os.O_RDONLY)
    try:
        for start, end in list(regions()):
            for at in range(start, end, CHUNK):
                try:
                    data = os.pread(fd, min(CHUNK, end - at), at)
                except OSError:
                    continue
                out.write(struct.pack("<QQ", at, len(data)))
                out.write(data)
    finally:
        os.close(fd)


def session(conn_string, when, out):
    c = tavrin.connect(conn_string)
    cur = c.cursor()
    cur.execute("SELECT 40 + 2 AS answer, N'over tls' AS text")
    rows = cur.fetchall()
    assert [list(r) for r in rows] == [[42, "over tls"]], rows
    if when == "open":
        dump(out)
    cur.close()
    c.close()
    del cur, c, rows
    gc.collect()


def main(conn_string, when):
    # The connection lives on a thread of its own, as an application's
    # worker would run it: once the thread is gone its stack stays mapped
    # (the C library keeps it for the next thread), with whatever the
    # routines that encrypted and decrypted left there.
    out = sys.stdout.buffer
    failed = []

    def run():
        try:
            session(conn_string, when, out)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            failed.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if failed:
        raise failed[0]
    if when != "open":
        dump(out)
    out.flush()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
