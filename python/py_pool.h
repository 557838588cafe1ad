// Connection pooling from Python: the settings of each pool id
// (TPythonConnectionPool), their registry (TPythonConnectionPools), the
// native object behind tavrin.connection_pool (TPythonConnectionPooling),
// the two "connection_pool" types, and the pool manager class of Python
// connections.
//
// Invariants: pool ids in the registry are unique and the registry never
// shrinks; a negative size or lifetime is refused and leaves the setting as
// it was; an object made by indexing only points at the module's pooling
// object, which outlives it (the module keeps it). Used under the
// interpreter lock only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "access/cr_connection_pool.h"
#include "python/py_object.h"

namespace tavrin {

inline constexpr const char* SInvalidPoolSize = "Invalid pool size";
inline constexpr const char* SInvalidValue = "Invalid value";
inline constexpr const char* SInvalidConnectionLifetime = "Invalid connection lifetime";
inline constexpr const char* SPoolAlreadyExists = "A pool with PoolId = %d already exists";

inline constexpr bool DefaultPoolingEnabled = false;
inline constexpr bool DefaultDisablePooling = false;
inline constexpr int32_t DefaultPoolId = 0;
inline constexpr int32_t DefaultMinPoolSize = 0;
inline constexpr int32_t DefaultMaxPoolSize = 100;
inline constexpr int32_t DefaultConnectionLifetime = 0;
inline constexpr bool DefaultValidate = false;

class TPythonConnectionPool {
 public:
  explicit TPythonConnectionPool(int32_t id) : Id(id) {}
  int32_t GetId() const noexcept { return Id; }
  int32_t GetMinSize() const noexcept { return MinSize; }
  int32_t GetMaxSize() const noexcept { return MaxSize; }
  int32_t GetLifetime() const noexcept { return Lifetime; }
  bool GetValidate() const noexcept { return Validate; }
  void SetMinSize(int32_t value);
  void SetMaxSize(int32_t value);
  void SetLifetime(int32_t value);
  void SetValidate(bool value) noexcept { Validate = value; }

 private:
  int32_t Id;
  int32_t MinSize = DefaultMinPoolSize;
  int32_t MaxSize = DefaultMaxPoolSize;
  int32_t Lifetime = DefaultConnectionLifetime;
  bool Validate = DefaultValidate;
};

class TPythonConnectionPools {
 public:
  TPythonConnectionPool* FindPool(int32_t id) const noexcept;
  TPythonConnectionPool* GetPool(int32_t id);
  TPythonConnectionPool* AddPool(int32_t id, int32_t minSize, int32_t maxSize, int32_t lifetime, bool validate);
  size_t Count() const noexcept { return items_.size(); }

 private:
  std::vector<std::unique_ptr<TPythonConnectionPool>> items_;
};

class TPythonConnectionPooling : public TPythonObject {
 public:
  TPythonConnectionPooling();
  ~TPythonConnectionPooling() override;
  bool Enabled = DefaultPoolingEnabled;
  TPythonConnectionPools& Pools() noexcept { return pools_; }
  TPythonConnectionPool* GetPool(int32_t id) { return pools_.GetPool(id); }

 private:
  TPythonConnectionPools pools_;
};

// Instance record of both "connection_pool" types.
struct TPyConnectionPoolRec {
  PyObject_HEAD
  long id;
  TPythonConnectionPooling* pooling;  // not owned by an indexed object
  TPythonObject* native;              // owned: set on the pooling object only
};

class TPythonConnectionPoolType : public TPythonSequenceType {
 public:
  explicit TPythonConnectionPoolType(TPythonModuleType* owner);
  bool InitType(PyObject* argument) override;

 protected:
  void RegisterAttributes();
};

class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
 public:
  explicit TPythonConnectionPoolingType(TPythonModuleType* owner);
  std::unique_ptr<TPythonObject> CreateObject() override;
  bool InitType(PyObject* argument) override;
};

// The pooling object of the current module (null when none).
TPythonConnectionPooling* CurrentConnectionPooling() noexcept;

class TPythonConnectionPoolManager : public TCROverflowConnectionPoolManager {
  TAVRIN_CLASS(TPythonConnectionPoolManager, TCROverflowConnectionPoolManager)
 public:
  TPythonConnectionPoolManager() = default;
  static const TCRConnectionPoolManagerClass& Class();
};

}  // namespace tavrin
