#!/bin/sh
# Builds, in directory $1, the certificates and revocation lists of the chain
# verification tests, with openssl req, x509 and ca (and python3-cryptography
# for the delta lists, chain_delta_oracle.py). $2 and $3 are the start and
# end (YYYYmmddHHMMSSZ) of now.pem, a leaf valid around the current time.
#   root.pem (RSA) over inter.pem (EC) over leaf.pem, all with distribution
#   points; otherroot.pem; rootpl0.pem (root's key and name, pathlen:0);
#   inter variants with the same key and name: inter_noca (CA:FALSE),
#   inter_nobc (no basicConstraints), inter_noku (no keyCertSign),
#   inter_nc (critical nameConstraints that exclude the leaf);
#   leafr.pem (issued by the root itself), expired.pem, badsig.pem,
#   revoked.pem (keyCompromise in inter.crl), root.crl, inter.crl,
#   stale.crl (openssl ca -crlhours 1);
#   strength: ecsha1.pem (EC key, RSA/SHA-1 by the root), rsaecsha1.pem (RSA
#   key, ECDSA-SHA1 by inter), md5.pem (RSA/MD5 by the root), edroot.pem and
#   edleaf.pem (Ed25519);
#   time.pem: valid 2026-03-01 10:00:00 to 2026-03-02 10:00:00 UTC;
#   policy leaves and issuers: pol.pem (critical policy 1.2.3.4) under
#   inter_any (anyPolicy), inter_pol5 (1.2.3.5) and inter_nopol;
#   hold.pem and kc.pem with base.crl / delta.crl (see the python script).
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
# section NAME LINE...: an extension section; every certificate names its
# key, and every one but the roots its issuer's key.
section() {
  echo "[$1]"; shift
  for line in "$@"; do echo "$line"; done
  echo "subjectKeyIdentifier = hash"
}
CA="basicConstraints = critical,CA:TRUE"
CAKU="keyUsage = critical,keyCertSign,cRLSign"
AKI="authorityKeyIdentifier = keyid:always"
LEAF="basicConstraints = critical,CA:FALSE"
{
  section root "$CA" "$CAKU"
  section rootpl0 "$CA,pathlen:0" "$CAKU"
  section inter "$CA" "$CAKU" "$AKI" "crlDistributionPoints = URI:http://crl.test/root.crl"
  section inter_noca "basicConstraints = critical,CA:FALSE" "$CAKU" "$AKI"
  section inter_nobc "$CAKU" "$AKI"
  section inter_noku "$CA" "keyUsage = critical,digitalSignature,cRLSign" "$AKI"
  section inter_nc "$CA" "$CAKU" "nameConstraints = critical,permitted;DNS:allowed.test" "$AKI"
  section inter_any "$CA" "$CAKU" "certificatePolicies = 2.5.29.32.0" "$AKI"
  section inter_pol5 "$CA" "$CAKU" "certificatePolicies = 1.2.3.5" "$AKI"
  section leaf "$LEAF" "keyUsage = critical,digitalSignature" "subjectAltName = DNS:leaf.test" "$AKI" \
    "crlDistributionPoints = URI:http://crl.test/inter.crl"
  section leafr "$LEAF" "keyUsage = critical,digitalSignature" "subjectAltName = DNS:leaf.test" "$AKI"
  section pol "$LEAF" "certificatePolicies = critical,1.2.3.4" "$AKI"
  echo "[crl_ext]"
  echo "$AKI"
} > ext.cnf
for ca in root inter; do
  : > $ca.idx
  echo 1000 > $ca.srl
  echo 01 > $ca.crlnum
  cat > $ca.cnf <<CNF
[ca]
default_ca = CA
[CA]
database = $ca.idx
serial = $ca.srl
crlnumber = $ca.crlnum
new_certs_dir = .
certificate = $ca.pem
private_key = $ca.key
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
  cat ext.cnf >> $ca.cnf
done
key() { openssl genpkey "$@" 2>/dev/null; }
key -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key
key -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out otherroot.key
key -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsaleaf.key
for k in inter leaf ecleaf; do key -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $k.key; done
for k in edroot edleaf; do key -algorithm ED25519 -out $k.key; done
csr() { openssl req -new -key $1.key -subj "/O=Tavrin Test/CN=$2" -out $3.csr; }
# sign NAME CSR ISSUER-CERT ISSUER-KEY SECTION SERIAL [more x509 options]
sign() {
  n=$1 c=$2 ic=$3 ik=$4 sec=$5 ser=$6; shift 6
  openssl x509 -req -in $c.csr -CA $ic -CAkey $ik -days 3650 -set_serial $ser -extfile ext.cnf -extensions $sec \
    -out $n.pem "$@" 2>/dev/null
}
selfsign() {
  openssl x509 -req -in $1.csr -signkey $2 -days 3650 -set_serial $3 -extfile ext.cnf -extensions $4 -out $1.pem 2>/dev/null
}
csr root "Test Root" root;           selfsign root root.key 1 root
csr otherroot "Test Root" otherroot; selfsign otherroot otherroot.key 2 root
cp root.csr rootpl0.csr;             selfsign rootpl0 root.key 3 rootpl0
csr inter "Test Inter" inter
sign inter inter root.pem root.key inter 0x10
serial=0x20
for v in noca nobc noku nc any pol5; do
  serial=$((serial + 1))
  sign inter_$v inter root.pem root.key inter_$v $serial
done
cp inter.pem inter_nopol.pem
csr leaf "Leaf" leaf
sign leaf leaf inter.pem inter.key leaf 0x100
sign revoked leaf inter.pem inter.key leaf 0x101
sign hold leaf inter.pem inter.key leaf 0x102
sign kc leaf inter.pem inter.key leaf 0x103
sign leafr leaf root.pem root.key leafr 0x104
sign pol leaf inter.pem inter.key pol 0x105
# A signature with its last byte changed still parses.
openssl x509 -in leaf.pem -outform DER -out leaf.der
/usr/bin/python3 -c "import sys; d=bytearray(open('leaf.der','rb').read()); d[-1]^=1; open('badsig.der','wb').write(d)"
openssl x509 -inform DER -in badsig.der -out badsig.pem
# Certificates with set validity come from openssl ca.
ca_sign() {  # NAME CSR CA START END
  openssl ca -batch -config $3.cnf -extensions leaf -in $2.csr -out $1.pem -startdate $4 -enddate $5 -notext 2>/dev/null
}
ca_sign expired leaf inter 20200101000000Z 20200201000000Z
ca_sign time leaf inter 20260301100000Z 20260302100000Z
ca_sign now leaf inter "$2" "$3"
# Strength.
csr ecleaf "EC Leaf" ecleaf
csr rsaleaf "RSA Leaf" rsaleaf
sign ecsha1 ecleaf root.pem root.key leafr 0x200 -sha1
sign rsaecsha1 rsaleaf inter.pem inter.key leafr 0x201 -sha1
sign md5 rsaleaf root.pem root.key leafr 0x202 -md5
csr edroot "Ed Root" edroot; selfsign edroot edroot.key 0x203 root
csr edleaf "Ed Leaf" edleaf
sign edleaf edleaf edroot.pem edroot.key leafr 0x204
# Revocation lists.
openssl ca -config inter.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config inter.cnf -gencrl -crlexts crl_ext -out inter.crl 2>/dev/null
openssl ca -config inter.cnf -gencrl -crlexts crl_ext -crlhours 1 -out stale.crl 2>/dev/null
openssl ca -config root.cnf -gencrl -crlexts crl_ext -out root.crl 2>/dev/null
/usr/bin/python3 "$here/chain_delta_oracle.py" .
