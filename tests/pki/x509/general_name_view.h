// The oracle's rendering of one general name, shared by the view scripts of
// the name and extension tests: Python source that defines hx (the hex of a
// text's UTF-8 bytes) and name_text (a python3-cryptography GeneralName as
// the kind and value text the library gives it: addresses as spaced hex
// pairs, identifiers dotted, a directory name as the hex of its DER, an
// other name as "<type id>=<wrapped value>"). Scripts start with it.
#pragma once

namespace tavrin::nametest {

inline constexpr const char* kGeneralNameViewPy = R"PY(
import sys
from cryptography import x509
KIND = {x509.DNSName: 'DNSName', x509.IPAddress: 'IPAddress', x509.UniformResourceIdentifier: 'URL',
        x509.RFC822Name: 'Rfc822Name', x509.RegisteredID: 'RegisteredID', x509.DirectoryName: 'DirectoryName',
        x509.OtherName: 'OtherName'}
def hx(s): return s.encode('utf-8').hex()
def name_text(g):
    kind = KIND[type(g)]
    if kind == 'IPAddress': text = ' '.join('%02x' % b for b in g.value.packed)
    elif kind == 'RegisteredID': text = g.value.dotted_string
    elif kind == 'DirectoryName': text = g.value.public_bytes().hex()
    elif kind == 'OtherName': text = g.type_id.dotted_string + '=' + g.value.decode('latin-1')
    else: text = g.value
    return kind, text
)PY";

}  // namespace tavrin::nametest
