// Native side of Python connections: the pool-settings registry, the
// keyword text of connect, secret masking, and a pooled SQL Server
// connection handed out again without the previous user's session state
// (checked by running statements through the core connection against the
// test server), and a worker thread's Synchronize served on the Python
// thread while it waits for a server, a proxy or a free pooled connection.
#include <gtest/gtest.h>

#include <string>

#include "access/cr_connection.h"
#include "python/py_connect_params.h"
#include "python/py_connection.h"
#include "python/py_pool.h"
#include "tests/python/python_test_env.h"

namespace tavrin {
namespace {

using pytest::EvalPython;
using pytest::RunPython;

TEST(PythonConnectionPools, RegistryKeepsIdsUniqueAndChecksValues) {
  TPythonConnectionPools pools;
  TPythonConnectionPool* p = pools.GetPool(3);
  EXPECT_EQ(pools.GetPool(3), p);
  EXPECT_EQ(pools.FindPool(4), nullptr);
  EXPECT_EQ(p->GetMaxSize(), 100);
  try {
    pools.AddPool(3, 0, 1, 0, false);
    FAIL() << "duplicate id accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "A pool with PoolId = 3 already exists");
  }
  // A refused value added nothing.
  EXPECT_THROW(pools.AddPool(9, -1, 1, 0, false), Exception);
  EXPECT_EQ(pools.FindPool(9), nullptr);
  EXPECT_EQ(pools.Count(), 1u);
}

TEST(PythonConnectString, KeywordValuesAreQuotedWhenNeeded) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},         {"a;b", "\"a;b\""},     {"a=b", "\"a=b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""}, {"\"q;d\"", "\"q;d\""}, {"", ""},
      // what the parser would trim or refuse unquoted
      {" lead ", "\" lead \""},  {"j\xc3\xbcrgen", "\"j\xc3\xbcrgen\""}, {"a~b", "\"a~b\""},
      {"[x]", "\"[x]\""},        {"tab\t", "\"tab\t\""},
      // read back as they are
      {"127.0.0.1", "127.0.0.1"}, {"C:\\dir\\f.key", "C:\\dir\\f.key"}, {"a b|c", "a b|c"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteKeywordValue(c.value), c.written) << c.value;
}

TEST(PythonConnectString, MaskingHidesSecretAndUnknownValues) {
  TPythonTavrinConnection probe;
  probe.Create();
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Server=h;PWD=abc", "Server=h;PWD=***"},
      {"Server=h;Password=\"a;b=c\";Port=5", "Server=h;Password=***;Port=5"},
      {"Proxy Password=p;HttpToken=t", "Proxy Password=***;HttpToken=***"},
      {"Pasword=typo", "Pasword=***"},
      {"Server=h;broken", "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe.Builder().MaskSecrets(c.text), c.shown) << c.text;
}

const std::string kState = "import sys; S = sys.modules['_pooltest']\n";

// A test server started from the embedded interpreter; its state lives in
// the module "_pooltest" (each RunPython has fresh globals).
class PooledSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunPython(R"(
import os, subprocess, sys, tempfile, types
S = sys.modules['_pooltest'] = types.ModuleType('_pooltest')
S.dir = tempfile.mkdtemp()
S.log = os.path.join(S.dir, 'ts.jsonl')
_env = {k: v for k, v in os.environ.items() if not k.startswith(('LD_PRELOAD', 'ASAN', 'LSAN', 'UBSAN'))}
_env['TESTSERVER_PASSWORD'] = 'pw'
import pathlib
# The repository root: from CTest's environment, else from this file's path.
_root = os.environ.get('TAVRIN_SOURCE_DIR') or str(pathlib.Path(r')" + std::string(__FILE__) + R"(').resolve().parents[2])
_env['PYTHONPATH'] = _root
S.ts = subprocess.Popen(['/usr/bin/python3', '-m', 'testserver', '--port', '0', '--log', S.log, '--database', 'other'],
                       cwd=_root, env=_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
S.port = int(S.ts.stdout.readline().split()[1])
S.text = 'Server=127.0.0.1;Port=%d;User ID=sa;Password=pw;PoolId=77' % S.port
tavrin.connection_pool.enabled = True
)"),
              "");
  }
  void TearDown() override {
    EXPECT_EQ(RunPython(R"(
import sys; S = sys.modules.pop('_pooltest')
tavrin.connection_pool.enabled = False
S.ts.terminate(); S.ts.wait(10); S.ts.stdout.close()
import shutil; shutil.rmtree(S.dir, ignore_errors=True)
)"),
              "");
  }

  static TCRConnection& Core(const char* name) {
    PyObject* object = EvalPython(name);
    TPythonConnection* connection = PythonConnectionOf(object);
    Py_XDECREF(object);
    if (connection == nullptr || connection->CoreConnection() == nullptr) throw Exception("no open connection");
    return *connection->CoreConnection();
  }
};

TEST_F(PooledSessionTest, StateOfThePreviousUserIsGone) {
  struct Case {
    const char* setup;
    const char* probe;
    bool probeFailsWhileStateLasts;
  } cases[] = {
      // USE first: the server drops temporary tables when the database changes.
      {"USE [other]; CREATE TABLE only_in_other (a INT)", "SELECT a FROM only_in_other", false},
      {"CREATE TABLE #kept (a INT)", "SELECT a FROM #kept", false},
      {"SET TEXTSIZE 1000", "IF @@TEXTSIZE = 1000 RAISERROR('kept', 16, 1)", true},
  };
  ASSERT_EQ(RunPython(kState + "S.c1 = tavrin.connect(S.text)"), "");
  for (const Case& c : cases) Core("__import__('sys').modules['_pooltest'].c1").ExecSQL(c.setup);
  for (const Case& c : cases) {
    if (c.probeFailsWhileStateLasts)
      EXPECT_ANY_THROW(Core("__import__('sys').modules['_pooltest'].c1").ExecSQL(c.probe)) << c.probe;
    else
      EXPECT_NO_THROW(Core("__import__('sys').modules['_pooltest'].c1").ExecSQL(c.probe)) << c.probe;
  }
  ASSERT_EQ(RunPython(kState + "S.id = S.c1.id; S.c1.close()"), "");
  ASSERT_EQ(RunPython(kState + "S.c2 = tavrin.connect(S.text)\n"
                      "assert S.c2.pooled is True and S.c2.id == S.id, (S.c2.pooled, S.c2.id, S.id)"),
            "");
  for (const Case& c : cases) {
    if (c.probeFailsWhileStateLasts)
      EXPECT_NO_THROW(Core("__import__('sys').modules['_pooltest'].c2").ExecSQL(c.probe)) << c.probe;
    else
      EXPECT_ANY_THROW(Core("__import__('sys').modules['_pooltest'].c2").ExecSQL(c.probe)) << c.probe;
  }
  ASSERT_EQ(RunPython(kState + "S.c2.close(); del S.c1, S.c2"), "");
}

TEST_F(PooledSessionTest, TypeCastRulesLiveOnTheCoreConnection) {
  ASSERT_EQ(RunPython(kState + "S.c = tavrin.connect(S.text)\n"
                               "S.c.addtypecast(301, str)\n"
                               "S.c.addtypecast(['a', 'b'], int)"),
            "");
  TCRConnection& core = Core("__import__('sys').modules['_pooltest'].c");
  ASSERT_EQ(core.GetMapRules().Count(), 3);
  EXPECT_EQ(core.GetMapRules().Rules(0)->FieldName, "");
  EXPECT_EQ(core.GetMapRules().Rules(1)->FieldName, "a");
  EXPECT_EQ(core.GetMapRules().Rules(2)->FieldName, "b");
  ASSERT_EQ(RunPython(kState + "assert S.c.cleartypecast() is None"), "");
  EXPECT_EQ(core.GetMapRules().Count(), 0);
  // Rules do not travel with a pooled connection to its next user.
  ASSERT_EQ(RunPython(kState + "S.c.addtypecast(301, str); S.c.close()\n"
                               "S.c = tavrin.connect(S.text); assert S.c.pooled"),
            "");
  EXPECT_EQ(Core("__import__('sys').modules['_pooltest'].c").GetMapRules().Count(), 0);
  ASSERT_EQ(RunPython(kState + "S.c.close(); del S.c"), "");
}

// A relay in front of the test server, run as its own process (the Python
// thread holds the interpreter while it waits, so a relay thread here could
// not run): "slow-reply" passes bytes both ways but holds the server's first
// answer (PRELOGIN's) for 1.5 s; "proxy" is an HTTP CONNECT proxy that takes
// 1.5 s to answer, then relays to the test server.
const std::string kRelay = kState + R"(import subprocess
RELAY = r"""
import socket, sys, threading, time
mode, target = sys.argv[1], int(sys.argv[2])
ls = socket.socket(); ls.bind(('127.0.0.1', 0)); ls.listen(8)
print('port', ls.getsockname()[1], flush=True)
def pump(a, b, hold):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            if hold: time.sleep(1.5); hold = False
            b.sendall(d)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
def serve(c):
    if mode == 'proxy':
        head = b''
        while not head.endswith(b'\r\n\r\n'):
            d = c.recv(1)
            if not d: return
            head += d
        time.sleep(1.5)
        c.sendall(b'HTTP/1.0 200 Connection established\r\n\r\n')
    u = socket.create_connection(('127.0.0.1', target))
    threading.Thread(target=pump, args=(c, u, False), daemon=True).start()
    pump(u, c, mode == 'slow-reply')
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""
def start_relay(mode):
    p = subprocess.Popen(['/usr/bin/python3', '-c', RELAY, mode, str(S.port)], stdout=subprocess.PIPE, text=True)
    S.relays.append(p)
    return int(p.stdout.readline().split()[1])
S.relays = getattr(S, 'relays', [])
# Each case takes its own pool: none finds an idle connection of another.
S.at = lambda pool: S.text.replace('PoolId=77', 'PoolId=%d' % pool)
)";

// A lower layer's worker hands the Python thread a call with Synchronize
// while that thread waits for something slow: the call runs during the
// wait, on the Python thread, not after it. Python starts the worker (the
// probe module's) and checks; the wait lasts about 1.5 s, well after the
// worker's request at 0.3 s. Each case is one of the waits: a query's
// answer on a plain connection and on a MARS session, a PRELOGIN answer and
// a proxy's answer to CONNECT. (A Python pool never waits for a slot: it
// opens a connection beyond its size instead.)
TEST_F(PooledSessionTest, WorkerSynchronizeRunsWhileTheCallerWaits) {
  struct Case {
    const char* name;
    const char* setup;
    const char* wait;   // an expression; its value goes to S.got
    const char* check;
  } cases[] = {
      {"plain query", "S.c = tavrin.connect(S.text); S.cur = S.c.cursor()",
       "(S.cur.execute('SELECT 1 /* tavrin:fault=delay=1500 */'), S.cur.fetchall())[1]",
       "assert S.got == [(1,)], S.got; S.c.close()"},
      {"MARS session read",
       "S.c = tavrin.connect(S.at(80) + ';MultipleActiveResultSets=True'); S.cur = S.c.cursor()",
       "(S.cur.execute('SELECT 2 /* tavrin:fault=delay=1500 */'), S.cur.fetchall())[1]",
       "assert S.got == [(2,)], S.got; S.c.close()\n"
       "assert any(json.loads(l)['event'] == 'smp_start' for l in open(S.log)), 'no MARS session'"},
      {"PRELOGIN answer",
       "S.t = S.at(81).replace('Port=%d' % S.port, 'Port=%d' % start_relay('slow-reply'))",
       "tavrin.connect(S.t)", "S.got.cursor().execute('SELECT 3'); S.got.close()"},
      {"proxy answer",
       "S.t = S.at(79) + ';Proxy Host Name=127.0.0.1;Proxy Port=%d' % start_relay('proxy')",
       "tavrin.connect(S.t)", "S.got.cursor().execute('SELECT 4'); S.got.close()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunPython(kRelay + c.setup), "");
    EXPECT_EQ(RunPython(kState + R"(import threading
seen, waiting = [], [False]
def served():
    seen.append((threading.get_ident(), waiting[0]))
tavrin_probe.synchronize_later(300, served)  # the wait has begun by then
waiting[0] = True
try:
    S.got = )" + c.wait + R"(
finally:
    waiting[0] = False
    tavrin_probe.synchronize_join()
assert seen == [(threading.main_thread().ident, True)], seen
)"),
              "");
    EXPECT_EQ(RunPython(kState + "import json\n" + c.check), "");
    ASSERT_EQ(RunPython(kState + "S.got = None"), "");
  }
  ASSERT_EQ(RunPython(kState + "for p in getattr(S, 'relays', []): p.kill(); p.wait(); p.stdout.close()"), "");
}

}  // namespace
}  // namespace tavrin
