#!/usr/bin/python3
"""Writes decimal128_vectors.txt: decimal128 text and BID values as two
independent oracles give them, python3-bson's Decimal128 (on Python's decimal
module) and libbson (through decimal128_libbson.c, built here with cc).

Run from anywhere: /usr/bin/python3 tests/json/make_decimal128_vectors.py
Needs python3-bson, libbson-dev, cc and pkg-config.

Lines (tab-separated):
  T <text> ok|fail <low hex> <high hex> <text of the value>
  B <low hex> <high hex> <text>
B lines take libbson's text; Python checks those that are canonical.
Exponents are written without "+" ("1E1", as this system writes them; both
oracles write "1E+1"). Every line is one both oracles agree on, except texts
listed in PYTHON_HOLDS, where libbson's answer is not the exact one and
Python's is kept.
"""
import os
import random
import subprocess
import sys
import tempfile

from bson.decimal128 import Decimal128

HERE = os.path.dirname(os.path.abspath(__file__))

# Texts on which libbson differs from the exact answer, and Python's holds:
# leading zeros before 35 significant digits whose last is 0 make libbson
# look at the wrong character when it drops that digit, so it refuses them.
PYTHON_HOLDS = {"00012345678901234567890123456789012340", "0.0012345678901234567890123456789012340"}

FIXED_TEXTS = [
    "0", "1", "-1", "1.5", "1E1", "1E-7", "0.000001", "0.00", "-0.5", "-0",
    "9999999999999999999999999999999999E6111", "-9999999999999999999999999999999999E6111",
    "1E-6176", "1E6112", "1E6144", "1E6145", "1E-6177", "10E-6177", "0E-6177", "0E6112",
    "Infinity", "-Infinity", "inf", "INF", "-inf", "infinity", "INFINITY", "NaN", "nan", "NAN",
    "infinit", "nana", "information", "hello", "",
    "1234567890123456789012345678901234", "12345678901234567890123456789012345",
    "12345678901234567890123456789012340", "1234567890123456789012345678901234.0",
    "0.10000000000000000000000000000000001", "00012345678901234567890123456789012345",
    "0001234567890123456789012345678901234", "1.000000000000000000000000000000000000000000",
    "12x", "12e", "12e+", "1e5", "1E+5", "1e-5", "1.2.3", ".", "-.", ".5", "5.", "+.5",
    "1.5E3x", "1.5 ", " 1.5", "+1", "--1", "1E-0", "1e0005",
    "10000000000000000000000000000000000000000000000000",
    "1000000000000000000000000000000000000000000000001",
    "0.0000000000000000000000000000000000000000000000000",
    "123456789012345678.9", "18446744073709551615", "18446744073709551616",
    "99999999999999999", "100000000000000000", "100000000000000001",
    "3.14159265358979323846264338327950", "-0.000000000000000000000000000000000000000000001",
    "1E-6143", "1E6111", "5192296858534827628530496329220095",
] + sorted(PYTHON_HOLDS)

FIXED_BIDS = [
    (0, 0x3040000000000000), (1, 0x3040000000000000), (15, 0x303E000000000000),
    (0, 0x7800000000000000), (0, 0xF800000000000000), (0, 0x7C00000000000000), (0, 0xFC00000000000000),
    (0, 0x7E00000000000000), (0, 0x3042000000000000), (1, 0x3042000000000000), (0, 0xB040000000000000),
    (0x378D8E63FFFFFFFF, 0x6FFFED09BEAD87C0), (0x378D8E6400000000, 0x3041ED09BEAD87C0),
    (0xFFFFFFFFFFFFFFFF, 0x0001FFFFFFFFFFFF), (0, 0x6000000000000000), (5, 0x6C00000000000000),
    (1, 0x0000000000000000), (1, 0x5FFE000000000000), (5, 0xB03E000000000000), (1, 0x3034000000000000),
    (1, 0x3032000000000000), (0, 0x303C000000000000), (0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF),
]


def python_text(text):
    try:
        d = Decimal128(text)
    except Exception:
        return "fail", 0, 0x7C00000000000000, "NaN"
    b = d.bid
    low, high = int.from_bytes(b[:8], "little"), int.from_bytes(b[8:], "little")
    if str(d) == "NaN":
        high &= ~(1 << 63)  # NaN carries no sign here
    return "ok", low, high, plain(str(d))


def plain(text):
    return text.replace("E+", "E")


def canonical(low, high):
    if (high >> 61) & 3 == 3:
        return (high >> 59) & 3 == 3  # infinity and NaN; the other long forms are not canonical
    return ((high & (2 ** 49 - 1)) << 64 | low) <= 10 ** 34 - 1


def random_texts(rng, n):
    out = []
    for _ in range(n):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 38)))
        if rng.random() < 0.3:
            digits = digits.rstrip("0123456789"[rng.randint(1, 9):]) or digits
        if rng.random() < 0.5:
            p = rng.randint(0, len(digits))
            digits = digits[:p] + "." + digits[p:]
        if rng.random() < 0.5:
            digits += "E" + str(rng.choice([rng.randint(-40, 40), rng.randint(-6250, 6200)]))
        out.append(rng.choice(["", "-", "+"]) + digits)
    return [t for t in out if t not in (".", "-.", "+.")]


def random_bids(rng, n):
    out = []
    for _ in range(n):
        exponent = rng.randint(0, 0x2FFF)
        significand = rng.randint(0, 10 ** rng.randint(1, 34) - 1)
        high = (rng.randint(0, 1) << 63) | (exponent << 49) | (significand >> 64)
        out.append((significand & (2 ** 64 - 1), high))
    return out


def main():
    rng = random.Random(20261227)
    texts = FIXED_TEXTS + random_texts(rng, 400)
    bids = FIXED_BIDS + random_bids(rng, 100)
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "oracle")
        flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "libbson-1.0"], text=True).split()
        subprocess.check_call(["cc", "-D_GNU_SOURCE", "-O1", "-o", exe, os.path.join(HERE, "decimal128_libbson.c")]
                              + flags)
        request = "".join("T %s\n" % t for t in texts) + "".join("B %x %x\n" % b for b in bids)
        answer = subprocess.run([exe], input=request, capture_output=True, text=True, check=True).stdout
    lines = answer.splitlines()
    out = []
    disagreements = 0
    for text, line in zip(texts, lines[: len(texts)]):
        status, low, high, back = line.split(" ", 3)
        mine = (status, int(low, 16), int(high, 16), plain(back))
        py = python_text(text)
        if mine != py:
            if text not in PYTHON_HOLDS:
                print("oracles disagree on %r: libbson %s, python %s" % (text, mine, py), file=sys.stderr)
                disagreements += 1
                continue
            mine = py
        out.append("T\t%s\t%s\t%016x\t%016x\t%s" % (text, mine[0], mine[1], mine[2], mine[3]))
    for (low, high), line in zip(bids, lines[len(texts):]):
        # Python reads only canonical values; libbson alone speaks for the rest.
        if canonical(low, high):
            py = plain(str(Decimal128.from_bid(low.to_bytes(8, "little") + high.to_bytes(8, "little"))))
            if plain(line) != py:
                print("oracles disagree on %016x %016x: libbson %s, python %s" % (low, high, line, py),
                      file=sys.stderr)
                disagreements += 1
                continue
        out.append("B\t%016x\t%016x\t%s" % (low, high, plain(line)))
    with open(os.path.join(HERE, "decimal128_vectors.txt"), "w") as f:
        f.write("# decimal128 vectors from python3-bson and libbson; made by make_decimal128_vectors.py\n")
        f.write("\n".join(out) + "\n")
    print("%d vectors, %d disagreements left out" % (len(out), disagreements), file=sys.stderr)


if __name__ == "__main__":
    main()
