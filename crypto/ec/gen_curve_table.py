#!/usr/bin/python3
"""Writes crypto/ec/ec_curve_table.cpp, the rows of the elliptic-curve table.

Run by hand (/usr/bin/python3 crypto/ec/gen_curve_table.py) when a row has to
change; the output is committed. The domain parameters and object identifiers
of the secp and sect curves are read from the OpenSSL command line
(`openssl ecparam -name <curve> -param_enc explicit -text` and the DER of the
named form), which carries the SEC 2 values. The SSH names are those of
RFC 5656 section 10. The Curve25519 row is computed from its definitions in
RFC 7748 and RFC 8032.

Text form of a value: upper-case hexadecimal. Field elements (the prime or
reduction polynomial, the base point's coordinates, the coefficients) take
2 * Size digits, as SEC 2 prints them, except coefficients below 16, which are
one digit; the order takes its whole bytes. The Curve25519 row's A is the
Montgomery coefficient in its short form.
"""
import os
import re
import subprocess
import sys

# (name, engine, size, SSH name or None): the TKqECName order.
CURVES = [
    ("x25519", "X25519", 32, "ssh-ed25519"),
    ("secp160r1", "Fp", 20, None),
    ("secp160r2", "Fp", 20, None),
    ("secp160k1", "Fp", 20, None),
    ("secp192r1", "Fp", 24, "nistp192"),
    ("secp192k1", "Fp", 24, None),
    ("secp224r1", "Fp", 28, "nistp224"),
    ("secp224k1", "Fp", 28, None),
    ("secp256r1", "Fp", 32, "nistp256"),
    ("secp256k1", "Fp", 32, None),
    ("secp384r1", "Fp", 48, "nistp384"),
    ("secp521r1", "Fp", 66, "nistp521"),
    ("sect163r1", "F2m", 21, None),
    ("sect163r2", "F2m", 21, None),
    ("sect163k1", "F2m", 21, "nistk163"),
    ("sect193r1", "F2m", 25, None),
    ("sect193r2", "F2m", 25, None),
    ("sect233r1", "F2m", 30, "nistb233"),
    ("sect233k1", "F2m", 30, "nistk233"),
    ("sect239k1", "F2m", 30, None),
    ("sect283r1", "F2m", 36, None),
    ("sect283k1", "F2m", 36, "nistk283"),
    ("sect409r1", "F2m", 52, "nistb409"),
    ("sect409k1", "F2m", 52, "nistk409"),
    ("sect571r1", "F2m", 72, None),
    ("sect571k1", "F2m", 72, "nistt571"),
]

# OpenSSL's names for the curves it knows under their X9.62 names.
OPENSSL_NAMES = {"secp192r1": "prime192v1", "secp256r1": "prime256v1"}

ENGINE_CLASS = {
    "Fp": "&TKqECCryptographyFp::Class()",
    "F2m": "&TKqECCryptographyF2m::Class()",
    "X25519": "&TKqECCryptographyX25519::Class()",
}


def openssl(*args, binary=False):
    return subprocess.run(["openssl", *args], check=True, capture_output=True,
                          text=not binary).stdout


def parse_explicit(text):
    """The numbers of `openssl ecparam -param_enc explicit -text` by label."""
    labels = {"Prime": "P", "Polynomial": "P", "A": "A", "B": "B",
              "Generator (uncompressed)": "G", "Order": "N"}
    values, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z][A-Za-z ()]*):\s*(.*)$", line)
        if m:
            current = labels.get(m.group(1).strip())
            inline = m.group(2).strip()
            if current and inline:  # "A:    0" or "B:    7 (0x7)"
                values[current] = int(inline.split()[0])
                current = None
            elif current:
                values[current] = ""
            continue
        if current and re.match(r"^\s+[0-9a-f:]+$", line):
            values[current] += line.strip().replace(":", "")
    out = {k: (int(v, 16) if isinstance(v, str) else v) for k, v in values.items()}
    g = values["G"]
    assert g[:2] == "04", "generator not uncompressed"
    half = (len(g) - 2) // 2
    out["Gx"], out["Gy"] = int(g[2:2 + half], 16), int(g[2 + half:], 16)
    del out["G"]
    return out


def oid_of(name):
    der = openssl("ecparam", "-name", name, "-outform", "DER", binary=True)
    assert der[0] == 6 and der[1] == len(der) - 2, "not a bare OID"
    body = der[2:]
    arcs, value = [], 0
    for b in body:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def curve25519_row():
    p = 2**255 - 19
    l = 2**252 + 27742317777372353535851937790883648493
    d = (-121665 * pow(121666, p - 2, p)) % p
    y = 4 * pow(5, p - 2, p) % p
    # x from x^2 = (y^2 - 1) / (d y^2 + 1), the even root (RFC 8032 5.1.3).
    xx = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p:
        x = x * pow(2, (p - 1) // 4, p) % p
    assert (x * x - xx) % p == 0
    if x & 1:
        x = p - x
    return {"P": p, "A": 486662, "B": 0, "Gx": x, "Gy": y, "N": l}, "1.3.101.110"


def hex_field(v, size):
    return "%X" % v if v < 16 else "%0*X" % (2 * size, v)


def hex_order(v):
    h = "%X" % v
    return h.zfill(len(h) + len(h) % 2)


def main():
    rows = []
    for name, engine, size, ssh in CURVES:
        if engine == "X25519":
            v, oid = curve25519_row()
        else:
            osname = OPENSSL_NAMES.get(name, name)
            v = parse_explicit(openssl("ecparam", "-name", osname, "-param_enc", "explicit",
                                       "-text", "-noout"))
            oid = oid_of(osname)
            width = v["P"].bit_length() - (1 if engine == "F2m" else 0)
            assert (width + 7) // 8 == size, (name, width, size)
        texts = [hex_field(v["P"], size), hex_field(v["A"], size), hex_field(v["B"], size),
                 hex_field(v["Gx"], size), hex_field(v["Gy"], size), hex_order(v["N"])]
        if engine == "X25519":
            texts[1] = "%X" % v["A"]  # the Montgomery coefficient, as RFC 7748 gives it
        rows.append((name, ENGINE_CLASS[engine], size, texts, oid, ssh or oid))

    out = []
    out.append("// The rows of the elliptic-curve table, one per TKqECName in its order.")
    out.append("// Written by crypto/ec/gen_curve_table.py from the OpenSSL command line's")
    out.append("// SEC 2 parameters and RFC 5656's SSH names; regenerate rather than edit.")
    out.append("// Columns: curve, engine class, Size, P, A, B, Gx, Gy, N, OId, SSHName.")
    out.append('#include "crypto/ec/ec_curve_table.h"')
    out.append("")
    out.append('#include "crypto/ec/ec_cryptography.h"')
    out.append('#include "crypto/ec/ec_x25519.h"')
    out.append("")
    out.append("namespace tavrin {")
    out.append("")
    out.append("const std::array<TKqECParameters, kKqECNameCount>& KqECParametersTable() {")
    out.append("  static const std::array<TKqECParameters, kKqECNameCount> table{{")
    for name, cls, size, texts, oid, ssh in rows:
        out.append("      {%s, %s, %d," % (name, cls, size))
        for t in texts:
            out.append('       "%s",' % t)
        out.append('       "%s", "%s"},' % (oid, ssh))
    out.append("  }};")
    out.append("  return table;")
    out.append("}")
    out.append("")
    out.append("}  // namespace tavrin")
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ec_curve_table.cpp")
    with open(target, "w") as f:
        f.write("\n".join(out) + "\n")
    print("wrote", target, file=sys.stderr)


if __name__ == "__main__":
    main()
