#!/usr/bin/env python3
"""Rewrites a DER signed-data or enveloped-data message (openssl's) into
the BER a streaming writer may produce: every structure on the way to the
content in the indefinite form, the SET OFs of digest algorithms,
certificates, signer infos and recipient infos indefinite with their
members kept as they are, and the content (eContent, encryptedContent) as a
constructed OCTET STRING whose segments nest three levels deep.

usage: ber_oracle.py IN OUT
"""
import sys

SIGNED = "2a864886f70d010702"
ENVELOPED = "2a864886f70d010703"


def element(data, at):
    """(tag, header length, content length) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, 2, first
    count = first & 0x7F
    return tag, 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")


def children(content):
    out, at = [], 0
    while at < len(content):
        tag, head, length = element(content, at)
        out.append((tag, content[at:at + head + length], content[at + head:at + head + length]))
        at += head + length
    return out


def indefinite(tag, parts):
    return bytes([tag, 0x80]) + b"".join(parts) + b"\0\0"


def segments(tag, data, depth=3):
    """A constructed OCTET STRING of tag (constructed bit set) over data."""
    if depth == 0 or len(data) < 3:
        return bytes([0x04]) + der_length(len(data)) + data
    third = len(data) // 3
    pieces = [data[:third], data[third:2 * third], data[2 * third:]]
    return indefinite(tag, [segments(0x24, pieces[0], 0), segments(0x24, pieces[1], depth - 1),
                            segments(0x24, pieces[2], 0)])


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def set_of(tag, content):
    return indefinite(tag, [whole for _, whole, _ in children(content)])


def signed_data(content):
    parts = []
    for tag, whole, inner in children(content):
        if tag == 0x31:  # digestAlgorithms, signerInfos
            parts.append(set_of(tag, inner))
        elif tag == 0x30:  # encapContentInfo
            items = []
            for t, w, i in children(inner):
                if t == 0xA0:  # [0] EXPLICIT OCTET STRING
                    (_, _, octets), = children(i)
                    items.append(indefinite(0xA0, [segments(0x24, octets)]))
                else:
                    items.append(w)
            parts.append(indefinite(0x30, items))
        elif tag == 0xA0:  # certificates
            parts.append(set_of(tag, inner))
        else:
            parts.append(whole)
    return indefinite(0x30, parts)


def enveloped_data(content):
    parts = []
    for tag, whole, inner in children(content):
        if tag == 0x31:  # recipientInfos
            parts.append(set_of(tag, inner))
        elif tag == 0x30:  # encryptedContentInfo
            items = []
            for t, w, i in children(inner):
                # [0] IMPLICIT OCTET STRING, constructed: tag A0 over 04s.
                items.append(segments(0xA0, i) if t == 0x80 else w)
            parts.append(indefinite(0x30, items))
        else:
            parts.append(whole)
    return indefinite(0x30, parts)


def main():
    data = open(sys.argv[1], "rb").read()
    tag, head, length = element(data, 0)
    (_, oid, oid_content), (_, _, explicit) = children(data[head:head + length])
    (_, _, body), = children(explicit)
    kind = oid_content.hex()
    rewritten = signed_data(body) if kind == SIGNED else enveloped_data(body) if kind == ENVELOPED else None
    if rewritten is None:
        sys.exit("not signed or enveloped data: " + kind)
    out = indefinite(0x30, [oid, indefinite(0xA0, [rewritten])])
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
