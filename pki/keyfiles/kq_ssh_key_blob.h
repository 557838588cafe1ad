// The SSH public key blob (RFC 4253 section 6.6, RFC 5656, RFC 8709): the
// public key encoding SSH exchanges for host keys and public-key
// authentication, which several key files embed.
//   "ssh-dss"               mpint P, Q, G, Y
//   "ssh-rsa"               mpint E, N   ("rsa-sha2-256"/"-512" read as RSA,
//                                         never written)
//   "ecdsa-sha2-" + curve   string curve name, string point 04 || X || Y
//   "ssh-ed25519"           string 32-byte public key
// Invariants: Read fills the key only once the whole blob has been read and
// nothing is left over, so a refused blob changes nothing; Write reads only
// the public part and never writes a blob that would read back as another
// key (an X25519 key has no SSH blob).
#pragma once

#include "base/rtl_types.h"

namespace tavrin {

class TKqKey;

class TKqSSHKeyBlob {
 public:
  TKqSSHKeyBlob() = delete;

  // Reads Blob into Key, which the caller has emptied, and marks it Ready.
  // An unknown type name raises EKqError 15, an unknown curve (or one that
  // is not a Weierstrass curve in an "ecdsa" blob) 224, a blob shorter than
  // its fields 35, bytes after the last field 144; a point the engine
  // refuses raises the engine's error.
  static void Read(TKqKey& Key, const TBytes& Blob);
  // The blob of Key's public part. Missing public values raise EKqError 143;
  // a curve25519 key in X25519 mode, or an engine without an SSH form, 157.
  static void Write(const TKqKey& Key, TBytes& Blob);
};

}  // namespace tavrin
