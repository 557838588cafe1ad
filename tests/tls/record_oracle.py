#!/usr/bin/python3
"""The record tests' independent side: record keys from an openssl key log,
and AEAD records opened with python3-cryptography.

  record_oracle.py keys KEYLOG VERSION HASH KEYLEN IVLEN CLIENT_RANDOM SERVER_RANDOM
      prints one line per direction and key epoch, "client|server EPOCH KEY IV"
      (hex): TLS 1.2 (VERSION 12) has epoch 1 from the key block (TLS 1.2
      PRF over the master secret), TLS 1.3 (VERSION 13) epoch 1 from the
      handshake traffic secrets and epoch 2 from the first application ones
      (HKDF-Expand-Label); a secret the log does not hold yet has no line.
  record_oracle.py open
      reads lines "VERSION ALG KEY IV SEQUENCE RECORD" (ALG aes or chacha,
      hex values, the record with its header) and prints for each the content
      type and the plaintext in hex, or "FAIL" when the record does not open.
  record_oracle.py seal
      reads lines "ALG KEY IV SEQUENCE TYPE PLAINTEXT" (hex values) and prints
      for each the TLS 1.3 record (header included, hex) that carries them.

  record_oracle.py mtekeys KEYLOG VERSION HASH MACLEN KEYLEN IVLEN CLIENT_RANDOM SERVER_RANDOM
      MAC-then-encrypt suites: prints "client|server 1 KEY IV MACKEY" from the
      key block (VERSION 10 and 11: the MD5/SHA-1 PRF of RFC 2246; 12: the
      TLS 1.2 PRF with HASH).
  record_oracle.py mteopen
      reads lines "VERSION CIPHER KEY IV MACHASH MACKEY SEQUENCE RECORD"
      (CIPHER aes, 3des or rc4; VERSION 10, 11 or 12) and prints what "open"
      prints. Lines of one key form one direction in order: the RC4 stream
      and the TLS 1.0 CBC chain run on from line to line.

Nonces, additional data, MACs and padding are made here from the RFCs
(2246, 4346, 5246, 5288, 7905, 8446), not taken from the code under test.
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def prf(secret, label, seed, length, digest):
    seed = label + seed
    a, out = seed, b""
    while len(out) < length:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:length]


def hkdf_expand_label(secret, label, context, length, digest):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), digest).digest()
        out += block
        counter += 1
    return out[:length]


def read_keylog(path, client_random):
    secrets = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1].lower() == client_random.lower():
                secrets[parts[0]] = bytes.fromhex(parts[2])
    return secrets


def keys(args):
    path, version, hash_name, key_length, iv_length, client_random, server_random = args
    digest = getattr(hashlib, hash_name)
    key_length, iv_length = int(key_length), int(iv_length)
    secrets = read_keylog(path, client_random)
    if version == "12":
        block = prf(secrets["CLIENT_RANDOM"], b"key expansion",
                    bytes.fromhex(server_random) + bytes.fromhex(client_random),
                    2 * key_length + 2 * iv_length, digest)
        ck, sk = block[:key_length], block[key_length:2 * key_length]
        civ = block[2 * key_length:2 * key_length + iv_length]
        siv = block[2 * key_length + iv_length:]
        print("client 1", ck.hex(), civ.hex())
        print("server 1", sk.hex(), siv.hex())
        return
    for epoch, (client, server) in enumerate(
            [("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET"),
             ("CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0")], start=1):
        for side, label in (("client", client), ("server", server)):
            if label not in secrets:
                continue
            secret = secrets[label]
            key = hkdf_expand_label(secret, b"key", b"", key_length, digest)
            iv = hkdf_expand_label(secret, b"iv", b"", 12, digest)
            print(side, epoch, key.hex(), iv.hex())


def open_record(version, alg, key, iv, sequence, record):
    header, fragment = record[:5], record[5:]
    seq = sequence.to_bytes(8, "big")
    aead = AESGCM(key) if alg == "aes" else ChaCha20Poly1305(key)
    if version == "12" and alg == "aes":
        nonce, body = iv[:4] + fragment[:8], fragment[8:]
    else:
        nonce = bytes(a ^ b for a, b in zip(iv, bytes(4) + seq))
        body = fragment
    if version == "13":
        aad = header
    else:
        aad = seq + header[:3] + (len(body) - 16).to_bytes(2, "big")
    plain = aead.decrypt(nonce, body, aad)
    if version != "13":
        return header[0], plain
    plain = plain.rstrip(b"\0")
    return plain[-1], plain[:-1]


def open_records():
    for line in sys.stdin:
        if not line.strip():
            continue
        version, alg, key, iv, sequence, record = line.split()
        try:
            kind, plain = open_record(version, alg, bytes.fromhex(key), bytes.fromhex(iv), int(sequence),
                                      bytes.fromhex(record))
            print(kind, plain.hex() or "-")
        except Exception:  # the record does not open: that is the answer
            print("FAIL")


def seal_records():
    for line in sys.stdin:
        if not line.strip():
            continue
        alg, key, iv, sequence, kind, plain = line.split()
        key, iv, inner = bytes.fromhex(key), bytes.fromhex(iv), bytes.fromhex(plain) + bytes([int(kind)])
        nonce = bytes(a ^ b for a, b in zip(iv, bytes(4) + int(sequence).to_bytes(8, "big")))
        header = bytes([23, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
        aead = AESGCM(key) if alg == "aes" else ChaCha20Poly1305(key)
        print((header + aead.encrypt(nonce, inner, header)).hex())


def prf10(secret, label, seed, length):
    half = (len(secret) + 1) // 2
    md5 = prf(secret[:half], label, seed, length, hashlib.md5)
    sha = prf(secret[len(secret) - half:], label, seed, length, hashlib.sha1)
    return bytes(a ^ b for a, b in zip(md5, sha))


def mte_keys(args):
    path, version, hash_name, mac_length, key_length, iv_length, client_random, server_random = args
    mac_length, key_length, iv_length = int(mac_length), int(key_length), int(iv_length)
    secrets = read_keylog(path, client_random)
    seed = bytes.fromhex(server_random) + bytes.fromhex(client_random)
    size = 2 * (mac_length + key_length + iv_length)
    if version == "12":
        block = prf(secrets["CLIENT_RANDOM"], b"key expansion", seed, size, getattr(hashlib, hash_name))
    else:
        block = prf10(secrets["CLIENT_RANDOM"], b"key expansion", seed, size)
    parts, at = [], 0
    for n in (mac_length, mac_length, key_length, key_length, iv_length, iv_length):
        parts.append(block[at:at + n])
        at += n
    cm, sm, ck, sk, civ, siv = parts
    print("client 1", ck.hex(), civ.hex() or "-", cm.hex())
    print("server 1", sk.hex(), siv.hex() or "-", sm.hex())


class MteStream:
    """One direction's cipher state: the RC4 key stream or the CBC chain."""

    def __init__(self, cipher, key, iv):
        self.cipher, self.key, self.iv = cipher, key, iv
        if cipher == "rc4":
            self.rc4 = Cipher(algorithms.ARC4(key), mode=None).decryptor()

    def decrypt(self, version, fragment):
        if self.cipher == "rc4":
            return self.rc4.update(fragment)
        algorithm = algorithms.AES(self.key) if self.cipher == "aes" else algorithms.TripleDES(self.key)
        block = algorithm.block_size // 8
        if len(fragment) % block or not fragment:
            raise ValueError("not whole blocks")
        if version == "10":
            iv, body = self.iv, fragment
            self.iv = fragment[-block:]
        else:
            iv, body = fragment[:block], fragment[block:]
        plain = Cipher(algorithm, modes.CBC(iv)).decryptor().update(body)
        pad = plain[-1]
        if pad + 1 > len(plain) or plain[-pad - 1:] != bytes([pad]) * (pad + 1):
            raise ValueError("bad padding")
        return plain[:-pad - 1]


def mte_open_records():
    streams = {}
    for line in sys.stdin:
        if not line.strip():
            continue
        version, cipher, key, iv, mac_hash, mac_key, sequence, record = line.split()
        stream = streams.get((cipher, key))
        if stream is None:
            stream = streams[(cipher, key)] = MteStream(cipher, bytes.fromhex(key),
                                                        b"" if iv == "-" else bytes.fromhex(iv))
        record = bytes.fromhex(record)
        try:
            plain = stream.decrypt(version, record[5:])
            digest = getattr(hashlib, mac_hash)
            size = digest().digest_size
            if len(plain) < size:
                raise ValueError("short")
            data, mac = plain[:-size], plain[-size:]
            mac_input = int(sequence).to_bytes(8, "big") + record[:3] + len(data).to_bytes(2, "big") + data
            if not hmac.compare_digest(hmac.new(bytes.fromhex(mac_key), mac_input, digest).digest(), mac):
                raise ValueError("bad mac")
            print(record[0], data.hex() or "-")
        except Exception:  # the record does not open: that is the answer
            print("FAIL")


if __name__ == "__main__":
    if sys.argv[1] == "keys":
        keys(sys.argv[2:])
    elif sys.argv[1] == "mtekeys":
        mte_keys(sys.argv[2:])
    elif sys.argv[1] == "mteopen":
        mte_open_records()
    elif sys.argv[1] == "seal":
        seal_records()
    else:
        open_records()
