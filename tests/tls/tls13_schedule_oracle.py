#!/usr/bin/python3
"""The TLS 1.3 key schedule of RFC 8446 7.1 by python cryptography, over a
handshake's own messages: the independent model for the secrets an openssl
key log does not hold (the resumption master secret and ticket PSKs).

  tls13_schedule_oracle.py HASH SHARED PSK
      HASH 256 or 384; SHARED the (EC)DHE secret and PSK the pre-shared key
      in hex, "-" for none. Reads lines "msg HEX" (each handshake message,
      header included, in order) and "nonce HEX" (ticket nonces), and prints
      "LABEL HEX" lines: "binder" (the binder key, with a PSK); "c_hs" and
      "s_hs" after the ServerHello; "c_ap", "s_ap" and "exp" after the
      server's Finished; "res" after the client's Finished; and "psk" for
      each nonce, in order.
"""
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

hash_class = {"256": hashes.SHA256, "384": hashes.SHA384}[sys.argv[1]]
size = hash_class.digest_size


def digest(data):
    h = hashes.Hash(hash_class())
    h.update(data)
    return h.finalize()


def extract(salt, ikm):
    h = hmac.HMAC(salt or bytes(size), hash_class())
    h.update(ikm)
    return h.finalize()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label.encode()
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(hash_class(), length, info).derive(secret)


def derive(secret, label, transcript):
    return expand_label(secret, label, digest(transcript), size)


shared = bytes.fromhex(sys.argv[2])
psk = bytes(size) if sys.argv[3] == "-" else bytes.fromhex(sys.argv[3])
messages, nonces = [], []
for line in sys.stdin:
    kind, _, value = line.strip().partition(" ")
    (messages if kind == "msg" else nonces).append(bytes.fromhex(value))

early = extract(None, psk)
if sys.argv[3] != "-":
    print("binder", derive(early, "res binder", b"").hex())
handshake = extract(derive(early, "derived", b""), shared)
master = extract(derive(handshake, "derived", b""), bytes(size))
transcript, finished = b"", 0
for m in messages:
    transcript += m
    if m[0] == 2:
        print("c_hs", derive(handshake, "c hs traffic", transcript).hex())
        print("s_hs", derive(handshake, "s hs traffic", transcript).hex())
    elif m[0] == 20:
        finished += 1
        if finished == 1:
            print("c_ap", derive(master, "c ap traffic", transcript).hex())
            print("s_ap", derive(master, "s ap traffic", transcript).hex())
            print("exp", derive(master, "exp master", transcript).hex())
        else:
            resumption = derive(master, "res master", transcript)
            print("res", resumption.hex())
            for n in nonces:
                print("psk", expand_label(resumption, "resumption", n, size).hex())
