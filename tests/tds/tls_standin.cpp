// The OpenSSL stand-in engine (see tls_standin.h). Records move through
// memory BIOs: whatever OpenSSL writes is handed to OnSendDataToTarget as
// one call per flight, and reads are fed from OnReceiveDataFromSource.
// Verification runs after the handshake on the peer's chain, so every
// failure closes the controller through OnClose.
#include "tls_standin.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/rtl_exception.h"
#include "crypto/cipher_suites.h"
#include "tds/tds_security_options.h"

namespace tavrin::tdstest {
namespace {

// Drives an OpenSSL client session without a socket. Connect turns the options into a context and
// a cipher list, then alternates between sending pending output and feeding received bytes until
// the handshake ends, and finally checks the certificate. ReadData and WriteData reuse the same
// two steps, Feed and Flush, for application data. Each controller has its own lock for the
// session, while this process-wide one guards only the path of the extra trusted root, which is
// read during verification.
std::mutex GCALock;
std::string GTrustedCA;

// Returns a copy made under the lock, so a later change of the path cannot disturb a verification
// in progress.
std::string TrustedCA() {
  std::lock_guard<std::mutex> g(GCALock);
  return GTrustedCA;
}

int VersionOf(TKqSSLProtocol Protocol) {
  switch (Protocol) {
    case spTls1: return TLS1_VERSION;
    case spTls11: return TLS1_1_VERSION;
    case spTls12: return TLS1_2_VERSION;
    case spTls13: return TLS1_3_VERSION;
    default: return 0;
  }
}

// Tries PEM first, then DER. The caller owns the result and must free it; null means that the file
// could not be opened or held neither form.
X509* LoadCertificate(const std::string& File) {
  FILE* f = std::fopen(File.c_str(), "rb");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (!c) {
    // The PEM attempt has consumed the file and left errors queued; both must be reset before the
    // DER attempt.
    std::rewind(f);
    ERR_clear_error();
    c = d2i_X509_fp(f, nullptr);
  }
  std::fclose(f);
  return c;
}

// The first call only measures. The second advances the pointer it is given, hence the separate p.
std::vector<uint8_t> DER(X509* C) {
  const int n = i2d_X509(C, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(C, &p);
  return out;
}

class StandInController final : public TTLSClientController {
 public:
  explicit StandInController(const TKqSecurityOptions& AOptions) : Options(AOptions) {}
  // Connect can throw at several points, so either pointer may still be null here.
  ~StandInController() override {
    if (Ssl) SSL_free(Ssl);  // frees both BIOs; no close_notify goes out
    if (Ctx) SSL_CTX_free(Ctx);
  }

  void Connect() override {
    Ctx = SSL_CTX_new(TLS_client_method());
    if (!Ctx) Fail("SSL_CTX_new");
    int lo = 0, hi = 0;
    // The list ascends, so the first match sets the lower bound and the last one the upper:
    // spTls11 with spTls12 gives TLS1_1_VERSION and TLS1_2_VERSION.
    for (TKqSSLProtocol p : {spTls1, spTls11, spTls12, spTls13})
      if (Options.Protocols.Contains(p)) {
        if (!lo) lo = VersionOf(p);
        hi = VersionOf(p);
      }
    if (!lo) Fail("no protocol version offered");
    SSL_CTX_set_min_proto_version(Ctx, lo);
    SSL_CTX_set_max_proto_version(Ctx, hi);
    SSL_CTX_set_options(Ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    if (Options.DisableInsertEmptyFragment) SSL_CTX_set_options(Ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // Keeps OpenSSL from ending the handshake over the chain; Verify decides afterwards, where the
    // options can be applied.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
    Ssl = SSL_new(Ctx);
    if (!Ssl) Fail("SSL_new");
    std::string names;
    TBytes code(2);
    for (TKqSSLCipherAlgorithm a : Options.GetCipherAlgorithms()) {
      TCipherSuites::WriteCipherCode(a, code, 0);
      // Suites that this OpenSSL build does not know are skipped, and the others keep their order
      // of preference. If none is left, Connect fails below.
      if (const SSL_CIPHER* c = SSL_CIPHER_find(Ssl, code.data())) {
        if (!names.empty()) names += ':';
        names += SSL_CIPHER_get_name(c);
      }
    }
    if (names.empty() || SSL_set_cipher_list(Ssl, names.c_str()) != 1) Fail("cipher list");
    // Server name indication carries host names only, so an IP literal is not sent.
    if (!Options.IdentityDNSName.empty() && !IsIP(Options.IdentityDNSName))
      SSL_set_tlsext_host_name(Ssl, Options.IdentityDNSName.c_str());
    RBio = BIO_new(BIO_s_mem());
    WBio = BIO_new(BIO_s_mem());
    // The session takes over both BIOs here, so they must not be freed separately.
    SSL_set_bio(Ssl, RBio, WBio);
    SSL_set_connect_state(Ssl);
    for (;;) {
      const int r = SSL_do_handshake(Ssl);
      // Must come before the result is examined: the last client flight accompanies success, and
      // an alert may accompany failure.
      Flush();
      if (r == 1) break;
      const int e = SSL_get_error(Ssl, r);
      // An empty memory BIO reports that more input is wanted; any other error ends the attempt.
      if (e != SSL_ERROR_WANT_READ) Fail("handshake");
      if (!Feed()) Fail("connection closed during the handshake");
    }
    Verify();
  }

  // Blocks until at least one byte is decrypted and may return fewer than Count. It loops because
  // one feed may bring only part of a record.
  int32_t ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    for (;;) {
      int r, e;
      {
        // Covers the decryption but not the wait in Feed, so a writer can send while the reader
        // waits for the server.
        std::lock_guard<std::mutex> g(Lock);
        r = SSL_read(Ssl, Buffer + Offset, Count);
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(Ssl, r);
      }
      if (r > 0) return r;
      if (e != SSL_ERROR_WANT_READ) Fail("read");
      // Thrown directly instead of through Fail, so OnClose is not called when the source runs
      // dry.
      if (!Feed()) throw Exception("TLS connection closed by the peer");
    }
  }

  void WriteData(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    // Held through Flush as well, so the records of two writers leave in the order they were
    // encrypted.
    std::lock_guard<std::mutex> g(Lock);
    int32_t done = 0;
    while (done < Count) {
      const int r = SSL_write(Ssl, Buffer + Offset + done, Count - done);
      if (r <= 0) Fail("write");
      done += r;
    }
    Flush();
  }

 private:
  static bool IsIP(const std::string& S) {
    unsigned char b[16];
    return inet_pton(AF_INET, S.c_str(), b) == 1 || inet_pton(AF_INET6, S.c_str(), b) == 1;
  }

  // Empties the thread's OpenSSL error queue first, since stale entries would mislead a later
  // SSL_get_error. OnClose runs before the exception leaves.
  [[noreturn]] void Fail(const char* What) {
    ERR_clear_error();
    if (OnClose) OnClose();
    throw Exception(std::string("TLS failure: ") + What);
  }

  void Flush() {
    const size_t n = BIO_ctrl_pending(WBio);
    if (n == 0) return;
    std::vector<uint8_t> out(n);
    const int got = BIO_read(WBio, out.data(), static_cast<int>(n));
    if (got <= 0) return;
    try {
      OnSendDataToTarget(out.data(), 0, got);
    } catch (...) {
      // Whatever the send callback threw is replaced by the common TLS failure.
      Fail("send");
    }
  }

  // Returns false when the source gives zero or a negative count. The chunk need not match record
  // boundaries, because the BIO keeps what is left over.
  bool Feed() {
    uint8_t buf[16384];
    const int32_t n = OnReceiveDataFromSource(buf, 0, sizeof buf);
    if (n <= 0) return false;
    std::lock_guard<std::mutex> g(Lock);
    BIO_write(RBio, buf, n);
    return true;
  }

  void Verify() {
    X509* leaf = SSL_get1_peer_certificate(Ssl);
    if (!leaf) Fail("no server certificate");
    // Releases the leaf on every way out, including the exceptions from Fail.
    struct Free {
      X509* C;
      ~Free() { X509_free(C); }
    } freeLeaf{leaf};
    bool pinned = false;
    if (!Options.PinnedServerCertificateFile.empty()) {
      X509* pin = LoadCertificate(Options.PinnedServerCertificateFile);
      if (!pin) Fail("pinned certificate cannot be read");
      const bool same = DER(pin) == DER(leaf);
      X509_free(pin);
      if (!same) Fail("server certificate differs from the pinned one");
      // A matching pin stands in for the chain check only; the host name is still compared.
      pinned = true;
    }
    bool need = true;
    // The handler can clear need to skip the chain and name checks, but a wrong pin has already
    // failed by then.
    if (Options.OnNeedVerifyCertificate) Options.OnNeedVerifyCertificate(need);
    if (!need) return;
    if (!pinned) {
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(Ssl);
      // A self-signed certificate sent along with others does not count as lone and goes through
      // the chain check.
      const bool selfSigned = sk_X509_num(chain) <= 1 && X509_check_issued(leaf, leaf) == X509_V_OK;
      if (selfSigned) {
        if (!Options.TrustSelfSignedCertificate) Fail("self-signed certificate");
      } else {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_set_default_paths(store);
        const std::string ca = TrustedCA();
        if (!ca.empty()) X509_STORE_load_file(store, ca.c_str());
        X509_STORE_CTX* vc = X509_STORE_CTX_new();
        X509_STORE_CTX_init(vc, store, leaf, chain);
        const int ok = X509_verify_cert(vc);
        X509_STORE_CTX_free(vc);
        X509_STORE_free(store);
        if (ok != 1) Fail("certificate chain");
      }
    }
    const std::string& name = Options.IdentityDNSName;
    if (!name.empty()) {
      // Addresses and DNS names are separate kinds of certificate entry and need different checks.
      const int ok = IsIP(name) ? X509_check_ip_asc(leaf, name.c_str(), 0)
                                : X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr);
      if (ok != 1) Fail("host name mismatch");
    }
  }

  // Held by reference, so the options must outlive the controller.
  const TKqSecurityOptions& Options;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  BIO* RBio = nullptr;  // owned by Ssl
  BIO* WBio = nullptr;  // owned by Ssl
  std::mutex Lock;  // SSL object and BIOs: one reader and one writer
};

std::unique_ptr<TTLSClientController> Create(const TKqSecurityOptions& Options) {
  return std::make_unique<StandInController>(Options);
}

}  // namespace

void InstallStandInTLSEngine() {
  TTLSEngine e;
  e.CreateController = &Create;
  e.SupportedProtocols = {spTls1, spTls11, spTls12};
  SetTLSEngine(e);
}

void UninstallTLSEngine() { SetTLSEngine(TTLSEngine{}); }

void SetStandInTrustedCA(const std::string& PemFile) {
  std::lock_guard<std::mutex> g(GCALock);
  GTrustedCA = PemFile;
}

}  // namespace tavrin::tdstest
