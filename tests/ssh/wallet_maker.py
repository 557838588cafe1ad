"""Writes an auto-login wallet: the DES variant of the wallet header (magic,
version, filler, marker, the DES key and the DES-CBC encrypted, PKCS#5
padded password as hex text) followed by an existing PKCS#12 file.

usage: wallet_maker.py P12_FILE OUT_FILE PASSWORD
The password must be 16 to 23 bytes: it fills three DES blocks."""
import os
import sys

from Cryptodome.Cipher import DES


def main():
    p12, out, password = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    if not 16 <= len(password) <= 23:
        sys.exit("the password must be 16 to 23 bytes")
    pad = 24 - len(password)
    key = os.urandom(8)
    encrypted = DES.new(key, DES.MODE_CBC, iv=b"\0" * 8).encrypt(password + bytes([pad]) * pad)
    header = bytes.fromhex("A1F84E") + b"7" + bytes.fromhex("00000006000000") + b"A5"
    header += key.hex().encode() + encrypted.hex().encode()
    with open(p12, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(header + data)


if __name__ == "__main__":
    main()
