"""What the Python peers of the TLS tests share: the failure exit and exact
reads from a socket."""
import sys


def fail(reason):
    """Ends the peer with status 1 and the reason on stderr."""
    print("FAIL: " + reason, file=sys.stderr, flush=True)
    sys.exit(1)


def recv_exact(sock, n, eof_ok=False):
    """n bytes from sock. A close before the first byte gives None when
    eof_ok; any other short read is a failure."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            if eof_ok and not data:
                return None
            fail("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data
