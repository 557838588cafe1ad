"""SSL 3.0 computations for the tests, from the formulas of RFC 6101 alone.

Each command takes hex arguments and prints one hex line:
  master PREMASTER CLIENT_RANDOM SERVER_RANDOM        48-byte master secret
  keyblock MASTER CLIENT_RANDOM SERVER_RANDOM LENGTH  key block bytes
  recordmac md5|sha1 SECRET SEQUENCE TYPE FRAGMENT    record MAC
  finished MASTER MESSAGES CLNT|SRVR                  36-byte Finished
  certverify MASTER MESSAGES                          36-byte CertificateVerify digest
  open aes|3des|rc4 md5|sha1 KEYLENGTH MASTER CLIENT_RANDOM SERVER_RANDOM RECORD...
                                                      the records the client wrote from its
                                                      first protected one on, keyed from the
                                                      key block: type and plaintext of each,
                                                      one per line, FAIL for a bad one
"""

import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAD = {"md5": 48, "sha1": 40}


def stream(secret, seed, length):
    # 6.1 and 6.2.2: MD5(secret + SHA(letters + secret + seed)) for 'A', 'BB', ...
    out = b""
    i = 1
    while len(out) < length:
        letters = bytes([0x40 + i]) * i
        out += hashlib.md5(secret + hashlib.sha1(letters + secret + seed).digest()).digest()
        i += 1
    return out[:length]


def record_mac(name, secret, sequence, content_type, fragment):
    # 5.2.3.1: hash(secret + pad_2 + hash(secret + pad_1 + seq_num + type + length + content))
    pad = PAD[name]
    data = sequence.to_bytes(8, "big") + bytes([content_type]) + len(fragment).to_bytes(2, "big") + fragment
    inner = hashlib.new(name, secret + b"\x36" * pad + data).digest()
    return hashlib.new(name, secret + b"\x5c" * pad + inner).digest()


def handshake_mac(master, messages):
    # 5.6.8 and 5.6.9: the MD5 half then the SHA half.
    out = b""
    for name in ("md5", "sha1"):
        pad = PAD[name]
        inner = hashlib.new(name, messages + master + b"\x36" * pad).digest()
        out += hashlib.new(name, master + b"\x5c" * pad + inner).digest()
    return out


class Reader:
    def __init__(self, cipher, mac, key, iv, secret):
        self.mac, self.secret = mac, secret
        if cipher == "rc4":
            self.decryptor, self.block = Cipher(algorithms.ARC4(key), mode=None).decryptor(), 0
        else:
            algorithm = algorithms.AES(key) if cipher == "aes" else algorithms.TripleDES(key)
            self.decryptor = Cipher(algorithm, modes.CBC(iv)).decryptor()
            self.block = algorithm.block_size // 8

    def open(self, sequence, record):
        content_type, body = record[0], record[5:]
        text = self.decryptor.update(body)
        if self.block:
            # 5.2.3.2: padding of any bytes, its length below the block size.
            padding = text[-1]
            if padding >= self.block:
                return None
            text = text[: len(text) - padding - 1]
        size = hashlib.new(self.mac).digest_size
        fragment, mac = text[: len(text) - size], text[len(text) - size :]
        if record_mac(self.mac, self.secret, sequence, content_type, fragment) != mac:
            return None
        return content_type, fragment


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "master":
        pre, client, server = (bytes.fromhex(a) for a in args)
        print(stream(pre, client + server, 48).hex())
    elif command == "keyblock":
        master, client, server = (bytes.fromhex(a) for a in args[:3])
        print(stream(master, server + client, int(args[3])).hex())
    elif command == "recordmac":
        print(record_mac(args[0], bytes.fromhex(args[1]), int(args[2]), int(args[3]), bytes.fromhex(args[4])).hex())
    elif command == "finished":
        master, messages = bytes.fromhex(args[0]), bytes.fromhex(args[1])
        print(handshake_mac(master, messages + args[2].encode()).hex())
    elif command == "certverify":
        print(handshake_mac(bytes.fromhex(args[0]), bytes.fromhex(args[1])).hex())
    elif command == "open":
        cipher, mac, key_length = args[0], args[1], int(args[2])
        master, client, server = (bytes.fromhex(a) for a in args[3:6])
        # 6.2.2: client and server MAC secrets, keys, then IVs.
        mac_length = hashlib.new(mac).digest_size
        iv_length = {"aes": 16, "3des": 8, "rc4": 0}[cipher]
        block = stream(master, server + client, 2 * (mac_length + key_length + iv_length))
        key_at, iv_at = 2 * mac_length, 2 * (mac_length + key_length)
        reader = Reader(cipher, mac, block[key_at : key_at + key_length], block[iv_at : iv_at + iv_length],
                        block[:mac_length])
        sequence = 0
        for record in args[6:]:
            opened = reader.open(sequence, bytes.fromhex(record))
            sequence += 1
            print("FAIL" if opened is None else "%d %s" % (opened[0], opened[1].hex() or "-"))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
