"""JSON-lines event log shared by all connection threads.

Every line is one JSON object with at least "t", "conn" and "event", and
goes to the file in one write() call (O_APPEND), so a reader polling the
file sees whole lines except, at worst, a last one still being written.
Passwords never reach this module in clear: callers pass "***".
"""
import json
import os
import sys
import threading
import time


class EventLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._fd = None
        self._own = False
        if path == "-":
            self._fd = sys.stderr.fileno()
        elif path:
            self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            self._own = True

    @property
    def enabled(self):
        return self._fd is not None

    def write(self, conn, event, **fields):
        if self._fd is None:
            return
        rec = {"t": round(time.time(), 6), "conn": conn, "event": event}
        rec.update(fields)
        data = (json.dumps(rec, ensure_ascii=False, default=str) + "\n").encode("utf-8")
        with self._lock:
            if self._fd is None:
                return
            view = memoryview(data)
            while view:
                n = os.write(self._fd, view)
                view = view[n:]

    def close(self):
        with self._lock:
            if self._own and self._fd is not None:
                os.close(self._fd)
            self._fd = None
