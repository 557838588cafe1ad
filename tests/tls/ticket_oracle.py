#!/usr/bin/python3
"""The ticket tests' independent side: the server's 192-byte session ticket
opened and sealed with python3-cryptography (AES-128-CBC) and hmac.

  ticket_oracle.py open KEY TICKET
      checks the HMAC-SHA-256 of bytes 0..159 and decrypts bytes 32..159;
      prints "received_time age_add nonce protocol suite compression
      session_id master_secret" (integers in decimal, bytes in hex, "-" for
      empty), or "FAIL" when the HMAC differs.
  ticket_oracle.py seal KEY NAME RECEIVED AGE_ADD NONCE PROTOCOL SUITE COMPRESSION
                        ID_LENGTH SESSION_ID SECRET_LENGTH MASTER_SECRET
      prints a sealed ticket in hex. The lengths are written as given, so a
      ticket can claim more bytes than its field holds ("-" for no bytes).

The stored key never keys the cipher or the MAC itself: the AES key is the
first 16 bytes of HMAC-SHA-256(key, "enc"), the MAC key HMAC-SHA-256(key,
"mac").
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def subkeys(key):
    enc = hmac.new(key, b"enc", hashlib.sha256).digest()[:16]
    mac = hmac.new(key, b"mac", hashlib.sha256).digest()
    return enc, mac


def hexarg(text):
    return b"" if text == "-" else bytes.fromhex(text)


def hexout(data):
    return data.hex() if data else "-"


def open_ticket(key, ticket):
    enc, mac = subkeys(key)
    if len(ticket) != 192 or not hmac.compare_digest(hmac.new(mac, ticket[:160], hashlib.sha256).digest(), ticket[160:]):
        return "FAIL"
    d = Cipher(algorithms.AES(enc), modes.CBC(ticket[16:32])).decryptor()
    plain = bytes(32) + d.update(ticket[32:160]) + d.finalize()
    received, age_add = struct.unpack_from("<II", plain, 32)
    (suite,) = struct.unpack_from(">H", plain, 49)
    id_length, secret_length = plain[52], plain[85]
    return " ".join([
        str(received), str(age_add), hexout(plain[40:48]), str(plain[48]), str(suite), str(plain[51]),
        hexout(plain[53:53 + min(id_length, 32)]), hexout(plain[86:86 + min(secret_length, 48)]),
    ])


def seal_ticket(key, name, received, age_add, nonce, protocol, suite, compression, id_length, session_id,
                secret_length, secret):
    enc, mac = subkeys(key)
    body = bytearray(128)
    struct.pack_into("<II", body, 0, received, age_add)
    body[8:16] = nonce
    body[16] = protocol
    struct.pack_into(">H", body, 17, suite)
    body[19] = compression
    body[20] = id_length
    body[21:21 + len(session_id)] = session_id
    body[53] = secret_length
    body[54:54 + len(secret)] = secret
    body[102:128] = os.urandom(26)
    iv = os.urandom(16)
    e = Cipher(algorithms.AES(enc), modes.CBC(iv)).encryptor()
    head = name + iv + e.update(bytes(body)) + e.finalize()
    return (head + hmac.new(mac, head, hashlib.sha256).digest()).hex()


def main():
    if sys.argv[1] == "open":
        print(open_ticket(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])))
    elif sys.argv[1] == "seal":
        a = sys.argv[2:]
        print(seal_ticket(bytes.fromhex(a[0]), bytes.fromhex(a[1]), int(a[2]), int(a[3]), bytes.fromhex(a[4]),
                          int(a[5]), int(a[6]), int(a[7]), int(a[8]), hexarg(a[9]), int(a[10]), hexarg(a[11])))
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
