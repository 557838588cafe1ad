"""The TLS 1.3 key schedule of the Python peers, for TLS_AES_128_GCM_SHA256
(RFC 8446 7.1 and 5.2 written out on python3-cryptography, independent of
our engine): HKDF with its labels, handshake message framing, and one
direction's record protection under a traffic secret."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DATA = 23


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive(secret, label, transcript):
    return expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


def finished_mac(secret, transcript):
    """The Finished value (or a PSK binder) under a handshake secret."""
    return hmac.new(expand_label(secret, b"finished", b"", 32), hashlib.sha256(transcript).digest(),
                    hashlib.sha256).digest()


def message(kind, body, declared=None):
    """A handshake message; its length field says declared when given."""
    return bytes([kind]) + struct.pack(">I", len(body) if declared is None else declared)[1:] + body


class Keys:
    """One direction's AEAD state of one traffic secret."""

    def __init__(self, secret):
        self.set(secret)

    def set(self, secret):
        self.secret = secret
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def update(self):
        self.set(expand_label(self.secret, b"traffic upd", b"", 32))

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return n

    def seal(self, ctype, data):
        inner = data + bytes([ctype])
        header = bytes([DATA, 3, 3]) + struct.pack(">H", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, record):
        plain = self.aead.decrypt(self.nonce(), record[5:], record[:5]).rstrip(b"\0")
        return plain[-1], plain[:-1]
