#!/usr/bin/python3
"""Writes argon2_vectors.txt, the Argon2 tags that argon2_test.cpp checks
ours against, from three outside computations:

  cli     the argon2 command-line tool (password on stdin, salt as argument)
  cffi    python3-argon2: hash_secret_raw, or its core() where a secret or
          associated data is set
  sodium  python3-nacl's crypto_pwhash_alg (libsodium's own Argon2: Argon2id
          and Argon2i at parallelism 1 with a 16-byte salt only)

The CLI and python3-argon2 share one library; libsodium is independent.
Each line: oracle type t m p T password salt secret ad tag, byte strings in
hex and "-" for an empty one. Run with /usr/bin/python3 from anywhere; the
file is committed, so the tests need none of these tools.
"""
import os
import subprocess

import argon2.low_level as a
import nacl.bindings as nb

TYPES = {"d": a.Type.D, "i": a.Type.I, "id": a.Type.ID}
SALT = b"NaCl-and-pepper!"  # 16 bytes, text: the CLI takes it as an argument
PASSWORD = b"correct horse battery staple"

# (t, m, p, T) run for every type through the CLI and python3-argon2.
PLAIN = [
    (21, 8192, 1, 80),    # the parameters of version 3 PuTTY key files
    (2, 65536, 4, 32),
    (2, 256, 2, 64),      # the tag is one BLAKE2b digest
    (2, 256, 2, 65),      # the tag needs the chained form
    (2, 256, 1, 64),
    (2, 256, 1, 65),
    (1, 64, 1, 1024),     # the longest tag
    (1, 8, 1, 4),         # the smallest lanes and the shortest tag
    (1, 33, 4, 32),       # rounded down to 32 blocks
    (1, 32, 4, 32),
    (3, 100, 3, 48),      # rounded down to 96 blocks, an odd lane count
]

# Longer fields in H0 (several BLAKE2b blocks), a secret and associated data.
LONG_PASSWORD = bytes(range(256))[:200]
SECRET = bytes(range(0x40, 0x60))
AD = bytes((7 * i) & 0xFF for i in range(150))
WITH_SECRET = [(2, 64, 2, 40)]


def cli(typ, t, m, p, T, pwd, salt):
    out = subprocess.run(
        ["argon2", salt.decode(), "-" + typ, "-t", str(t), "-k", str(m), "-p", str(p), "-l", str(T), "-r"],
        input=pwd, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def cffi_raw(typ, t, m, p, T, pwd, salt):
    return a.hash_secret_raw(pwd, salt, t, m, p, T, TYPES[typ])


def cffi_core(typ, t, m, p, T, pwd, salt, secret, ad):
    ffi, lib = a.ffi, a.lib
    out = ffi.new("uint8_t[]", T)
    bufs = [ffi.new("uint8_t[]", x) for x in (pwd, salt, secret, ad)]
    ctx = ffi.new("argon2_context *", dict(
        version=0x13, out=out, outlen=T, pwd=bufs[0], pwdlen=len(pwd), salt=bufs[1], saltlen=len(salt),
        secret=bufs[2], secretlen=len(secret), ad=bufs[3], adlen=len(ad), t_cost=t, m_cost=m, lanes=p,
        threads=p, allocate_cbk=ffi.NULL, free_cbk=ffi.NULL, flags=lib.ARGON2_DEFAULT_FLAGS))
    rc = a.core(ctx, TYPES[typ].value)
    if rc != 0:
        raise RuntimeError(a.error_to_str(rc))
    return bytes(ffi.buffer(out, T))


def sodium(typ, t, m, p, T, pwd, salt):
    alg = {"id": nb.crypto_pwhash_ALG_ARGON2ID13, "i": nb.crypto_pwhash_ALG_ARGON2I13}[typ]
    return nb.crypto_pwhash_alg(T, pwd, salt, t, m * 1024, alg)


def sodium_takes(typ, t, m, p, T, salt):
    # libsodium fixes p = 1 and a 16-byte salt, needs 8 KiB, 16-byte tags,
    # and three passes for Argon2i.
    return (typ == "id" or (typ == "i" and t >= 3)) and p == 1 and len(salt) == 16 and m >= 8 and T >= 16


def hexed(b):
    return b.hex() if b else "-"


def main():
    lines = []

    def add(oracle, typ, t, m, p, T, pwd, salt, secret, ad, tag):
        assert len(tag) == T
        lines.append(" ".join([oracle, typ, str(t), str(m), str(p), str(T), hexed(pwd), hexed(salt),
                               hexed(secret), hexed(ad), tag.hex()]))

    for typ in TYPES:
        for t, m, p, T in PLAIN:
            add("cli", typ, t, m, p, T, PASSWORD, SALT, b"", b"", cli(typ, t, m, p, T, PASSWORD, SALT))
            add("cffi", typ, t, m, p, T, PASSWORD, SALT, b"", b"", cffi_raw(typ, t, m, p, T, PASSWORD, SALT))
            if sodium_takes(typ, t, m, p, T, SALT):
                add("sodium", typ, t, m, p, T, PASSWORD, SALT, b"", b"",
                    sodium(typ, t, m, p, T, PASSWORD, SALT))
        for t, m, p, T in WITH_SECRET:
            add("cffi", typ, t, m, p, T, LONG_PASSWORD, SALT, SECRET, AD,
                cffi_core(typ, t, m, p, T, LONG_PASSWORD, SALT, SECRET, AD))

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "argon2_vectors.txt"), "w") as f:
        f.write("# oracle type t m p T password salt secret ad tag (written by argon2_oracle.py)\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
