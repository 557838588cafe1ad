"""The outside view of SSH private key files for the IETF key tests.

numbers FILE [PASSWORD]  the numbers python3-cryptography reads from an
                         OpenSSH private key file: "name=hex" lines
key-data FILE [PASSWORD] the binary SSH2 private key structure in FILE taken
                         apart by hand, its key data decrypted with
                         pycryptodome's 3DES-CBC when the cipher says so:
                         "magic=", "length=", "type=", "cipher=" and
                         "data=" (hexadecimal) lines
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import serialization
from Cryptodome.Cipher import DES3

from der_key_oracle import numbers


def print_numbers(path, password):
    key = serialization.load_ssh_private_key(open(path, "rb").read(), password)
    for name, value in numbers(key).items():
        print(f"{name}={value:x}")


def print_key_data(path, password):
    data = open(path, "rb").read()
    magic, length = struct.unpack(">II", data[:8])
    pos = 8

    def string():
        nonlocal pos
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        value = data[pos + 4 : pos + 4 + n]
        pos += 4 + n
        return value

    key_type, cipher, key_data = string(), string(), string()
    if pos != len(data):
        sys.exit("bytes after the key data")
    if cipher == b"3des-cbc":
        k1 = hashlib.md5(password).digest()
        k2 = hashlib.md5(password + k1).digest()
        key_data = DES3.new(k1 + k2[:8], DES3.MODE_CBC, bytes(8)).decrypt(key_data)
    print(f"magic={magic:x}")
    print(f"length={length}")
    print(f"type={key_type.decode()}")
    print(f"cipher={cipher.decode()}")
    print(f"data={key_data.hex()}")


def main():
    cmd = sys.argv[1]
    password = sys.argv[3].encode() if len(sys.argv) > 3 else None
    if cmd == "numbers":
        print_numbers(sys.argv[2], password)
    elif cmd == "key-data":
        print_key_data(sys.argv[2], password or b"")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
