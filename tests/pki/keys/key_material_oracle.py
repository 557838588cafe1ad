#!/usr/bin/python3
"""Prints fresh key material from python3-cryptography for the key tests, one
"name hex" pair a line (lower-case hexadecimal, no prefix):

  rsa   n e d p q u dp dq   and   pinv (P^-1 mod Q, the other coefficient)
  dsa   p q g x y

u is Q^-1 mod P (cryptography's iqmp); dp and dq are D mod (P-1) and
D mod (Q-1). Run with /usr/bin/python3.
"""
from cryptography.hazmat.primitives.asymmetric import dsa, rsa

r = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
d = dsa.generate_private_key(key_size=1024).private_numbers()
values = [
    ("rsa.n", r.public_numbers.n), ("rsa.e", r.public_numbers.e), ("rsa.d", r.d),
    ("rsa.p", r.p), ("rsa.q", r.q), ("rsa.u", r.iqmp), ("rsa.dp", r.dmp1), ("rsa.dq", r.dmq1),
    ("rsa.pinv", pow(r.p, -1, r.q)),
    ("dsa.p", d.public_numbers.parameter_numbers.p), ("dsa.q", d.public_numbers.parameter_numbers.q),
    ("dsa.g", d.public_numbers.parameter_numbers.g), ("dsa.x", d.x), ("dsa.y", d.public_numbers.y),
]
for name, value in values:
    print(name, format(value, "x"))
