"""The outside view of PuTTY private key files for the PuTTY key tests.

numbers FILE           the numbers python3-cryptography reads from the
                       unencrypted OpenSSH export of a key ("puttygen -O
                       private-openssh"): "name=hex" lines; RSA n e d p q u,
                       DSA p q g y x, ECDSA x y d, Ed25519 public private
remac IN OUT [type=NAME] [public-from=FILE] [private-cut=N]
                       the unencrypted PuTTY file IN rewritten: the key type
                       of its first line replaced, its public blob taken
                       from the PuTTY file FILE, or its private blob cut
                       to N bytes; its MAC computed again here (version 2:
                       HMAC-SHA-1 under SHA-1 of the MAC key text, version
                       3: HMAC-SHA-256 under the empty key)
"""
import base64
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

from der_key_oracle import numbers

RAW = serialization.Encoding.Raw


def load(path):
    data = open(path, "rb").read()
    if b"OPENSSH PRIVATE KEY" in data:
        return serialization.load_ssh_private_key(data, None)
    return serialization.load_pem_private_key(data, None)


def print_numbers(path):
    key = load(path)
    out = numbers(key)  # RSA and DSA
    if isinstance(key, ec.EllipticCurvePrivateKey):
        n = key.private_numbers()
        out.update(x=n.public_numbers.x, y=n.public_numbers.y, d=n.private_value)
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        private = key.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        public = key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        print("public=" + public.hex())
        print("private=" + private.hex())
        return
    for name, value in out.items():
        print(f"{name}={value:x}")


def parse(path):
    """The lines of a PuTTY file as (name, value, blob lines) entries."""
    lines = open(path, encoding="utf-8").read().splitlines()
    entries, i = [], 0
    while i < len(lines):
        name, _, value = lines[i].partition(":")
        name, value = name.strip(), value.strip()
        i += 1
        block = []
        if name in ("Public-Lines", "Private-Lines"):
            block = lines[i : i + int(value)]
            i += int(value)
        entries.append([name, value, block])
    return entries


def blob(entries, name):
    return next(base64.b64decode("".join(e[2])) for e in entries if e[0] == name)


def set_blob(entries, name, data):
    text = base64.b64encode(data).decode()
    block = [text[i : i + 64] for i in range(0, len(text), 64)]
    for e in entries:
        if e[0] == name:
            e[1], e[2] = str(len(block)), block


def remac(src, dst, changes):
    entries = parse(src)
    first = entries[0]
    for change in changes:
        what, _, arg = change.partition("=")
        if what == "type":
            first[1] = arg
        elif what == "public-from":
            set_blob(entries, "Public-Lines", blob(parse(arg), "Public-Lines"))
        elif what == "private-cut":
            set_blob(entries, "Private-Lines", blob(entries, "Private-Lines")[: int(arg)])
    value = {e[0]: e[1] for e in entries}
    if value["Encryption"] != "none":
        sys.exit("remac reads unencrypted files only")
    text = b""
    for part in (first[1].encode(), b"none", value["Comment"].encode("utf-8"),
                 blob(entries, "Public-Lines"), blob(entries, "Private-Lines")):
        text += struct.pack(">I", len(part)) + part
    if first[0].endswith("3"):
        mac = hmac.new(b"", text, hashlib.sha256).hexdigest()
    else:
        key = hashlib.sha1(b"putty-private-key-file-mac-key").digest()
        mac = hmac.new(key, text, hashlib.sha1).hexdigest()
    with open(dst, "w", encoding="utf-8", newline="\n") as f:
        for name, val, block in entries:
            if name == "Private-MAC":
                val = mac
            f.write(f"{name}: {val}\n")
            for line in block:
                f.write(line + "\n")


def main():
    cmd = sys.argv[1]
    if cmd == "numbers":
        print_numbers(sys.argv[2])
    elif cmd == "remac":
        remac(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
