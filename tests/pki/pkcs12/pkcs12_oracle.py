"""Oracle side of the PKCS#12 tests, run with Debian's python3.

load FILE PASSWORD_HEX        what python3-cryptography finds in a PKCS#12
                              file: "KEY <PKCS#8 DER hex>" (or "KEY -"),
                              "CERT <DER hex>" (or "CERT -"), one "CA <DER
                              hex>" per further certificate, "NAME <hex of
                              the certificate's friendly name>" (or "NAME -")
serialize DIR OUT NAME PASSWORD_HEX
                              a file of DIR/leaf.key, DIR/leaf.pem and
                              DIR/ca.pem made by serialize_key_and_certificates
                              (NAME "-" for none; an empty password: no
                              encryption)
strip IN OUT PASSWORD_HEX     IN with every localKeyId attribute removed and
                              the MAC made again (IN's safes must be plain
                              data, as -keypbe NONE -certpbe NONE writes)
safes FILE                    "AUTHSAFE <hex>" of the AuthenticatedSafe, then
                              "SAFE <hex>" of each SafeContents of a data safe
des KEY_HEX DATA_HEX          single DES-CBC encryption, zero IV, no padding
"""
import hashlib
import hmac
import sys
import warnings

warnings.simplefilter("ignore")

from asn1crypto import algos, core, pkcs12  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs12 as p12  # noqa: E402


def load(path, password):
    data = open(path, "rb").read()
    parsed = p12.load_pkcs12(data, password or None)
    key = parsed.key
    print("KEY", key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()).hex() if key else "-")
    cert = parsed.cert
    print("CERT", cert.certificate.public_bytes(serialization.Encoding.DER).hex() if cert else "-")
    for extra in parsed.additional_certs:
        print("CA", extra.certificate.public_bytes(serialization.Encoding.DER).hex())
    print("NAME", cert.friendly_name.hex() if cert and cert.friendly_name else "-")


def serialize(directory, out, name, password):
    key = serialization.load_pem_private_key(open(directory + "/leaf.key", "rb").read(), None)
    cert = x509.load_pem_x509_certificate(open(directory + "/leaf.pem", "rb").read())
    ca = x509.load_pem_x509_certificate(open(directory + "/ca.pem", "rb").read())
    enc = serialization.BestAvailableEncryption(password) if password else serialization.NoEncryption()
    data = p12.serialize_key_and_certificates(None if name == "-" else name.encode(), key, cert, [ca], enc)
    open(out, "wb").write(data)


def pkcs12_kdf(hash_name, password, salt, iterations, purpose, length):
    # RFC 7292 appendix B.2, the password as BMPString with its terminator.
    h = hashlib.new(hash_name)
    u, v = h.digest_size, h.block_size
    pw = (password.decode().encode("utf-16-be") + b"\0\0") if password else b""

    def fill(s):
        n = v * ((len(s) + v - 1) // v)
        return (s * (n // len(s) + 1))[:n] if s else b""

    i = bytearray(fill(salt) + fill(pw))
    d = bytes([purpose]) * v
    out = b""
    while len(out) < length:
        a = hashlib.new(hash_name, d + bytes(i)).digest()
        for _ in range(1, iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = (a * (v // u + 1))[:v]
        bi = int.from_bytes(b, "big") + 1
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + bi) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:length]


def strip(src, dst, password):
    pfx = pkcs12.Pfx.load(open(src, "rb").read())
    infos = []
    for info in pkcs12.AuthenticatedSafe.load(pfx["auth_safe"]["content"].native):
        contents = pkcs12.SafeContents.load(info["content"].native)
        bags = []
        for bag in contents:
            attrs = [a for a in bag["bag_attributes"] if a["type"].native != "local_key_id"]
            bags.append(pkcs12.SafeBag({"bag_id": bag["bag_id"], "bag_value": bag["bag_value"],
                                        "bag_attributes": attrs or None}))
        body = pkcs12.SafeContents(bags).dump()
        infos.append(pkcs12.ContentInfo({"content_type": "data", "content": core.OctetString(body)}))
    auth = pkcs12.AuthenticatedSafe(infos).dump()
    mac = pfx["mac_data"]
    hash_name = mac["mac"]["digest_algorithm"]["algorithm"].native
    salt = mac["mac_salt"].native
    iterations = mac["iterations"].native
    size = hashlib.new(hash_name).digest_size
    key = pkcs12_kdf(hash_name, password, salt, iterations, 3, size)
    digest = hmac.new(key, auth, hash_name).digest()
    out = pkcs12.Pfx({
        "version": 3,
        "auth_safe": {"content_type": "data", "content": core.OctetString(auth)},
        "mac_data": {"mac": {"digest_algorithm": {"algorithm": hash_name}, "digest": digest},
                     "mac_salt": salt, "iterations": iterations},
    })
    open(dst, "wb").write(out.dump())


def safes(path):
    pfx = pkcs12.Pfx.load(open(path, "rb").read())
    auth = pfx["auth_safe"]["content"].native
    print("AUTHSAFE", auth.hex())
    for info in pkcs12.AuthenticatedSafe.load(auth):
        if info["content_type"].native == "data":
            print("SAFE", info["content"].native.hex())


def des(key, data):
    from Cryptodome.Cipher import DES
    print(DES.new(key, DES.MODE_CBC, iv=b"\0" * 8).encrypt(data).hex())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "load":
        load(args[0], bytes.fromhex(args[1]) if len(args) > 1 else b"")
    elif cmd == "serialize":
        serialize(args[0], args[1], args[2], bytes.fromhex(args[3]) if len(args) > 3 else b"")
    elif cmd == "strip":
        strip(args[0], args[1], bytes.fromhex(args[2]) if len(args) > 2 else b"")
    elif cmd == "safes":
        safes(args[0])
    elif cmd == "des":
        des(bytes.fromhex(args[0]), bytes.fromhex(args[1]))


main()
