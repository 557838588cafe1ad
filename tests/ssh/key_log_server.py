# An SSH server on python3-asyncssh for one connection that writes the
# cipher keys it derives to a file: one line "LETTER HEX" per key of RFC
# 4253 7.2 (A/B initial IVs, C/D encryption keys, E/F integrity keys, in
# the order asyncssh derives them), for tests that look for those keys
# elsewhere. It prints its port, serves the key exchange and the service
# request with the cipher given, and exits when that connection ends.
# argv: cipher key_file
import sys, warnings
warnings.simplefilter("ignore")
import asyncio
import asyncssh
import asyncssh.kex

from asyncssh_server import PasswordServer, serve_one

cipher, key_file = sys.argv[1:3]
original = asyncssh.kex.Kex.compute_key


def compute_key(self, k, h, x, session_id, keylen):
    key = original(self, k, h, x, session_id, keylen)
    with open(key_file, "a") as f:
        f.write("%s %s\n" % (x.decode(), key.hex()))
    return key


asyncssh.kex.Kex.compute_key = compute_key

if __name__ == "__main__":
    asyncio.run(serve_one(PasswordServer, kex_algs=["curve25519-sha256"], encryption_algs=[cipher],
                          mac_algs=["hmac-sha2-256"], compression_algs=["none"]))
