#!/usr/bin/python3
"""Fails when a library folder includes a header of a folder that is not below it.

The layers, lowest first: base, crypto, vio, memdata, typemap, access, tds,
mssql; pki, tls and ssh above crypto and vio; json above tls (the WebSocket
client opens its connection through the HTTP client and takes the TLS
client's options for wss); python on top.
TAVRIN_SUBSYSTEMS in CMakeLists.txt must list the same folders in this order,
so the build and the check cannot drift apart. Tests, benchmarks and tools are
not libraries and are not checked.

Usage: layer_check.py [ROOT]   (ROOT defaults to the source tree holding this file)
"""
import pathlib
import re
import sys

# Each folder and the folders it may include besides itself.
_CHAIN = ["base", "crypto", "vio", "memdata", "typemap", "access", "tds", "mssql"]
ALLOWED = {folder: set(_CHAIN[:i]) for i, folder in enumerate(_CHAIN)}
ALLOWED["pki"] = {"base", "crypto", "vio"}
ALLOWED["tls"] = ALLOWED["pki"] | {"pki"}
ALLOWED["ssh"] = ALLOWED["tls"] | {"tls"}
ALLOWED["json"] = ALLOWED["tls"] | {"tls"}
ALLOWED["python"] = set(ALLOWED) - {"python"}
ORDER = _CHAIN + ["pki", "tls", "ssh", "json", "python"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*"')
SUBSYSTEMS = re.compile(r"set\(TAVRIN_SUBSYSTEMS\s+([^)]*)\)")


def rule(folder):
    below = [f for f in ORDER if f in ALLOWED[folder]]
    return f"{folder}/ may include only {', '.join(below) if below else 'itself'}"


def check(root):
    problems = []
    cmake = (root / "CMakeLists.txt").read_text()
    match = SUBSYSTEMS.search(cmake)
    listed = match.group(1).split() if match else []
    if listed != ORDER:
        problems.append("CMakeLists.txt: TAVRIN_SUBSYSTEMS is '%s', the layer order is '%s'"
                        % (" ".join(listed), " ".join(ORDER)))
    for folder in ORDER:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target == folder or target not in ALLOWED or target in ALLOWED[folder]:
                    continue
                problems.append(f"{path.relative_to(root)}:{number}: includes {target}/, "
                                f"a folder above it ({rule(folder)})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for p in problems:
        print("layer check: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
