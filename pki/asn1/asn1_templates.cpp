// The template texts of the catalogue, indexed by TKqASN1Description, and
// their cache slots. The texts are kept byte for byte as the structures were
// first written (double blanks, trailing commas, a keyword glued to a name):
// the compiler accepts all of them, and element names are part of the
// library's vocabulary. Four groups differ from the plain first forms so
// that they meet the published modules:
//  - PBKDF2-params (in the PKCS#8 PBES2 key and the PBES2 parameters) carry
//    the optional key length and PRF identifier of RFC 8018, so the PRF of
//    an OpenSSL file is read and can be written;
//  - the CMS recipient-info alternatives kari, kekri, pwri and ori, the
//    originator's public key and the password recipient's key derivation
//    algorithm are IMPLICIT, as RFC 5652's module (IMPLICIT TAGS) has them;
//    Originator [0] and Ukm [1] stay explicit, as they are there.
//  - SubjectDirectoryAttributes is a SEQUENCE OF Attribute, as RFC 5280 has
//    it (a SET there would refuse every conforming extension).
#include "pki/asn1/asn1_templates.h"

#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

// Keeps the template texts and, in a parallel array, one compiled-template slot for each; the
// accessors at the end use the description number directly as the index into either. An entry's
// position is therefore its identity, and a new text belongs at the place its enumerator has. Long
// templates rely on C++ joining adjacent string literals, so the comma after the last piece is
// what ends an entry: without it two templates would merge, every later one would move down by
// one, and the last element would be a null pointer.
constexpr const char* kTexts[KqASN1DescriptionCount] = {
    // 0 asn1_CERTIFICATE_DESC
    "SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, \"NotAfter\" CHOICE {UTCTIME, GENTIME}},"
        "\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        " \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,"
        "\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT}",
    // 1 asn1_EC_SIGN_DESC
    "SEQ {\"R\" INT, \"S\" INT}",
    // 2 asn1_X25519_PUBLIC_KEY_PARAMS_DESC
    "\"Parameters\" ENUM",
    // 3 asn1_EC_DOMAIN_PARAMS_DESC
    "CHOICE {\"Named\" OID,\"Specified\" SEQ {\"Version\" INT,\"FieldID\" SEQ {\"FieldType\" OID,"
        "\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT,\"Basis\" OID,"
        "\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,\"k3\" INT},"
        "\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,\"Order\" INT,"
        "\"Cofactor\" OPTIONAL INT,\"Hash\" OPTIONAL SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}},"
        "\"ImplicitCA\" NULL}",
    // 4 asn1_RSA_PUBLIC_KEY_PKCS1_DESC
    "SEQ {\"PubMod\" INT, \"PubExp\" INT}",
    // 5 asn1_RSA_PRIVATE_KEY_PKCS1_DESC
    "SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT, \"D\" INT, \"P\" INT, \"Q\" INT, \"DP\" INT, \"DQ\" INT,"
        " \"U\" INT}",
    // 6 asn1_DSA_PUBLIC_KEY_PKCS1_DESC
    "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT}",
    // 7 asn1_DSA_PRIVATE_KEY_PKCS1_DESC
    "SEQ {\"Version\" INT, \"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT, \"X\" INT}",
    // 8 asn1_EC_PUBLIC_KEY_DESC
    "SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"SubjectPublicKey\" BIT}",
    // 9 asn1_EC_POINT_DESC
    "OCTSTR",
    // 10 asn1_EC_PRIVATE_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,\"Params\" OPTIONAL [0] CHOICE {\"Named\" OID,"
        "\"Specified\" SEQ {\"Version\" INT,\"FieldID\" SEQ {\"FieldType\" OID,\"Params\" CHOICE {\"PrimeP\" INT,"
        " \"CharacteristicTwo\" SEQ {\"M\" INT,\"Basis\" OID,\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,"
        "\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,\"k3\" INT},\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,"
        "\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,\"Order\" INT,\"Cofactor\" OPTIONAL INT,"
        "\"Hash\" OPTIONAL SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}},\"ImplicitCA\" NULL},"
        "\"PublicKey\" OPTIONAL [1] BIT}",
    // 11 asn1_RSA_PKCS8_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.1.1),"
        " \"Parameters\" NULL},\"PrivateKey\" OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT, \"D\" INT,"
        " \"P\" INT, \"Q\" INT, \"DP\" INT, \"DQ\" INT, \"U\" INT}}}",
    // 12 asn1_DSA_PKCS8_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10040.4.1),"
        " \"Parameters\" SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}},\"PrivateKey\" OCTSTR {\"X\" INT}}",
    // 13 asn1_Ed25519_PKCS8_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.3.101.112), \"Parameters\" ANY},"
        "\"PrivateKey\" OCTSTR {\"PrivateKeyPoint\" OCTSTR}}",
    // 14 asn1_EC_PKCS8_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10045.2.1), \"Parameters\" ANY},"
        "\"PrivateKey\" OCTSTR {SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,"
        "\"Params\" OPTIONAL [0] CHOICE {\"Named\" OID,\"Specified\" SEQ {\"Version\" INT,"
        "\"FieldID\" SEQ {\"FieldType\" OID,\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT,"
        "\"Basis\" OID,\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,"
        "\"k3\" INT},\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,"
        "\"Order\" INT,\"Cofactor\" OPTIONAL INT,\"Hash\" OPTIONAL SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY}},\"ImplicitCA\" NULL},\"PublicKey\" OPTIONAL [1] BIT}}}",
    // 15 asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC
    "SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.5.13),"
        "\"Parameters\" SEQ {\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR,"
        " \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID,"
        " \"PrfParameters\" OPTIONAL ANY}}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}},"
        "\"EncryptedData\" OCTSTR}",
    // 16 asn1_RSAES_OAEP_PARAMS_DESC
    "SEQ {\"HashAlgorithm\" OPTIONAL [0] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY}},\"PSourceAlgorithm\" OPTIONAL [2] ANY}",
    // 17 asn1_RSASSA_PSS_PARAMS_DESC
    "SEQ {\"HashAlgorithm\" OPTIONAL [0] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY}},\"SaltLength\" OPTIONAL [2] INT,\"TrailerField\" OPTIONAL [3] INT}",
    // 18 asn1_ATTR_AND_VALUE_DESC
    "\"AttrType\" OID, \"AttrValue\" ANY",
    // 19 asn1_ATTRIBUTE_DESC
    "SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}",
    // 20 asn1_RDN_FORMAT
    "SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}",
    // 21 asn1_DISTINGUISHED_NAME_FORMAT
    "SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}",
    // 22 asn1_ISSUER_AND_SERIAL_NUMBER_DESC
    "SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "  \"SerialNumber\" INT}",
    // 23 asn1_SUBJECT_KEY_IDENTIFIER_DESC
    "[0] IMPLICIT OCTSTR",
    // 24 asn1_RECIPIENT_KEY_IDENTIFIER_DESC
    "[0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,"
        "\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}",
    // 25 asn1_PUBLIC_KEY_DESC
    "[1] IMPLICIT SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"PublicKey\" BIT}",
    // 26 asn1_SMIME_ATTRIBUTE_DESC
    "\"Attrs\" ARRAY[] {SEQ {\"AttrType\" OID, \"AttrValue\" OPTIONAL ANY}}",
    // 27 asn1_SIGNER_INFO_DESC
    "SEQ {\"Version\" INT,"
        "\"Sid\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},  \"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},"
        "\"DigestAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"SignedAttrs\" OPTIONAL [0] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}},"
        "\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"Signature\" OCTSTR,"
        "\"UnsignedAttrs\" OPTIONAL [1] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}}",
    // 28 asn1_SIGNED_DATA_DESC
    "SEQ {\"ContentType\" OID,\"Content\" [0] SEQ {\"Version\" INT,"
        "\"DigestAlgorithms\" SET[] {SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}},"
        "\"EncapContentInfo\" SEQ {\"eContentType\" OID,\"eContent\" OPTIONAL [0] OCTSTR},"
        "\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"CertificateDesc\" CHOICE {\"Certificate\" SEQ {\"TBSCertific"
        "ate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,\"Signature\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME},"
        " \"NotAfter\" CHOICE {UTCTIME, GENTIME}},\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY}, \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,"
        "\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},"
        "\"ExtendedCertificate\" [0] IMPLICIT SEQ {\"ExtendedCertificateInfo\" SEQ {\"Version\" INT,"
        "\"Certificate\" SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, \"NotAfter\" CHOICE {UTCTIME, GENTIME}},"
        "\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        " \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,"
        "\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},\"Attributes\" SET[] {SEQ {\"Type\" OID,"
        " \"Values\" SET[] {\"Value\" ANY}}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Signature\" BIT},\"v1AttrCert\" [1] IMPLICIT SEQ {ANY},"
        "\"v2AttrCert\" [2] IMPLICIT SEQ {\"Acinfo\" ANY,\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},\"Other\" [3] IMPLICIT SEQ {\"OtherCertFormat\" OID,"
        " \"OtherCert\" ANY}}},"
        "\"Crls\" OPTIONAL [1] IMPLICIT SET[] {CHOICE {\"Crl\" SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"ThisUpdate\" CHOICE {UTCTIME, GENTIME},\"NextUpdate\" OPTIONAL CHOICE {UTCTIME, GENTIME},"
        "\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,\"RevocationDate\" CHOICE {UTCTIME,"
        " GENTIME},\"CrlEntryExtensions\" OPTIONAL ANY}},\"CrlExtensions\" OPTIONAL [0] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},"
        " \"Other\" [1] IMPLICIT SEQ {\"OtherRevInfoFormat\" OID, \"OtherRevInfo\" ANY}}},"
        "\"SignerInfos\" SET[] {SEQ {\"Version\" INT,"
        "\"Sid\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},  \"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},"
        "\"DigestAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"SignedAttrs\" OPTIONAL [0] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}},"
        "\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"Signature\" OCTSTR,"
        "\"UnsignedAttrs\" OPTIONAL [1] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}}}}}",
    // 29 asn1_KEY_TRANS_RECIPIENT_INFO_DESC
    "SEQ {\"Version\" INT,"
        "\"RecipientIdentifier\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ "
        "{\"AttrType\" OID, \"AttrValue\" ANY}}},  \"SerialNumber\" INT},"
        "\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR}",
    // 30 asn1_KEY_AGREE_RECIPIENT_INFO_DESC
    "[1] IMPLICIT SEQ {\"Version\" INT,"
        "\"Originator\" [0] CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"Att"
        "rType\" OID, \"AttrValue\" ANY}}},  \"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR,"
        "\"PublicKey\" [1] IMPLICIT SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"PublicKey\" BIT}},\"Ukm\" OPTIONAL [1] OCTSTR,\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},"
        "\"RecipientEncryptedKeys\" SEQ[] {\"RecipientEncryptedKey\" SEQ {\"Rid\" CHOICE {\"IssuerAndSerialNumber\" SE"
        "Q {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "  \"SerialNumber\" INT},\"KeyId\" [0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR,"
        "\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}},"
        "\"EncryptedKey\" OCTSTR}}}",
    // 31 asn1_KEK_RECIPIENT_INFO_DESC
    "[2] IMPLICIT SEQ {\"Version\" INT,\"KEKIdentifier\" SEQ {\"KeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,"
        "\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}},"
        "\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR}",
    // 32 asn1_PASSWORD_RECIPIENT_INFO_DESC
    "[3] IMPLICIT SEQ {\"Version\" INT,\"KeyDerivationAlgorithm\" OPTIONAL [0] IMPLICIT SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR}",
    // 33 asn1_ENVELOPED_DATA_DESC
    "SEQ {\"ContentType\" OID,\"Content\" [0] SEQ {\"Version\" INT,"
        "\"OriginatorInfo\" OPTIONAL [0] IMPLICIT SEQ {\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"CertificateD"
        "esc\" CHOICE {\"Certificate\" SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, \"NotAfter\" CHOICE {UTCTIME, GENTIME}},"
        "\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        " \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,"
        "\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},"
        "\"ExtendedCertificate\" [0] IMPLICIT SEQ {\"ExtendedCertificateInfo\" SEQ {\"Version\" INT,"
        "\"Certificate\" SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, \"NotAfter\" CHOICE {UTCTIME, GENTIME}},"
        "\"Subject\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        " \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,"
        "\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},\"Attributes\" SET[] {SEQ {\"Type\" OID,"
        " \"Values\" SET[] {\"Value\" ANY}}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Signature\" BIT},\"v1AttrCert\" [1] IMPLICIT SEQ {ANY},"
        "\"v2AttrCert\" [2] IMPLICIT SEQ {\"Acinfo\" ANY,\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},\"Other\" [3] IMPLICIT SEQ {\"OtherCertFormat\" OID,"
        " \"OtherCert\" ANY}}},"
        "\"Crls\" OPTIONAL [1] IMPLICIT SET[] {CHOICE {\"Crl\" SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,"
        "\"Signature\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"ThisUpdate\" CHOICE {UTCTIME, GENTIME},\"NextUpdate\" OPTIONAL CHOICE {UTCTIME, GENTIME},"
        "\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,\"RevocationDate\" CHOICE {UTCTIME,"
        " GENTIME},\"CrlEntryExtensions\" OPTIONAL ANY}},\"CrlExtensions\" OPTIONAL [0] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT},"
        " \"Other\" [1] IMPLICIT SEQ {\"OtherRevInfoFormat\" OID, \"OtherRevInfo\" ANY}}}},"
        "\"RecipientInfos\" SET[] {\"RecipientInfo\" CHOICE {\"ktri\" SEQ {\"Version\" INT,"
        "\"RecipientIdentifier\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ "
        "{\"AttrType\" OID, \"AttrValue\" ANY}}},  \"SerialNumber\" INT},"
        "\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR},\"kari\" [1] IMPLICIT SEQ {\"Version\" INT,"
        "\"Originator\" [0] CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"Att"
        "rType\" OID, \"AttrValue\" ANY}}},  \"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR,"
        "\"PublicKey\" [1] IMPLICIT SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"PublicKey\" BIT}},\"Ukm\" OPTIONAL [1] OCTSTR,\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},"
        "\"RecipientEncryptedKeys\" SEQ[] {\"RecipientEncryptedKey\" SEQ {\"Rid\" CHOICE {\"IssuerAndSerialNumber\" SE"
        "Q {\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "  \"SerialNumber\" INT},\"KeyId\" [0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR,"
        "\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}},"
        "\"EncryptedKey\" OCTSTR}}},\"kekri\" [2] IMPLICIT SEQ {\"Version\" INT,"
        "\"KEKIdentifier\" SEQ {\"KeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,"
        "\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}},"
        "\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR},"
        "\"pwri\" [3] IMPLICIT SEQ {\"Version\" INT,"
        "\"KeyDerivationAlgorithm\" OPTIONAL [0] IMPLICIT SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"KeyEncryptionAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"EncryptedKey\" OCTSTR},"
        "\"ori\" [4] IMPLICIT SEQ {\"OriType\" OID,\"OriValue\" ANY}}},"
        "\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,\"ContentEncryptionAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR},"
        "\"UnprotectedAttributes\" OPTIONAL [1] IMPLICIT SET[] {SEQ {\"Type\" OID,"
        " \"Values\" SET[] {\"Value\" ANY}}}}}",
    // 34 asn1_DISTINGUISHED_NAMES
    "\"Names\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}",
    // 35 asn1_EC_PK_RESTRICTIONS_DESC
    "SEQ {\"EcDomain\" CHOICE {\"Named\" OID,\"Specified\" SEQ {\"Version\" INT,\"FieldID\" SEQ {\"FieldType\" OID,"
        "\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT,\"Basis\" OID,"
        "\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,\"k3\" INT},"
        "\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,\"Order\" INT,"
        "\"Cofactor\" OPTIONAL INT,\"Hash\" OPTIONAL SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}},"
        "\"ImplicitCA\" NULL},\"EccAlgorithms\" SEQ[] {SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}}}",
    // 36 asn1_RSA_PUBLIC_KEY_OPENSSL_DESC
    "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT}}}",
    // 37 asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2
    "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},BIT {SEQ {\"PubMod\" INT, \"PubExp\" INT}}}",
    // 38 asn1_DSA_PUBLIC_KEY_OPENSSL_DESC
    "SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}}BIT {\"Y\" INT}}",
    // 39 asn1_RSA_PRIVATE_KEY_OPENSSL_DESC
    "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT,"
        " \"D\" INT, \"P\" INT, \"Q\" INT, \"DP\" INT, \"DQ\" INT, \"U\" INT}}}",
    // 40 asn1_DSA_PRIVATE_KEY_OPENSSL_DESC
    "SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}},OCTSTR {\"X\" INT}}",
    // 41 asn1_DSA_CERT_PUBLIC_KEY_DESC
    "\"Y\" INT",
    // 42 asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC
    "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}",
    // 43 asn1_PKCS8_KEY_DESC
    "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"PrivateKey\" OCTSTR }",
    // 44 asn1_DSA_PRIVATE_KEY_PKCS8_DESC
    "\"X\" INT",
    // 45 asn1_PRIVATE_KEY_PKCS8ENC_DESC
    "SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"EncryptedData\" OCTSTR}",
    // 46 asn1_PBES2_PARAMS_DESC
    "SEQ {\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT,"
        " \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID, \"PrfParameters\" OPTIONAL ANY}}},"
        "\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}",
    // 47 asn1_PBES1_PARAMS_DESC
    "SEQ {\"Salt\" OCTSTR,\"Iters\" INT}",
    // 48 asn1_PKCS12_PBE_PARAMS_DESC
    "SEQ {\"Salt\" OCTSTR,\"Iters\" INT}",
    // 49 asn1_BASIC_CONSTRAINTS_EXTENSION_DESC
    "\"Info\" SEQ {\"SubjectType\" OPTIONAL BIT, \"Len\" OPTIONAL INT}",
    // 50 asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC
    "\"Info\" SEQ {\"CA\" OPTIONAL BOOL, \"Len\" OPTIONAL INT}",
    // 51 asn1_KEY_USAGE_EXTENSION_DESC
    "\"Data\" BIT",
    // 52 asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC
    "\"Usage\" SEQ[] {\"ID\" OID}",
    // 53 asn1_SUBJECT_KEY_ID_EXTENSION_DESC
    "\"Data\" OCTSTR",
    // 54 asn1_CERTIFICATE_POLICIES_EXTENSION_DESC
    "\"Policies\" SEQ[] {SEQ {\"Identifier\" OID,\"Qualifiers\" OPTIONAL SEQ[] {SEQ {\"QualifierId\" OID,"
        " \"Qualifier\" CHOICE {\"CPSuri\" IA5STR,"
        "\"UserNotice\" SEQ {\"NoticeRef\" OPTIONAL SEQ {\"Organization\" CHOICE {IA5STR, VISIBLESTR, BMPSTR,"
        " UTF8STR},\"NoticeNumbers\" SEQ[] {INT}}, \"ExplicitText\" OPTIONAL CHOICE {IA5STR, VISIBLESTR, BMPSTR,"
        " UTF8STR}}}}}}}",
    // 55 asn1_POLICY_MAPPINGS_EXTENSION_DESC
    "\"PolicyMappings\" SEQ[] {SEQ {\"IssuerDomainPolicy\" OID,\"SubjectDomainPolicy\" OID}}",
    // 56 asn1_ALTERNATIVE_NAME_EXTENSION_DESC
    "\"GeneralNames\" SEQ[] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},"
        "\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}}",
    // 57 asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC
    "\"Attributes\" SEQ[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
    // 58 asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC
    "\"CRLDistributionPoints\" SEQ[] {SEQ {\"DistributionPoint\" OPTIONAL [0] CHOICE {\"FullName\" [0] IMPLICIT "
        "SEQ[] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},"
        "\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}},"
        "\"NameRelativeToCRLIssuer\" [1] IMPLICIT SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"Reasons\" OPTIONAL [1] IMPLICIT BIT,"
        "\"CRLIssuer\" OPTIONAL [2] IMPLICIT SEQ[] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID,"
        " \"Value\" [0] ANY},\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,"
        "\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}}}}",
    // 59 asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC
    "\"AuthorityInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,"
        "\"AccessLocation\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},"
        "\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}}}",
    // 60 asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC
    "\"SubjectInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,"
        "\"AccessLocation\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},"
        "\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}}}",
    // 61 asn1_CRL_NUMBER_EXTENSION_DESC
    "\"CRLNumber\" INT",
    // 62 asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC
    "\"IssuingDistributionPoint\" SEQ {\"DistributionPoint\" OPTIONAL [0] CHOICE {\"FullName\" [0] IMPLICIT SEQ["
        "] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},"
        "\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}},"
        "\"NameRelativeToCRLIssuer\" [1] IMPLICIT SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"OnlyContainsUserCerts\" OPTIONAL [1] IMPLICIT BOOL,\"OnlyContainsCACerts\" OPTIONAL [2] IMPLICIT BOOL,"
        "\"OnlySomeReasons\" OPTIONAL [3] IMPLICIT BIT,\"IndirectCRL\" OPTIONAL [4] IMPLICIT BOOL,"
        "\"OnlyContainsAttributeCerts\" OPTIONAL [5] IMPLICIT BOOL,}}",
    // 63 asn1_CRL_REASON_EXTENSION_DESC
    "\"CRLReason\" ENUM",
    // 64 asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC
    "\"InvalidityDate\" CHOICE {UTCTIME, GENTIME}",
    // 65 asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC
    "\"CertificateIssuer\" SEQ[] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID,"
        " \"Value\" [0] ANY},\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,"
        "\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}}",
    // 66 asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC
    "OCTSTR",
    // 67 asn1_CERTIFICATE_LIST_DESC
    "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},\"ThisUpdate\" CHOICE {UTCTIME, GENTIME},\"NextUpdate\" OPTIONAL CHOICE {UTCTIME,"
        " GENTIME},\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,"
        "\"RevocationDate\" CHOICE {UTCTIME, GENTIME},\"CrlEntryExtensions\" OPTIONAL ANY}},"
        "\"CrlExtensions\" OPTIONAL [0] SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL,"
        " \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"SignatureValue\" BIT}",
    // 68 asn1_PARTIAL_CERTIFICATE_LIST_DESC
    "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID,"
        " \"AttrValue\" ANY}}},\"ThisUpdate\" CHOICE {UTCTIME, GENTIME},\"NextUpdate\" OPTIONAL CHOICE {UTCTIME,"
        " GENTIME},\"RevokedCertificates\" OPTIONAL ANY,\"CrlExtensions\" OPTIONAL [0] SEQ[] {SEQ {\"ExtnID\" OID,"
        " \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}},\"SignatureAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"SignatureValue\" BIT}",
    // 69 asn1_EXTENSIONS_DESC
    "SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}",
    // 70 asn1_AUTHORITY_KEY_ID_EXTENSION_DESC
    "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,"
        "\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"Name\" CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID,"
        " \"Value\" [0] ANY},\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,"
        "\"X400Address\" [3] IMPLICIT SEQ {ANY},"
        "\"DirectoryName\" [4] SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}},"
        "\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},"
        "\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}},"
        "\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
    // 71 asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2
    "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,"
        "\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"DirectoryName\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OI"
        "D, \"AttrValue\" ANY}}}},\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
    // 72 asn1_ATTRIBUTES_DESC
    "SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
    // 73 asn1_SIGNED_ATTRS_DESC
    "[0] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
    // 74 asn1_UNSIGNED_ATTRS_DESC
    "[1] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
    // 75 asn1_PFX_DESC
    "SEQ {\"Version\" INT,\"AuthSafe\" SEQ {\"ContentType\" OID,\"Content\" [0] ANY},"
        "\"MacData\" OPTIONAL SEQ {\"Mac\" SEQ {\"DigestAlgorithm\" SEQ {\"Algorithm\" OID,"
        " \"Parameters\" OPTIONAL ANY},\"Digest\" OCTSTR},\"MacSalt\" OCTSTR,\"Iters\" OPTIONAL INT}}",
    // 76 asn1_AUTH_SAFE_DESC_EX
    "CHOICE {OCTSTR {\"AuthSafes\" SEQ[] {\"AuthSafei\"SEQ {\"ContentType\" OID,\"Content\" [0] ANY}}},"
        " \"AuthSafes\" SEQ[] {\"AuthSafei\"SEQ {\"ContentType\" OID,\"Content\" [0] ANY}}}",
    // 77 asn1_ENCRYPTED_DATA_DESC
    "SEQ {\"Version\" INT,\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,"
        "\"ContentEncryptionAlgorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},"
        "\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR}}",
    // 78 asn1_SAFE_CONTENTS_DESC_EX
    "CHOICE {OCTSTR {\"SafeBags\" SEQ[] { SEQ {\"BagID\" OID,\"BagValue\" [0] ANY,"
        "\"BagAttributes\" OPTIONAL SET[] { SEQ {\"AttrId\" OID,\"AttrValues\" SET[] {\"AttrValue\" ANY}}}}}},"
        " \"SafeBags\" SEQ[] { SEQ {\"BagID\" OID,\"BagValue\" [0] ANY,"
        "\"BagAttributes\" OPTIONAL SET[] { SEQ {\"AttrId\" OID,\"AttrValues\" SET[] {\"AttrValue\" ANY}}}}}}",
    // 79 asn1_SAFE_BAG_VALUE_DESC
    "SEQ {\"TypeID\" OID,\"Value\" [0] CHOICE{OCTSTR, IA5STR, ANY}}",
};

// Slot i is built from text i, and both arrays must be extended together. The texts are constexpr
// and so exist before any slot is constructed, whatever the order of dynamic initialization. The
// array is not const because the slots change after start-up, through the reference
// CompiledTemplate hands out and through Release. Entries with equal texts, such as 47 and 48,
// still have separate slots.
TKqASN1TemplateSlot gSlots[KqASN1DescriptionCount] = {
    TKqASN1TemplateSlot(kTexts[0]),
    TKqASN1TemplateSlot(kTexts[1]),
    TKqASN1TemplateSlot(kTexts[2]),
    TKqASN1TemplateSlot(kTexts[3]),
    TKqASN1TemplateSlot(kTexts[4]),
    TKqASN1TemplateSlot(kTexts[5]),
    TKqASN1TemplateSlot(kTexts[6]),
    TKqASN1TemplateSlot(kTexts[7]),
    TKqASN1TemplateSlot(kTexts[8]),
    TKqASN1TemplateSlot(kTexts[9]),
    TKqASN1TemplateSlot(kTexts[10]),
    TKqASN1TemplateSlot(kTexts[11]),
    TKqASN1TemplateSlot(kTexts[12]),
    TKqASN1TemplateSlot(kTexts[13]),
    TKqASN1TemplateSlot(kTexts[14]),
    TKqASN1TemplateSlot(kTexts[15]),
    TKqASN1TemplateSlot(kTexts[16]),
    TKqASN1TemplateSlot(kTexts[17]),
    TKqASN1TemplateSlot(kTexts[18]),
    TKqASN1TemplateSlot(kTexts[19]),
    TKqASN1TemplateSlot(kTexts[20]),
    TKqASN1TemplateSlot(kTexts[21]),
    TKqASN1TemplateSlot(kTexts[22]),
    TKqASN1TemplateSlot(kTexts[23]),
    TKqASN1TemplateSlot(kTexts[24]),
    TKqASN1TemplateSlot(kTexts[25]),
    TKqASN1TemplateSlot(kTexts[26]),
    TKqASN1TemplateSlot(kTexts[27]),
    TKqASN1TemplateSlot(kTexts[28]),
    TKqASN1TemplateSlot(kTexts[29]),
    TKqASN1TemplateSlot(kTexts[30]),
    TKqASN1TemplateSlot(kTexts[31]),
    TKqASN1TemplateSlot(kTexts[32]),
    TKqASN1TemplateSlot(kTexts[33]),
    TKqASN1TemplateSlot(kTexts[34]),
    TKqASN1TemplateSlot(kTexts[35]),
    TKqASN1TemplateSlot(kTexts[36]),
    TKqASN1TemplateSlot(kTexts[37]),
    TKqASN1TemplateSlot(kTexts[38]),
    TKqASN1TemplateSlot(kTexts[39]),
    TKqASN1TemplateSlot(kTexts[40]),
    TKqASN1TemplateSlot(kTexts[41]),
    TKqASN1TemplateSlot(kTexts[42]),
    TKqASN1TemplateSlot(kTexts[43]),
    TKqASN1TemplateSlot(kTexts[44]),
    TKqASN1TemplateSlot(kTexts[45]),
    TKqASN1TemplateSlot(kTexts[46]),
    TKqASN1TemplateSlot(kTexts[47]),
    TKqASN1TemplateSlot(kTexts[48]),
    TKqASN1TemplateSlot(kTexts[49]),
    TKqASN1TemplateSlot(kTexts[50]),
    TKqASN1TemplateSlot(kTexts[51]),
    TKqASN1TemplateSlot(kTexts[52]),
    TKqASN1TemplateSlot(kTexts[53]),
    TKqASN1TemplateSlot(kTexts[54]),
    TKqASN1TemplateSlot(kTexts[55]),
    TKqASN1TemplateSlot(kTexts[56]),
    TKqASN1TemplateSlot(kTexts[57]),
    TKqASN1TemplateSlot(kTexts[58]),
    TKqASN1TemplateSlot(kTexts[59]),
    TKqASN1TemplateSlot(kTexts[60]),
    TKqASN1TemplateSlot(kTexts[61]),
    TKqASN1TemplateSlot(kTexts[62]),
    TKqASN1TemplateSlot(kTexts[63]),
    TKqASN1TemplateSlot(kTexts[64]),
    TKqASN1TemplateSlot(kTexts[65]),
    TKqASN1TemplateSlot(kTexts[66]),
    TKqASN1TemplateSlot(kTexts[67]),
    TKqASN1TemplateSlot(kTexts[68]),
    TKqASN1TemplateSlot(kTexts[69]),
    TKqASN1TemplateSlot(kTexts[70]),
    TKqASN1TemplateSlot(kTexts[71]),
    TKqASN1TemplateSlot(kTexts[72]),
    TKqASN1TemplateSlot(kTexts[73]),
    TKqASN1TemplateSlot(kTexts[74]),
    TKqASN1TemplateSlot(kTexts[75]),
    TKqASN1TemplateSlot(kTexts[76]),
    TKqASN1TemplateSlot(kTexts[77]),
    TKqASN1TemplateSlot(kTexts[78]),
    TKqASN1TemplateSlot(kTexts[79])
};

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and nobody has to free
// it. Description is used as an index without a range check and must be a real enumerator below
// KqASN1DescriptionCount.
std::string_view ASN1TemplateText(TKqASN1Description Description) { return kTexts[Description]; }

// Returns the shared slot itself and not a copy, so every caller that passes the same Description
// works on the same object. The same precondition holds as for ASN1TemplateText: the value indexes
// the array unchecked.
TKqASN1TemplateSlot& CompiledTemplate(TKqASN1Description Description) { return gSlots[Description]; }

// Calls Release on every slot but leaves the slot objects in place, so a reference obtained
// earlier from CompiledTemplate still refers to an existing slot. Being noexcept, it would end the
// program if a Release threw.
void ReleaseCompiledTemplates() noexcept {
  // Iterates by reference, so that the shared slots themselves are released and not copies of
  // them.
  for (TKqASN1TemplateSlot& slot : gSlots) slot.Release();
}

}  // namespace tavrin
