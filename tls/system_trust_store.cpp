// The system trust store: the folder's hash-named certificate files, else
// its bundle, read into memory.
#include "tls/system_trust_store.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/rtl_exception.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

// The bundles a folder may hold, in the order they are tried.
constexpr const char* kBundleNames[] = {"ca-bundle.trust.crt", "ca-certificates.crt"};

std::mutex& StoreGuard() {
  static std::mutex guard;
  return guard;
}

std::shared_ptr<TKqMemoryStorage>& CurrentStore() {
  static std::shared_ptr<TKqMemoryStorage> store;
  return store;
}

std::string& CurrentFolder() {
  static std::string folder = kSystemCertificateFolder;
  return folder;
}

// The name c_rehash and update-ca-certificates give: eight hexadecimal
// digits of the subject hash, a dot and the collision counter.
bool IsHashName(const std::string& Name) {
  const size_t dot = Name.find('.');
  if (dot != 8 || dot + 1 >= Name.size()) return false;
  for (size_t i = 0; i < dot; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(Name[i]))) return false;
  for (size_t i = dot + 1; i < Name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(Name[i]))) return false;
  return true;
}

std::vector<std::filesystem::path> HashNamedFiles(const std::filesystem::path& Folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A folder that cannot be read (or stops being readable) gives what was
  // listed so far.
  for (std::filesystem::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kindError;
    // Symbolic links are what the folder mostly holds: their targets count.
    if (IsHashName(it->path().filename().string()) && it->is_regular_file(kindError)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Imports one file; false when it held nothing readable. What it held
// before a broken certificate stays in the store.
bool ImportFile(TKqMemoryStorage& Store, const std::filesystem::path& File) {
  const int before = Store.GetCertificates()->GetCount();
  try {
    Store.ImportCertificatesFromFile(File.string(), File.filename().string() + "_");
  } catch (const Exception&) {
    // A file that is not a certificate (or is cut short) is not a root;
    // the others are still wanted, so the load goes on without it.
  }
  return Store.GetCertificates()->GetCount() > before;
}

std::shared_ptr<TKqMemoryStorage> ReadFolder(const std::filesystem::path& Folder) {
  auto store = std::make_shared<TKqMemoryStorage>();
  for (const auto& file : HashNamedFiles(Folder)) ImportFile(*store, file);
  if (store->GetCertificates()->GetCount() > 0) return store;
  for (const char* bundle : kBundleNames) {
    std::error_code error;
    const std::filesystem::path file = Folder / bundle;
    if (std::filesystem::is_regular_file(file, error) && ImportFile(*store, file)) break;
  }
  return store;
}

}  // namespace

void SetSystemTrustStoreFolder(const std::string& Folder) {
  std::lock_guard<std::mutex> lock(StoreGuard());
  CurrentFolder() = Folder;
}

std::string GetSystemTrustStoreFolder() {
  std::lock_guard<std::mutex> lock(StoreGuard());
  return CurrentFolder();
}

void LoadSystemTrustStore() {
  // Read outside the lock: checks keep using the old store meanwhile.
  std::shared_ptr<TKqMemoryStorage> store = ReadFolder(GetSystemTrustStoreFolder());
  std::lock_guard<std::mutex> lock(StoreGuard());
  CurrentStore().swap(store);
}

void FreeSystemTrustStore() {
  std::shared_ptr<TKqMemoryStorage> old;
  {
    std::lock_guard<std::mutex> lock(StoreGuard());
    CurrentStore().swap(old);
  }
}

std::shared_ptr<TKqMemoryStorage> SystemTrustStore() {
  std::lock_guard<std::mutex> lock(StoreGuard());
  return CurrentStore();
}

}  // namespace tavrin
