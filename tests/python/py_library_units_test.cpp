// The secure library as the module starts it: the key unit has loaded the
// TLS layer's trust store and recorded its start directory, and database
// connections have their TLS engine.
#include <gtest/gtest.h>

#include "pki/keys/kq_key_unit.h"
#include "pki/storage/kq_file_storage.h"
#include "tds/tds_security_options.h"
#include "python/py_module.h"
#include "tests/python/python_test_env.h"
#include "tls/system_trust_store.h"

namespace tavrin {
namespace {

TEST(LibraryUnitsTest, TheImportedModuleHasTheSystemTrustStore) {
  PyGILState_STATE gil = PyGILState_Ensure();
  TPyRef tavrin(PyImport_ImportModule("tavrin"));
  ASSERT_TRUE(tavrin);
  EXPECT_NE(SystemTrustStore(), nullptr);
  EXPECT_FALSE(StartupDirectory().empty());
  EXPECT_TRUE(TLSEngineInstalled());
  EXPECT_TRUE(GetTLSEngine().SupportedProtocols.Contains(spTls13));
  PyGILState_Release(gil);
}

}  // namespace
}  // namespace tavrin
