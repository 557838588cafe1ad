// The password given to tavrin.connect leaves no copy in the module's heap:
// after close() no live block holds it, and no block freed on the way held
// it when it went back (each was wiped first). The searchable heap is
// checked first on a block freed with and without wiping, so a clean result
// means the search works.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/secret_string.h"
#include "base/secure_wipe.h"
#include "secrets/watched_heap.h"
#include "tests/python/python_test_env.h"

namespace tavrin {
namespace {

using pytest::RunPython;

// A fresh random secret of letters and digits in a buffer outside the heap.
void MakeSecret(char (&Out)[33]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[32];
  FILE* f = std::fopen("/dev/urandom", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(random, 1, sizeof random, f), sizeof random);
  std::fclose(f);
  for (size_t i = 0; i < 32; ++i) Out[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
  Out[32] = '\0';
}

TEST(WatchedHeap, FindsTheSecretOnlyWhereItWasNotWiped) {
  char secret[33];
  MakeSecret(secret);
  struct Case {
    const char* name;
    void (*run)(std::string_view);
    bool found;
  } cases[] = {
      // Each growth moves the text to a new buffer and frees the old one.
      {"string grown", [](std::string_view t) {
         std::string s(t);
         for (int i = 0; i < 6; ++i) s.append(std::string(40u << i, 'x'));
         WipeString(s);
       }, true},
      {"string wiped", [](std::string_view t) {
         std::string s;
         s.reserve(400);
         s.assign(t);
         s.append(300, 'x');
         WipeString(s);
       }, false},
      {"secret string grown", [](std::string_view t) {
         TSecretString s(t);
         for (int i = 0; i < 6; ++i) s.Append(std::string(40u << i, 'x'));
       }, false},
  };
  for (const Case& c : cases) {
    heaptest::Watch(secret, 32);
    c.run(std::string_view(secret, 32));
    EXPECT_EQ(heaptest::FreedBlocksHolding() > 0, c.found) << c.name;
    EXPECT_EQ(heaptest::LiveBlocksHolding(), 0u) << c.name;
    heaptest::StopWatching();
  }
}

TEST(PasswordHeap, NoCopyOfThePasswordOutlivesClose) {
  char password[33];
  MakeSecret(password);
  // Python gets it as a str made straight from the buffer (the
  // interpreter's memory, which the search does not see): no code text
  // carries it.
  PyObject* module = PyImport_AddModule("_heaptest");
  ASSERT_NE(module, nullptr);
  PyObject* value = PyUnicode_FromStringAndSize(password, 32);
  ASSERT_EQ(PyObject_SetAttrString(module, "password", value), 0);
  Py_DECREF(value);
  ASSERT_EQ(RunPython(R"(
import os, pathlib, subprocess, sys
S = sys.modules['_heaptest']
_env = {k: v for k, v in os.environ.items() if not k.startswith(('LD_PRELOAD', 'ASAN', 'LSAN', 'UBSAN'))}
_env['TESTSERVER_PASSWORD'] = S.password
_root = os.environ.get('TAVRIN_SOURCE_DIR') or str(pathlib.Path(r')" + std::string(__FILE__) + R"(').resolve().parents[2])
_env['PYTHONPATH'] = _root
S.ts = subprocess.Popen(['/usr/bin/python3', '-m', 'testserver', '--port', '0'], cwd=_root, env=_env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
S.port = int(S.ts.stdout.readline().split()[1])
)"),
            "");
  heaptest::Watch(password, 32);
  EXPECT_EQ(RunPython(R"(
import gc, sys
S = sys.modules['_heaptest']
c = tavrin.connect(host='127.0.0.1', port=S.port, user='sa', password=S.password)
cur = c.cursor()
cur.execute('select 1 as one')
assert cur.fetchall() == [(1,)]
cur.close()
c.close()
del cur, c
gc.collect()
)"),
            "");
  const size_t freed = heaptest::FreedBlocksHolding();
  const size_t live = heaptest::LiveBlocksHolding();
  heaptest::StopWatching();
  EXPECT_EQ(freed, 0u) << "blocks freed without wiping that held the password (TAVRIN_HEAP_TRACE=1 shows where)";
  EXPECT_EQ(live, 0u) << "blocks still holding the password after close()";
  EXPECT_EQ(RunPython(R"(
import sys; S = sys.modules.pop('_heaptest')
S.ts.terminate(); S.ts.wait(10); S.ts.stdout.close()
)"),
            "");
}

}  // namespace
}  // namespace tavrin
