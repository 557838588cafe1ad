#!/usr/bin/python3
"""Fails when a library file writes its own copy of a primitive that has a home in base/.

Four shapes are refused outside their homes:
  - an ASCII case fold written by hand (a letter range shifted by the case
    offset, 'a' - 'A', +-32 or 0x20) or the locale's byte fold
    (toupper/tolower): base/ascii.h has them, locale-free;
  - a byte-order helper: a short function whose body builds an integer from
    shifted bytes, splits one into bytes, or copies one in or out with
    memcpy: base/byte_conv.h has the loads and stores of every width;
  - a UTF-8 decoder: code that gathers a code point from 6-bit continuation
    groups: base/encoding.h reads characters under an explicit bad-input
    policy;
  - a wipe through a volatile pointer (or explicit_bzero/memset_s):
    base/secure_wipe.h has the wipe the optimiser cannot drop.
Comments and string literals are ignored. Each finding names the file, the
line, what was found and the home to use. The folders checked are the
libraries of tools/layer_check.py; tests, benchmarks and tools are not.

Usage: home_check.py [ROOT]   (ROOT defaults to the source tree holding this file)
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from layer_check import ORDER  # noqa: E402  (the same library folders)

HOMES = {
    "fold": ("base/ascii.h", "an ASCII case fold written by hand",
             "use base/ascii.h (UpperAscii, LowerAscii, UpperCaseAscii, LowerCaseAscii, "
             "SameTextAscii, CompareTextAscii)"),
    "bytes": ("base/byte_conv.h", "a byte-order helper written by hand",
              "use base/byte_conv.h (Load/Store, LoadLE/LoadBE/StoreLE/StoreBE, "
              "the 24-bit and N-byte forms)"),
    "utf8": ("base/encoding.h", "a UTF-8 decoder written by hand",
             "use base/encoding.h (ReadUtf8Char, DecodeUtf8, Utf8DecodeToWide) with the "
             "TUtfBadInput policy the caller needs"),
    "wipe": ("base/secure_wipe.h", "a wipe loop written by hand",
             "use base/secure_wipe.h (SecureZero, WipeString, WipeBytes)"),
}
# Files that are a home (or its implementation) for a shape.
HOME_FILES = {
    "fold": {"base/ascii.h"},
    "bytes": {"base/byte_conv.h", "base/byte_conv.cpp"},
    "utf8": {"base/encoding.h", "base/encoding.cpp"},
    "wipe": {"base/secure_wipe.h", "base/secure_wipe.cpp"},
}

# ---- line shapes ----------------------------------------------------------

FOLD = [
    # the case offset as a difference of letters: 'a' - 'A'
    re.compile(r"'a'\s*-\s*'A'|'A'\s*-\s*'a'"),
    # c - 'a' + 'A', c - 'A' + 'a'
    re.compile(r"-\s*'a'\s*\)?\s*\+\s*'A'|-\s*'A'\s*\)?\s*\+\s*'a'"),
    # 'A' + (c - 'a'), 'a' + (c - 'A')
    re.compile(r"'A'\s*\+\s*\(?\s*[\w\[\].>-]+\s*-\s*'a'|'a'\s*\+\s*\(?\s*[\w\[\].>-]+\s*-\s*'A'"),
    # the locale's byte fold
    re.compile(r"(?<![\w.])(?:toupper|tolower)(?:_l)?\s*\(|(?:std\s*::\s*|::)(?:toupper|tolower)\b"),
]
# A letter-range bound and a +-32 / 0x20 step on the same line.
FOLD_RANGE = re.compile(r"[<>]=?\s*'[zZaA]'")
FOLD_STEP = re.compile(r"[-+^|]=?\s*(?:32|0x20)\b|&=?\s*(?:~\s*(?:32|0x20)|0x[dD][fF])\b")

# A code point gathered from 6-bit groups: (cp << 6) | (c & 0x3F) (or * 64), or a lead
# byte's payload moved up by 6, 12 or 18.
UTF8 = [
    re.compile(r"(?:<<\s*6|\*\s*64)\b[^;]*&\s*0x3[fF]\b"),
    re.compile(r"&\s*0x(?:3[fF]|1[fF]|0?[fF]|0?7)\s*\)\s*<<\s*(?:6|12|18)\b"),
]

WIPE = [
    re.compile(r"(?<!__)\bvolatile\s+(?:unsigned\s+|signed\s+)?(?:char|uint8_t|int8_t|std::byte|u?int\d+_t|void)\b"
               r"(?:\s*\*|\s+\w+\s*\[)"),
    re.compile(r"\*\s*volatile\b"),
    re.compile(r"<\s*volatile\b"),
    re.compile(r"\b(?:explicit_bzero|memset_s)\s*\("),
]
FOLD_ANY = re.compile("|".join(p.pattern for p in FOLD))
UTF8_ANY = re.compile("|".join(p.pattern for p in UTF8))
WIPE_ANY = re.compile("|".join(p.pattern for p in WIPE))
ASM_VOLATILE = re.compile(r"\b(?:__asm__|asm)\s+(?:volatile|__volatile__)\b")

# ---- function shapes (byte order) -----------------------------------------

# The close of a parameter list and the brace of the body that follows it.
BODY_OPEN = re.compile(r"\)\s*(?:const\b\s*)?(?:noexcept\b\s*)?(?:override\b\s*)?(?:->\s*[\w:<>*&]+\s*)?\{")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
                 "static_assert", "defined", "static_cast", "reinterpret_cast", "const_cast"}
# A helper is short: a longer body is an algorithm that happens to move bytes.
MAX_HELPER_STATEMENTS = 8

_BYTES = r"(?:8|16|24|32|40|48|56)\b|\(\s*8\s*\*"  # a shift by whole bytes
# An element of a byte array at a plain index (p[0], p[2 * i + 1], b.Val[i]):
# no shift or mask inside the brackets, so table look-ups do not count.
_ELEMENT = r"[\w.>-]*\w\s*\[[\w\s+*-]+\]"
ELEMENT = re.compile(_ELEMENT)
ELEMENT_UP = re.compile(_ELEMENT + r"\s*[)}]?\s*<<\s*(?:" + _BYTES + ")")
OR = re.compile(r"\|(?![|=])|\+(?![+=])")
# v = (v << 8) | p[i]   and   v |= p[i] << (8 * i)
ACCUMULATE = re.compile(r"\b(\w+)\s*=\s*\(?\s*\1\s*<<\s*(?:" + _BYTES + r")\s*\)?\s*\|\s*" + _ELEMENT
                        + r"|\b\w+\s*\|=\s*(?:static_cast<\w+>\s*\(|\w+\s*\(|\w+\s*\{)?\s*" + _ELEMENT
                        + r"\s*[)}]?\s*<<\s*\(\s*8\s*\*")
# p[k] = uint8_t(v >> 8), p[k] = static_cast<uint8_t>(v): a byte of plain v stored.
_BYTE_CAST = r"(?:static_cast<\s*(?:u?int8_t|(?:unsigned\s+)?char|std::byte)\s*>|uint8_t|char)"
STORE = re.compile(_ELEMENT + r"\s*=(?!=)\s*" + _BYTE_CAST + r"\s*\(\s*(\w+)\s*(?:>>\s*(?:" + _BYTES
                   + r")|&\s*0x[fF]{2}\s*)?\)")
# {uint8_t(v), uint8_t(v >> 8), ...}: the bytes as an initializer.
INIT_BYTES = re.compile(r"=\s*\{\s*" + _BYTE_CAST + r"\s*\(\s*(\w+)\s*\)\s*,\s*" + _BYTE_CAST
                        + r"\s*\(\s*\1\s*>>\s*8\s*\)")
# A byte per step in a loop: ... v >> (8 * i) ...  or  p[i] = ...; v >>= 8.
LOOP = re.compile(r"\bfor\s*\(")
DOWN_BY_MULTIPLE = re.compile(r"(?<![\]\)])\b\w+\s*>>\s*\(\s*8\s*\*")
STEP_DOWN = re.compile(r"\b\w+\s*>>=\s*8\b")
PLAIN_STORE = re.compile(_ELEMENT + r"\s*=(?!=)")
COMPOUND_STORE = re.compile(r"\]\s*[\^|&+-]=")
# memcpy(&w, p + k, n) ... return w   /   memcpy(p + k, &w, n)
COPY_IN = re.compile(r"\bmemcpy\s*\(\s*&\s*(\w+)\s*,[^,;]*[+\[][^,;]*,")
COPY_OUT = re.compile(r"\bmemcpy\s*\([^,;]*[+\[][^,;]*,\s*&\s*\w+\s*,")


def _assembles(expr):
    """True when expr joins two or more byte elements, one moved up by whole bytes."""
    return len(ELEMENT.findall(expr)) >= 2 and bool(ELEMENT_UP.search(expr)) and bool(OR.search(expr))


def _is_byte_order_body(body):
    # statements end at ';' and at block braces (those that end or open a line;
    # an initializer's braces, uint32_t{b[0]}, stay inside their statement)
    statements = [s.strip() for s in re.split(r";|\{[ \t]*\n|\n[ \t]*\}", body) if s.strip()]
    if len(statements) > MAX_HELPER_STATEMENTS:
        return False
    returned = {m.group(1) for m in re.finditer(r"\breturn\s+(?:static_cast<[^>]+>\s*\()?\s*(\w+)", body)}
    for s in statements:
        # a load: the assembly is returned, or held in a local that is
        if s.startswith("return") and _assembles(s):
            return True
        m = re.match(r"(?:const\s+)?[\w:]+\s+(\w+)\s*=(?!=)(.*)", s)
        if m and m.group(1) in returned and _assembles(m.group(2)):
            return True
    if ACCUMULATE.search(body) and returned:
        return True
    # a store: two or more bytes of one plain value written out
    stored = {}
    for s in statements:
        m = STORE.search(s)
        if m:
            stored[m.group(1)] = stored.get(m.group(1), 0) + 1
    if any(n >= 2 for n in stored.values()) and any(re.search(r">>\s*(?:" + _BYTES + ")", s) for s in statements):
        return True
    if INIT_BYTES.search(body):
        return True
    if LOOP.search(body) and not COMPOUND_STORE.search(body):
        if DOWN_BY_MULTIPLE.search(body):
            return True
        if STEP_DOWN.search(body) and PLAIN_STORE.search(body):
            return True
    # an integer copied between bytes and a variable, and nothing else
    if len(statements) <= 3:
        m = COPY_IN.search(body)
        if m and m.group(1) in returned:
            return True
        if COPY_OUT.search(body) and "return" not in body:
            return True
    return False


def _head_name(text, close):
    """The name before the parameter list that ends at text[close] == ')', or None."""
    depth = 0
    k = close
    while k >= 0:
        if text[k] == ")":
            depth += 1
        elif text[k] == "(":
            depth -= 1
            if depth == 0:
                break
        elif text[k] in ";{}":
            return None
        k -= 1
    if k < 0:
        return None
    before = text[max(0, k - 200):k].rstrip()
    if before.endswith("]"):
        return "a lambda"
    m = re.search(r"([A-Za-z_~][\w:]*)$", before)
    if not m:
        return None
    name = m.group(1).split("::")[-1]
    return None if name in NOT_FUNCTIONS else name


def byte_order_helpers(text):
    """(offset, name) of each short function or lambda whose body is a byte-order load or store."""
    found = []
    for m in BODY_OPEN.finditer(text):
        name = _head_name(text, m.start())
        if name is None:
            continue
        start = m.end() - 1
        end = body_end(text, start)
        if _is_byte_order_body(text[start + 1:end]):
            found.append((start, name))
    return found


_LEXEMES = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)


def strip(text):
    """The text with comments and string literals blanked; lines and character literals are kept."""
    def blank(m):
        s = m.group(0)
        if s[0] == "'":
            return s  # a character literal: its letters are what the fold shapes read
        if s[0] == '"':
            return '"' + " " * (len(s) - 2) + '"'
        return re.sub(r"[^\n]", " ", s)
    return _LEXEMES.sub(blank, text)


_BRACES = re.compile(r"[{}]")


def body_end(text, open_brace):
    """The offset of the brace that closes the one at text[open_brace]."""
    depth = 0
    for m in _BRACES.finditer(text, open_brace):
        depth += 1 if m.group(0) == "{" else -1
        if depth == 0:
            return m.start()
    return len(text) - 1


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def check_file(rel, raw):
    problems = []
    text = strip(raw)

    def report(kind, number, what=None):
        _, found, use = HOMES[kind]
        problems.append(f"{rel}:{number}: {what or found}; {use}")

    for number, line in enumerate(text.splitlines(), 1):
        if rel not in HOME_FILES["fold"] and ("'" in line or "upper" in line or "lower" in line):
            if FOLD_ANY.search(line) or (FOLD_RANGE.search(line) and FOLD_STEP.search(line)):
                report("fold", number)
        if rel not in HOME_FILES["utf8"] and ("<<" in line or "64" in line) and UTF8_ANY.search(line):
            report("utf8", number)
        if rel not in HOME_FILES["wipe"] and WIPE_ANY.search(line) and not ASM_VOLATILE.search(line):
            report("wipe", number)
    if rel not in HOME_FILES["bytes"]:
        for offset, name in byte_order_helpers(text):
            report("bytes", line_of(text, offset), f"{name} is a byte-order helper written by hand")
    return problems


def library_sources(root):
    """The .h and .cpp files of the library folders, in layer order."""
    for folder in ORDER:
        yield from sorted(p for p in (root / folder).rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())


def check(root):
    return [problem for path in library_sources(root)
            for problem in check_file(path.relative_to(root).as_posix(), path.read_text(errors="replace"))]


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    sys.stderr.write("".join(f"home check: {p}\n" for p in problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
