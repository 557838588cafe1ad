# Reference SSH-2 packet builder on python3-cryptography: prints the wire
# bytes (hex) of each packet, one line per packet, numbered from 0.
# argv: mode block_size key_hex iv_hex mac_key_hex random_pattern_hex payload_hex...
#   mode: classic (encrypt-and-MAC, AES-CTR + HMAC-SHA-256), etm (AES-CTR +
#   HMAC-SHA-256/512 over the encrypted packet), gcm (AES-GCM, RFC 5647),
#   chacha (chacha20-poly1305@openssh.com, 64-byte key).
# Padding: the smallest of at least 4 bytes that makes the encrypted part a
# multiple of block_size, taken from the repeating random pattern.
import hashlib, hmac, struct, sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305

mode, bs = sys.argv[1], int(sys.argv[2])
key, iv, mac_key, pattern = (bytes.fromhex(a) for a in sys.argv[3:7])
payloads = [bytes.fromhex(a) if a != "-" else b"" for a in sys.argv[7:]]
pos = 0
def rnd(n):
    global pos
    out = bytes(pattern[(pos + i) % len(pattern)] for i in range(n))
    pos += n
    return out

digest = hashlib.sha512 if len(mac_key) == 64 else hashlib.sha256
ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor() if mode in ("classic", "etm") else None
inv = int.from_bytes(iv[4:12], "big") if mode == "gcm" else 0
for seq, payload in enumerate(payloads):
    clear_len = mode != "classic"
    head = 1 + len(payload) + (0 if clear_len else 4)
    p = bs - head % bs
    if p < 4:
        p += bs
    body = bytes([p]) + payload + rnd(p)
    length = struct.pack(">I", len(body))
    s = struct.pack(">I", seq)
    if mode == "classic":
        plain = length + body
        wire = ctr.update(plain) + hmac.new(mac_key, s + plain, digest).digest()
    elif mode == "etm":
        enc = ctr.update(body)
        wire = length + enc + hmac.new(mac_key, s + length + enc, digest).digest()
    elif mode == "gcm":
        nonce = iv[:4] + (inv + seq).to_bytes(8, "big")
        wire = length + AESGCM(key).encrypt(nonce, body, length)
    else:
        k2, k1 = key[:32], key[32:]
        def stream(k, counter, data):
            n = counter.to_bytes(8, "little") + struct.pack(">Q", seq)
            return Cipher(algorithms.ChaCha20(k, n), None).encryptor().update(data)
        enc = stream(k1, 0, length) + stream(k2, 1, body)
        wire = enc + Poly1305.generate_tag(stream(k2, 0, bytes(32)), enc)
    print(wire.hex())
