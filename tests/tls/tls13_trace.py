#!/usr/bin/python3
"""Prints the values of one section of the TLS 1.3 example traces, one per
line: actor, step, label and the hex bytes, separated by '|'.
A value is read until it holds as many octets as its label says, so page
breaks inside it are skipped."""
import re
import sys

path, section = sys.argv[1], sys.argv[2]
lines = open(path, encoding="latin-1").read().split("\n")
start = next(i for i, l in enumerate(lines) if re.match(r"^%s\.  " % section, l))
end = next((i for i in range(start + 1, len(lines)) if re.match(r"^\d+\.  ", lines[i])), len(lines))
step_re = re.compile(r"^   \{(\w+)\}  (.*?):?\s*$")
value_re = re.compile(r"^      (\S.*?) \((\d+) octets\):\s*(.*)$")
hex_re = re.compile(r"^(?:[0-9a-f]{2}(?: |$))+$")
actor = step = ""
i = start
while i < end:
    line = lines[i]
    m = step_re.match(line)
    if m:
        actor, step = m.group(1), m.group(2)
        # A step's text may wrap onto the next line.
        if i + 1 < end and lines[i + 1].startswith("             ") and not value_re.match(lines[i + 1]):
            step += " " + lines[i + 1].strip().rstrip(":")
            i += 1
        i += 1
        continue
    m = value_re.match(line)
    if m:
        label, count, rest = m.group(1), int(m.group(2)), m.group(3)
        octets = rest.split() if rest and rest != "(empty)" else []
        i += 1
        while len(octets) < count and i < end:
            t = lines[i].strip()
            if hex_re.match(t):
                octets += t.split()
            i += 1
        print("%s|%s|%s|%s" % (actor, step, label, "".join(octets)))
        continue
    i += 1
