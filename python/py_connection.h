// The DB-API connection: the "connection" type and its native object
// TPythonConnection, which owns one core connection, the connection-string
// builder that routes every option to its owner, the pool parameters, the
// autocommit flag and the list of cursors created on it.
//
// Invariants: the Python instance counts as closed once its back-link is
// null; a closed connection never opens again; the core connection is
// either owned here or handed back to its pool, never both; the cursor
// list is guarded by a re-entrant lock (a cursor's close takes it again
// while Close holds it). The connect string shown to users never holds a
// secret value. A broken core connection (its transport failed) is never
// handed back to a pool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/connection_string.h"
#include "access/cr_connection.h"
#include "access/cr_connection_pool.h"
#include "python/py_connect_params.h"
#include "python/py_object.h"

namespace tavrin {

class TPythonConnection;

// Instance record of "connection".
struct TPyConnectionRec {
  PyObject_HEAD
  char* connectString;       // owned masked copy of the text tp_init built; null until then
  TPythonObject* native;     // owned back-link; null after close
};

class TPythonConnectionType : public TPythonObjectType {
 public:
  explicit TPythonConnectionType(TPythonModuleType* owner);
  std::unique_ptr<TPythonObject> CreateObject() override;
  bool InitType(PyObject* argument) override;
};

class TPythonTavrinConnectionType : public TPythonConnectionType {
 public:
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonObject> CreateObject() override;
};

class TPythonConnection : public TPythonDbObject {
 public:
  TPythonConnection();
  ~TPythonConnection() override;
  // The constructor's virtual part (core connection and builder classes).
  void Create();

  void AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size) override;
  void AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size) override;
  void ClearTypeCast() override;
  virtual void GetProp(int32_t prop, Variant& value);
  virtual void SetProp(int32_t prop, const Variant& value);
  virtual std::string GetConnectString();
  virtual void SetConnectString(const std::string& text);
  virtual void AfterOpenPooled() {}
  // A connection a pool hands out again starts a fresh session; raises when
  // the session cannot be reset (the connection died while idle).
  virtual void ResetPooledSession(TCRConnection& pooled);
  virtual bool InTransaction();
  virtual void StartTransaction();
  virtual void Open();
  virtual void Disconnect();
  virtual void ClearCoreTypeCasts();
  virtual std::unique_ptr<TCRConnection> CreateCoreConnection();
  virtual std::unique_ptr<TPythonConnectionStringBuilder> CreateConnectionStringBuilder();
  virtual const TCRConnectionPoolManagerClass& GetPoolManagerClass() const;
  virtual void Commit();
  virtual void Rollback();

  void SetConnectStringAndOpen(const std::string& text);
  void OpenPooled();
  // Takes a connection the pool handed out as the core connection after its
  // session reset; false (the connection freed) when the reset failed.
  bool TakePooled(std::unique_ptr<TCRConnection>& pooled);
  // The native steps of close(); the instance counts as closed at once.
  void Close();
  void SetAutocommit(bool value);
  bool GetAutocommit() const noexcept { return Autocommit; }

  // True when open; else raises OperationalError when the core connection
  // is broken, InterfaceError "connection is closed" otherwise.
  static bool CheckOpen(TPythonConnection* connection);
  void RegisterCursor(TPythonObject* cursor, TPythonListOperation operation);
  bool BeginAutoTransaction();
  void EndAutoTransaction() {}
  void RollbackAutoTransaction() { Rollback(); }

  TCRConnection* CoreConnection() const noexcept { return Core.get(); }
  TPythonConnectionStringBuilder& Builder() const noexcept { return *StringBuilder; }
  bool GetPooled() const noexcept { return Pooled; }
  int32_t GetPoolId() const noexcept { return PoolId; }
  // Cursors close themselves through this (TPythonCursor, later).
  using TCursorCloser = void (*)(TPythonObject* cursor);
  static TCursorCloser CursorCloser;

 protected:
  std::unique_ptr<TPythonConnectionStringBuilder> StringBuilder;
  bool Pooled = false;
  bool DisablePooling = false;
  int32_t PoolId = 0;
  std::unique_ptr<TCRConnectionParameters> PoolParams;
  bool Autocommit = true;
  std::recursive_mutex CursorLock;
  std::vector<TPythonObject*> Cursors;
  std::unique_ptr<TCRConnection> Core;
};

class TPythonTavrinConnection : public TPythonConnection {
 public:
  std::unique_ptr<TCRConnection> CreateCoreConnection() override;
  std::unique_ptr<TPythonConnectionStringBuilder> CreateConnectionStringBuilder() override;
  void Open() override;
};

// The native connection behind a Python connection object (null when closed
// or not one).
TPythonConnection* PythonConnectionOf(PyObject* object) noexcept;

}  // namespace tavrin
