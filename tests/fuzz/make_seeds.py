#!/usr/bin/python3
"""Makes the seed corpus of the PKI, JSON, web and browser targets with the
real tools: openssl (certificates, revocation lists, keys in every form,
PKCS#12, CMS), python3-cryptography (revocation lists with entries),
ssh-keygen and puttygen (OpenSSH and PuTTY key files), and a few inputs
written out by hand where the format is plain text or a fixed layout (JSON,
BSON, hub records, WebSocket frames, HTTP and proxy replies, the Browser
reply). The TLS and SSH seeds are recordings of real peers: see
record_seeds.sh.

Usage: /usr/bin/python3 tests/fuzz/make_seeds.py [OUTDIR]
(OUTDIR defaults to tests/fuzz/corpus). Seeds of the same names are
overwritten; regression inputs (regress-*, crash-*) are kept. Encrypted
files use the passphrase "fuzz", as the targets do.
"""
import datetime
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args, stdin=None):
    return subprocess.run(list(args), check=True, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Corpus:
    def __init__(self, root):
        self.root = root

    def put(self, target, name, data):
        d = os.path.join(self.root, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def pki_seeds(c, t):
    p = lambda n: os.path.join(t, n)
    # Keys of every kind, PKCS#8 PEM.
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", p("rsa.key"))
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p("ec.key"))
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-pkeyopt",
        "ec_param_enc:explicit", "-out", p("ec384x.key"))
    run("openssl", "genpkey", "-algorithm", "ED25519", "-out", p("ed.key"))
    run("openssl", "genpkey", "-algorithm", "X25519", "-out", p("x.key"))
    run("openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
        "rsa_pss_keygen_md:sha256", "-pkeyopt", "rsa_pss_keygen_saltlen:32", "-out", p("pss.key"))
    run("openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
        p("dsa.param"))
    run("openssl", "genpkey", "-paramfile", p("dsa.param"), "-out", p("dsa.key"))
    kinds = ["rsa", "ec", "ec384x", "ed", "x", "pss", "dsa"]
    for k in kinds:
        key = p(k + ".key")
        # Mode byte 0: the import of any file.
        c.put("key_file", "pkcs8-" + k + ".pem", b"\x00" + read(key))
        c.put("key_file", "spki-" + k + ".pem", b"\x00" + run("openssl", "pkey", "-in", key, "-pubout"))
        der = run("openssl", "pkey", "-in", key, "-outform", "DER")
        c.put("key_file", "pkcs8-" + k + ".der", b"\x03" + der)
        spki = run("openssl", "pkey", "-in", key, "-pubout", "-outform", "DER")
        c.put("key_file", "spki-" + k + ".der", b"\x06" + spki)
        c.put("key_file", "pkcs8enc-" + k + ".pem",
              b"\x00" + run("openssl", "pkcs8", "-topk8", "-in", key, "-v2", "aes-128-cbc", "-iter", "64",
                            "-passout", "pass:fuzz"))
    for k, alg in (("rsa", 1), ("ec", 2), ("dsa", 0)):
        key = p(k + ".key")
        trad = run("openssl", "pkey", "-in", key, "-traditional")
        c.put("key_file", "traditional-" + k + ".pem", b"\x00" + trad)
        c.put("key_file", "traditional-enc-" + k + ".pem",
              b"\x00" + run("openssl", "pkey", "-in", key, "-traditional", "-aes128", "-passout", "pass:fuzz"))
        tder = run("openssl", "pkey", "-in", key, "-traditional", "-outform", "DER")
        c.put("key_file", "openssl-private-" + k + ".der", bytes([4 | (alg << 3)]) + tder)
    c.put("key_file", "rsa-public-pkcs1.pem", b"\x00" + run("openssl", "rsa", "-in", p("rsa.key"), "-RSAPublicKey_out"))
    c.put("key_file", "rsa-public-pkcs1.der",
          bytes([5 | (1 << 3)]) + run("openssl", "rsa", "-in", p("rsa.key"), "-RSAPublicKey_out", "-outform", "DER"))
    # OpenSSH and PuTTY key files, one-line public keys and blobs.
    for k, args in (("ed25519", ["-t", "ed25519"]), ("rsa", ["-t", "rsa", "-b", "1024"]),
                    ("ecdsa", ["-t", "ecdsa", "-b", "256"])):
        for enc, pw in (("", ""), ("-enc", "fuzz")):
            f = p("ssh_" + k + enc)
            run("ssh-keygen", "-q", "-N", pw, "-C", "fuzz@seed", "-f", f, *args, "-a", "2")
            c.put("key_file", "openssh-" + k + enc, b"\x00" + read(f))
            if not enc:
                c.put("key_file", "openssh-" + k + ".pub", b"\x00" + read(f + ".pub"))
                blob = __import__("base64").b64decode(read(f + ".pub").split()[1])
                c.put("key_file", "ssh-blob-" + k, b"\x07" + blob)
                for ver in ("2", "3"):
                    out = p("putty_" + k + ver + ".ppk")
                    extra = ["--ppk-param", "version=" + ver] if ver == "2" else ["--ppk-param", "memory=64",
                                                                                "--ppk-param", "passes=1"]
                    run("puttygen", f, "-O", "private", "-o", out, *extra)
                    c.put("key_file", "putty-v" + ver + "-" + k + ".ppk", b"\x00" + read(out))
                pw_file = p("pw")
                with open(pw_file, "w") as w:
                    w.write("fuzz\n")
                out = p("putty_enc_" + k + ".ppk")
                run("puttygen", f, "-O", "private", "-o", out, "--new-passphrase", pw_file, "--ppk-param",
                    "memory=64", "--ppk-param", "passes=1")
                c.put("key_file", "putty-v3-enc-" + k + ".ppk", b"\x00" + read(out))
    # Certificates of each key kind, with the extensions a chain check reads.
    conf = p("ext.cnf")
    with open(conf, "w") as w:
        w.write("[v3]\nbasicConstraints=critical,CA:TRUE,pathlen:1\nkeyUsage=critical,keyCertSign,cRLSign,"
                "digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:localhost,"
                "IP:127.0.0.1,email:a@b.example,URI:https://x.example/\nsubjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid:always\ncrlDistributionPoints=URI:http://crl.example/c.crl\n"
                "authorityInfoAccess=OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt\n"
                "certificatePolicies=2.5.29.32.0,1.2.3.4\nnameConstraints=permitted;DNS:.example\n")
    for k in ("rsa", "ec", "ed", "pss", "dsa"):
        crt = p(k + ".crt")
        run("openssl", "req", "-x509", "-new", "-key", p(k + ".key"), "-out", crt, "-days", "3650", "-subj",
            "/C=XX/O=Fuzz Seeds/OU=Unit/CN=seed " + k + "/emailAddress=s@x.example", "-config", conf,
            "-extensions", "v3", "-set_serial", "0x0123456789abcdef")
        c.put("x509_certificate", k + ".pem", read(crt))
        der = run("openssl", "x509", "-in", crt, "-outform", "DER")
        c.put("x509_certificate", k + ".der", der)
        c.put("der_roundtrip", "certificate-" + k, b"\x00" + der)
    for name in ("tls_server_rsa.crt", "tls_server_ec.crt"):
        c.put("x509_certificate", name, read(os.path.join(HERE, "data", name)))
    # Revocation lists: issuer, entries with reasons and dates, extensions.
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    issuer_key = serialization.load_pem_private_key(read(p("ec.key")), None)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "seed ec")])
    now = datetime.datetime(2026, 1, 1)
    for n_entries, label in ((0, "empty"), (3, "three")):
        b = (x509.CertificateRevocationListBuilder().issuer_name(name).last_update(now)
             .next_update(now + datetime.timedelta(days=30))
             .add_extension(x509.CRLNumber(7), critical=False))
        if n_entries:
            b = b.add_extension(x509.IssuingDistributionPoint(
                full_name=[x509.UniformResourceIdentifier("http://crl.example/c.crl")], relative_name=None,
                only_contains_user_certs=True, only_contains_ca_certs=False, only_some_reasons=None,
                indirect_crl=False, only_contains_attribute_certs=False), critical=True)
        for i in range(n_entries):
            e = (x509.RevokedCertificateBuilder().serial_number(1000 + i).revocation_date(now)
                 .add_extension(x509.CRLReason(x509.ReasonFlags.key_compromise), critical=False))
            if i == 2:
                e = e.add_extension(x509.InvalidityDate(now), critical=False)
            b = b.add_revoked_certificate(e.build())
        crl = b.sign(issuer_key, hashes.SHA256())
        der = crl.public_bytes(serialization.Encoding.DER)
        c.put("crl", label + ".der", der)
        c.put("crl", label + ".pem", crl.public_bytes(serialization.Encoding.PEM))
        c.put("der_roundtrip", "crl-" + label, b"\x43" + der)
    c.put("der_roundtrip", "ec-public-key", b"\x08" + run("openssl", "pkey", "-in", p("ec.key"), "-pubout",
                                                         "-outform", "DER"))
    c.put("der_roundtrip", "ec-private-key",
          b"\x0a" + run("openssl", "ec", "-in", p("ec.key"), "-outform", "DER"))
    # PKCS#12: modern (AES, PBKDF2) and legacy (RC2/3DES), with a chain.
    chain = p("chain.pem")
    with open(chain, "wb") as w:
        w.write(read(p("ec.crt")))
    for label, extra in (("aes", ["-keypbe", "AES-128-CBC", "-certpbe", "AES-128-CBC", "-iter", "64"]),
                         ("legacy", ["-legacy", "-iter", "64"]), ("nomac", ["-nomac", "-iter", "64"])):
        for k in ("rsa", "ec"):
            try:
                out = run("openssl", "pkcs12", "-export", "-inkey", p(k + ".key"), "-in", p(k + ".crt"),
                          "-certfile", chain, "-name", "seed " + k, "-passout", "pass:fuzz", *extra)
            except subprocess.CalledProcessError:
                continue
            c.put("pkcs12", label + "-" + k + ".p12", out)
            if label == "aes" and k == "rsa":
                c.put("der_roundtrip", "pfx-" + k, b"\x4b" + out)
    # CMS: signed (attached, detached, PEM and S/MIME forms) and enveloped.
    msg = p("msg.txt")
    with open(msg, "w") as w:
        w.write("seed message for the fuzzer\n")
    for k in ("rsa", "ec"):
        signed = run("openssl", "cms", "-sign", "-in", msg, "-signer", p(k + ".crt"), "-inkey", p(k + ".key"),
                     "-outform", "DER", "-nodetach", "-md", "sha256")
        c.put("cms", "signed-" + k + ".der", b"\x00" + signed)
        c.put("cms", "signed-detached-" + k + ".der",
              b"\x00" + run("openssl", "cms", "-sign", "-in", msg, "-signer", p(k + ".crt"), "-inkey",
                            p(k + ".key"), "-outform", "DER", "-md", "sha256"))
        c.put("cms", "signed-" + k + ".pem",
              b"\x02" + run("openssl", "cms", "-sign", "-in", msg, "-signer", p(k + ".crt"), "-inkey",
                            p(k + ".key"), "-outform", "PEM", "-nodetach"))
    c.put("cms", "signed-smime", b"\x02" + run("openssl", "cms", "-sign", "-in", msg, "-signer", p("rsa.crt"),
                                                "-inkey", p("rsa.key"), "-outform", "SMIME", "-nodetach"))
    for cipher in ("-aes128", "-aes256", "-des3"):
        env = run("openssl", "cms", "-encrypt", "-in", msg, "-outform", "DER", cipher, p("rsa.crt"))
        c.put("cms", "enveloped" + cipher + ".der", b"\x01" + env)
    c.put("cms", "enveloped.pem", b"\x03" + run("openssl", "cms", "-encrypt", "-in", msg, "-outform", "PEM",
                                                 "-aes128", p("rsa.crt")))


def bson_doc(elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def e(t, name, payload):
    return bytes([t]) + name.encode() + b"\x00" + payload


def bstr(s):
    b = s.encode() + b"\x00"
    return struct.pack("<i", len(b)) + b


def code_with_scope(code, scope):
    # The length counts itself, the string and the scope.
    body = bstr(code) + scope
    return struct.pack("<i", len(body) + 4) + body


def json_seeds(c):
    texts = {
        "object": '{"a":1,"b":[true,false,null],"c":{"d":"e\\u00e9\\n"},"f":-1.5e-7}',
        "array": '[1,2.5,"x",[],{},[[[]]]]',
        "extended": '{"o":{"$oid":"0123456789ABCDEF01234567"},"l":{"$numberLong":"-9"},'
                    '"d":{"$date":"2020-01-02 10:20:30.123"},"r":{"$regex":"^a","$options":"i"},'
                    '"ts":{"$timestamp":{"t":1,"i":2}},"b":{"$binary":"AAH/","$type":"128"},'
                    '"u":{"$undefined":true},"cs":{"$code":"g","$scope":{"y":[1]}},"mi":{"$minkey":1},'
                    '"ma":{"$maxkey":1},"p":{"$ref":"coll","$id":"0123456789ABCDEF01234567"},'
                    '"dec":{"$numberDecimal":"-1.5E-20"}}',
        "scalars": '"just a string \\ud83d\\ude00"',
        "numbers": '[0,-0,1e308,-1e-308,123456789012345678901234567890,0.1]',
        "nested": '{"a":{"b":{"c":{"d":{"e":[{"f":[1]}]}}}}}',
    }
    for name, text in texts.items():
        c.put("json_text", name, b"\x00" + text.encode())
        c.put("json_text", name + "-wide", b"\x01" + text.encode())
    docs = {
        "scalars": bson_doc([e(1, "d", struct.pack("<d", 1.5)), e(2, "s", bstr("text")),
                             e(8, "t", b"\x01"), e(10, "n", b""), e(16, "i", struct.pack("<i", -7)),
                             e(18, "l", struct.pack("<q", 1 << 40)), e(9, "dt", struct.pack("<q", 1577836800000)),
                             e(17, "ts", struct.pack("<II", 1, 2)), e(0xFF, "min", b""), e(0x7F, "max", b"")]),
        "nested": bson_doc([e(3, "o", bson_doc([e(16, "x", struct.pack("<i", 1))])),
                            e(4, "a", bson_doc([e(2, "0", bstr("a")), e(4, "1", bson_doc([]))]))]),
        "binary": bson_doc([e(5, "b0", struct.pack("<i", 3) + b"\x00abc"),
                            e(5, "uuid", struct.pack("<i", 16) + b"\x04" + bytes(range(16))),
                            e(5, "old", struct.pack("<i", 7) + b"\x02" + struct.pack("<i", 3) + b"xyz"),
                            e(7, "oid", bytes(range(12)))]),
        "code": bson_doc([e(13, "js", bstr("f()")), e(14, "sym", bstr("sym")),
                          e(15, "cws", code_with_scope("g", bson_doc([e(16, "y", struct.pack("<i", 1))]))),
                          e(11, "re", b"^a\x00i\x00"), e(6, "undef", b""),
                          e(12, "ptr", bstr("coll") + bytes(range(12)))]),
        "decimal": bson_doc([e(19, "dec", bytes.fromhex("0f000000000000000000000000003e30"))]),
    }
    for name, doc in docs.items():
        c.put("bson", name, b"\x00" + doc)
    rs = "\x1e"
    records = [
        '{}' + rs,
        '{}' + rs + '{"type":1,"invocationId":"1","target":"Add","arguments":[1,2]}' + rs,
        '{}' + rs + '{"type":1,"target":"Sum","arguments":[[1,2,3]]}' + rs + '{"type":6}' + rs,
        '{}' + rs + '{"type":1,"target":"Place","arguments":[{"X":3,"Name":"p"},"t"]}' + rs,
        '{}' + rs + '{"type":2,"invocationId":"2","item":7}' + rs + '{"type":2,"invocationId":"p",'
        '"item":{"X":1,"Name":"n"}}' + rs,
        '{}' + rs + '{"type":3,"invocationId":"1","result":5}' + rs + '{"type":3,"invocationId":"s",'
        '"error":"boom"}' + rs + '{"type":3,"invocationId":"p","result":{"X":2}}' + rs,
        '{}' + rs + '{"type":4,"invocationId":"4","target":"Counter","arguments":[3]}' + rs +
        '{"type":5,"invocationId":"4"}' + rs + '{"type":7,"error":"bye","allowReconnect":true}' + rs,
        '{"error":"refused"}' + rs,
        '{"minorVersion":1}' + rs + '{"type":1,"target":"Unknown","arguments":[],"streamIds":["a"],"headers":{"h":"v"}}' + rs,
    ]
    for i, r in enumerate(records):
        c.put("signalr_hub", "records-%d" % i, r.encode())


def web_seeds(c):
    frames = {
        "text": b"\x81\x05hello",
        "binary-126": b"\x82\x7e\x00\x80" + bytes(128),
        "binary-127": b"\x82\x7f" + struct.pack(">Q", 70000) + bytes(70000 % 200),
        "fragments-with-ping": b"\x01\x03abc" + b"\x89\x02pp" + b"\x80\x02de",
        "close-reason": b"\x88\x05" + struct.pack("!H", 1000) + b"bye",
        "close-nocode": b"\x81\x01a\x88\x00",
        "pong-then-text": b"\x8a\x00\x81\x02ok",
        "masked": b"\x81\x85\x01\x02\x03\x04" + bytes(x ^ m for x, m in zip(b"hello", b"\x01\x02\x03\x04\x01")),
        "rsv1": b"\xc1\x01a",
        "continuation-alone": b"\x80\x01a",
    }
    for name, f in frames.items():
        c.put("websocket_frames", name, f)
    replies = {
        "length": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                  b"Set-Cookie: a=b; Path=/\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\nhello",
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n"
                   b"X-Trailer: t\r\n\r\n",
        "close": b"HTTP/1.0 200 OK\r\nServer: seed\r\n\r\nbody until the close",
        "redirect": b"HTTP/1.1 302 Found\r\nLocation: http://x.example/next\r\nRetry-After: 5\r\n"
                    b"Content-Length: 0\r\n\r\n",
        "auth": b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 2\r\n\r\nno",
        "continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
        "folded": b"HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 1\r\n\r\nz",
    }
    for name, r in replies.items():
        c.put("http_reply", name, b"\x00" + r)
    c.put("http_reply", "head", b"\x01" + replies["length"][:-5])
    proxy = {
        "socks4-granted": b"\x00" + b"\x00\x5a\x00\x50\x7f\x00\x00\x01" + b"tunnel",
        "socks4-rejected": b"\x00" + b"\x00\x5b\x00\x00\x00\x00\x00\x00",
        "socks5-ipv4": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50" + b"tunnel",
        "socks5-ipv6": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x00\x50",
        "socks5-name": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x03\x0adb.example\x05\x99",
        "socks5-password": b"\x05" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50",
        "socks5-password-refused": b"\x05" + b"\x05\x02" + b"\x01\x01",
        "socks5-failure": b"\x01" + b"\x05\x00" + b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
        "http-200": b"\x02" + b"HTTP/1.1 200 Connection established\r\nProxy-Agent: seed\r\n\r\ntunnel",
        "http-407": b"\x06" + b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                    b"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
    }
    for name, r in proxy.items():
        c.put("proxy_reply", name, r)
    text = ("ServerName;HOST;InstanceName;MSSQLSERVER;IsClustered;No;Version;16.0.1000.6;tcp;1433;np;"
            "\\\\HOST\\pipe\\sql\\query;;ServerName;HOST;InstanceName;SQLEXPRESS;IsClustered;No;Version;"
            "15.0.2000.5;tcp;50123;;")
    reply = b"\x05" + struct.pack("<H", len(text)) + text.encode()
    for pick in (0, 1, 2):
        c.put("sql_browser", "two-instances-%d" % pick, bytes([pick]) + reply)
    bad = "ServerName;HOST;InstanceName;MSSQLSERVER;IsClustered;No;Version;1;tcp;port;;"
    c.put("sql_browser", "port-not-a-number", b"\x00\x05" + struct.pack("<H", len(bad)) + bad.encode())


def smp(flags, sid, seq, window, payload=b""):
    return struct.pack("<BBHIII", 0x53, flags, sid, 16 + len(payload), seq, window) + payload


def smp_seeds(c):
    # SMP packets for the two sessions the target opens (SIDs 0 and 1).
    c.put("smp_packets", "acks", smp(0x02, 0, 0, 4) + smp(0x02, 1, 0, 4))
    c.put("smp_packets", "data", smp(0x08, 0, 1, 4, b"\x04\x01\x00\x0d\x00\x00\x01\x00\xfd\x00\x00")
          + smp(0x08, 1, 1, 5, b"abc") + smp(0x02, 0, 1, 8))
    c.put("smp_packets", "fin", smp(0x08, 1, 1, 4, b"x") + smp(0x04, 1, 2, 4) + smp(0x04, 0, 1, 4))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    c = Corpus(out)
    with tempfile.TemporaryDirectory() as t:
        pki_seeds(c, t)
    json_seeds(c)
    web_seeds(c)
    smp_seeds(c)


if __name__ == "__main__":
    main()
