// Pool settings, the connection_pool objects and the Python pool manager.
#include "python/py_pool.h"

#include <algorithm>
#include <cstddef>

#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Settings and registry

void TPythonConnectionPool::SetMinSize(int32_t value) {
  // An unchanged value returns before the range check. Each limit is checked on its own: MinSize
  // and MaxSize are not compared with each other.
  if (value == MinSize) return;
  if (value < 0) throw Exception(SInvalidPoolSize);
  MinSize = value;
}

void TPythonConnectionPool::SetMaxSize(int32_t value) {
  if (value == MaxSize) return;
  if (value < 0) throw Exception(SInvalidValue);
  MaxSize = value;
}

void TPythonConnectionPool::SetLifetime(int32_t value) {
  if (value == Lifetime) return;
  if (value < 0) throw Exception(SInvalidConnectionLifetime);
  Lifetime = value;
}

// Linear search by id, null when none matches. The list holds its pools through smart pointers, so
// an address handed out here stays valid when the list grows.
TPythonConnectionPool* TPythonConnectionPools::FindPool(int32_t id) const noexcept {
  for (const auto& item : items_)
    if (item->GetId() == id) return item.get();
  return nullptr;
}

// Looking up an unknown id registers it: the first read of a setting of pool 7 adds pool 7 with
// the default settings.
TPythonConnectionPool* TPythonConnectionPools::GetPool(int32_t id) {
  if (TPythonConnectionPool* pool = FindPool(id)) return pool;
  return AddPool(id, DefaultMinPoolSize, DefaultMaxPoolSize, DefaultConnectionLifetime, DefaultValidate);
}

TPythonConnectionPool* TPythonConnectionPools::AddPool(int32_t id, int32_t minSize, int32_t maxSize,
                                                       int32_t lifetime, bool validate) {
  if (FindPool(id) != nullptr) throw Exception(Format(SPoolAlreadyExists, id));
  auto pool = std::make_unique<TPythonConnectionPool>(id);
  // The setters run before the pool joins the list, so a refused value throws while `pool` still
  // owns the object and the registry stays unchanged.
  pool->SetMinSize(minSize);
  pool->SetMaxSize(maxSize);
  pool->SetLifetime(lifetime);
  pool->SetValidate(validate);
  items_.push_back(std::move(pool));
  return items_.back().get();
}

namespace {
// Every live pooling object. The module object that holds one may stay
// alive until the process ends; this list keeps them in reach.
std::vector<TPythonConnectionPooling*>& LivePoolings() {
  // The vector is allocated once and not deleted, so a pooling object destroyed during process
  // exit still finds a valid list in its destructor.
  static auto* list = new std::vector<TPythonConnectionPooling*>();
  return *list;
}
}  // namespace

TPythonConnectionPooling::TPythonConnectionPooling() {
  pools_.GetPool(DefaultPoolId);
  // Registered as the last step: if creating the default pool throws, the destructor will not run,
  // and the list must not hold a pointer to the failed object.
  LivePoolings().push_back(this);
}

TPythonConnectionPooling::~TPythonConnectionPooling() {
  auto& list = LivePoolings();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Null when there is no current module, when it has no pooling object, or when that object's own
// `pooling` field is null. The cast relies on the module's object having the TPyConnectionPoolRec
// layout.
TPythonConnectionPooling* CurrentConnectionPooling() noexcept {
  TPythonModule* module = CurrentPythonModule();
  PyObject* object = module != nullptr ? module->ConnectionPooling() : nullptr;
  if (object == nullptr) return nullptr;
  return reinterpret_cast<TPyConnectionPoolRec*>(object)->pooling;
}

// ---------------------------------------------------------------------------
// Python entries

namespace {

constexpr const char* kInvalidParamType = "invalid param type";

// Unchecked cast: `self` must be an instance of a type whose basic size is that of
// TPyConnectionPoolRec.
TPyConnectionPoolRec* Rec(PyObject* self) { return reinterpret_cast<TPyConnectionPoolRec*>(self); }

// The settings the object stands for. An object made by calling the type
// directly has no registry of its own: it reads the module's.
TPythonConnectionPool* PoolOf(PyObject* self) {
  // Throws when neither the object nor the module has a registry, so callers run it inside
  // GuardedCall. GetPool also creates the pool if the id is new.
  TPythonConnectionPooling* pooling = Rec(self)->pooling;
  if (pooling == nullptr) pooling = CurrentConnectionPooling();
  if (pooling == nullptr) throw Exception("connection pooling is not available");
  return pooling->GetPool(static_cast<int32_t>(Rec(self)->id));
}

// The values travel as integers in the closure pointer of the get/set entries, hence the intptr_t
// base. pfMinSize is 0, so a null closure is valid and means min_size.
enum TPoolField : intptr_t { pfMinSize = 0, pfMaxSize, pfLifetime, pfValidate, pfEnabled };

PyObject* GetField(PyObject* self, void* closure) {
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    const auto field = static_cast<TPoolField>(reinterpret_cast<intptr_t>(closure));
    // The switch belongs to the whole registry, not to one pool, so it is answered before PoolOf.
    // There is no fallback to the module's registry here: an object without its own reads False.
    if (field == pfEnabled) {
      TPythonConnectionPooling* pooling = Rec(self)->pooling;
      return PyBool_FromLong(pooling != nullptr && pooling->Enabled);
    }
    TPythonConnectionPool* pool = PoolOf(self);
    switch (field) {
      case pfMinSize: return PyLong_FromLong(pool->GetMinSize());
      case pfMaxSize: return PyLong_FromLong(pool->GetMaxSize());
      case pfLifetime: return PyLong_FromLong(pool->GetLifetime());
      default: return PyBool_FromLong(pool->GetValidate());
    }
  });
}

// Shared setter of the five attributes: it checks and converts the value first, then applies it
// under GuardedCall because PoolOf and the pool setters throw. Returns 0, or -1 on failure, as
// CPython expects.
int SetField(PyObject* self, PyObject* value, void* closure) {
  const auto field = static_cast<TPoolField>(reinterpret_cast<intptr_t>(closure));
  const bool wantsBool = field == pfValidate || field == pfEnabled;
  // A null value means the attribute is being deleted, which is refused. The kind must match
  // exactly: a ptBool value is no size and a ptLong value is no switch, although Python's bool
  // derives from int.
  if (value == nullptr || GetPythonValueKind(value) != (wantsBool ? ptBool : ptLong)) {
    ModuleErrorHandler().RaiseByName("ProgrammingError", kInvalidParamType);
    return -1;
  }
  int32_t number = 0;
  if (!wantsBool) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is ambiguous: it can be the real value, a failed conversion, or an overflow, which sets
    // `overflow` but no Python error. For 2**80 this test passes and the next one refuses the
    // value; 3000000000 converts without overflow but exceeds INT32_MAX.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Outside 32 bits: refused like a negative value would be.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
      // The same texts as the pool setters throw, so -5 and 3000000000 give the same message for a
      // given attribute.
      ModuleErrorHandler().RaiseByName("OperationalError",
                                       field == pfMinSize ? SInvalidPoolSize
                                       : field == pfMaxSize ? SInvalidValue
                                                            : SInvalidConnectionLifetime);
      return -1;
    }
    number = static_cast<int32_t>(v);
  }
  return GuardedCall<int>(ModuleErrorHandler(), "OperationalError", -1, [&]() -> int {
    if (field == pfEnabled) {
      TPythonConnectionPooling* pooling = Rec(self)->pooling;
      if (pooling == nullptr) throw Exception("connection pooling is not available");
      // Comparing with the singleton is enough, since the kind check above admitted only a bool.
      pooling->Enabled = value == Py_True;
      return 0;
    }
    // The pool is looked up, and created if new, before the number is checked: min_size = -5 on a
    // new id leaves a pool with default settings behind.
    TPythonConnectionPool* pool = PoolOf(self);
    switch (field) {
      case pfMinSize: pool->SetMinSize(number); break;
      case pfMaxSize: pool->SetMaxSize(number); break;
      case pfLifetime: pool->SetLifetime(number); break;
      default: pool->SetValidate(value == Py_True); break;
    }
    return 0;
  });
}

// The constructor arguments are ignored. A null `pooling` makes PoolOf fall back to the module's
// registry; ItemPooling overwrites `id` and `pooling` after this returns.
PyObject* NewPool(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  Rec(self)->id = 0;
  Rec(self)->pooling = nullptr;
  Rec(self)->native = nullptr;
  return self;
}

// `pooling` is only borrowed and `native` stays null for this type, so there is nothing to release
// but the instance's memory.
void DeallocPool(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* ReprPool(PyObject* self) {
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    TPythonConnectionPool* pool = PoolOf(self);
    return PyUnicode_FromFormat("<connection_pool object at %p; size = %d, max_connections = %d, lifetime = %d>",
                                static_cast<void*>(self), pool->GetMinSize(), pool->GetMaxSize(),
                                pool->GetLifetime());
  });
}

// Indexing accepts every integer, so the sequence protocol alone would make
// iteration endless: iteration is refused.
PyObject* IterPool(PyObject* self) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not iterable", Py_TYPE(self)->tp_name);
  return nullptr;
}

// The readied pooling type classes (one per module type; never removed:
// a readied type record lives for good).
std::vector<TPythonObjectType*>& PoolingTypes() {
  static auto* list = new std::vector<TPythonObjectType*>();
  return *list;
}

// The subtype test also maps a Python subclass back to the type class it derives from. Null when
// no readied pooling type matches.
TPythonObjectType* PoolingTypeOf(PyTypeObject* type) {
  for (TPythonObjectType* t : PoolingTypes())
    if (PyType_IsSubtype(type, t->TypeRecord())) return t;
  return nullptr;
}

PyObject* NewPooling(PyTypeObject* type, PyObject*, PyObject*) {
  TPythonObjectType* pooling = PoolingTypeOf(type);
  if (pooling == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot create connection_pool objects");
    return nullptr;
  }
  TPythonObject* native = nullptr;
  // Not run under GuardedCall, so exceptions are caught here to keep them from crossing into the
  // interpreter. A null result without an exception means a Python error is already set.
  try {
    native = pooling->CreateInstance();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  if (native == nullptr) return nullptr;
  PyObject* self = native->PythonInstance();
  Rec(self)->id = DefaultPoolId;
  // Both fields refer to one object: `native` owns it, while `pooling` is the typed, borrowed
  // pointer. The cast relies on CreateObject returning a TPythonConnectionPooling.
  Rec(self)->pooling = static_cast<TPythonConnectionPooling*>(native);
  return self;
}

void DeallocPooling(PyObject* self) {
  // The borrowed pointer is cleared before its target is deleted, and the instance is freed last
  // because FreeNativeObject still reads and nulls a word inside it.
  Rec(self)->pooling = nullptr;
  TPythonObjectType::FreeNativeObject(self, offsetof(TPyConnectionPoolRec, native));
  Py_TYPE(self)->tp_free(self);
}

PyObject* ReprPooling(PyObject* self) {
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    TPythonConnectionPooling* pooling = Rec(self)->pooling;
    if (pooling == nullptr) throw Exception("connection pooling is not available");
    TPythonConnectionPool* pool = pooling->GetPool(DefaultPoolId);
    return PyUnicode_FromFormat(
        "<connection_pool object at %p; enabled=%s, size = %d, max_connections = %d, lifetime = %d, "
        "validate = %s>",
        static_cast<void*>(self), pooling->Enabled ? "True" : "False", pool->GetMinSize(), pool->GetMaxSize(),
        pool->GetLifetime(), pool->GetValidate() ? "True" : "False");
  });
}

// Makes a new object on each access without touching the registry; the pool is created when a
// setting is first used. Two results of pooling[7] share settings because both resolve to pool 7.
// With no sq_length set, a negative index arrives unchanged, so pooling[-1] stands for id -1.
PyObject* ItemPooling(PyObject* self, Py_ssize_t index) {
  TPythonObjectType* pooling = PoolingTypeOf(Py_TYPE(self));
  TPythonObjectType* poolType = pooling != nullptr ? pooling->GetOwner()->ConnectionPoolType() : nullptr;
  if (poolType == nullptr) {
    PyErr_SetString(PyExc_TypeError, "connection_pool type is not available");
    return nullptr;
  }
  PyObject* item = PyObject_CallObject(reinterpret_cast<PyObject*>(poolType->TypeRecord()), nullptr);
  if (item == nullptr) return nullptr;
  // The call above went through NewPool, which left id 0 and no registry; these two assignments
  // bind the item to its pool.
  Rec(item)->id = static_cast<long>(index);
  Rec(item)->pooling = Rec(self)->pooling;
  return item;
}

constexpr const char* kPoolDoc = "Settings of one connection pool.";

}  // namespace

TPythonConnectionPoolType::TPythonConnectionPoolType(TPythonModuleType* owner) : TPythonSequenceType(owner) {}

// Must run before FillTypeRecord, which puts the tables into the type record: a later addition
// could move the vectors' storage. The closures select the field in GetField and SetField.
void TPythonConnectionPoolType::RegisterAttributes() {
  AddMember("id", T_LONG, offsetof(TPyConnectionPoolRec, id), READONLY, "Pool id.");
  AddGetSet("min_size", GetField, SetField, "Minimum pool size.", reinterpret_cast<void*>(pfMinSize));
  AddGetSet("max_size", GetField, SetField, "Maximum pool size.", reinterpret_cast<void*>(pfMaxSize));
  AddGetSet("lifetime", GetField, SetField, "Connection lifetime.", reinterpret_cast<void*>(pfLifetime));
  AddGetSet("validate", GetField, SetField, "Validate connections.", reinterpret_cast<void*>(pfValidate));
}

bool TPythonConnectionPoolType::InitType(PyObject* argument) {
  RegisterAttributes();
  const std::string name = GetOwner()->ModuleName() + ".connection_pool";
  FillTypeRecord(name.c_str(), sizeof(TPyConnectionPoolRec), kPoolDoc);
  PyTypeObject* type = TypeRecord();
  // The slots are set after FillTypeRecord and before the base InitType, because PyType_Ready
  // derives the type's special methods from them.
  type->tp_new = NewPool;
  type->tp_dealloc = DeallocPool;
  type->tp_repr = ReprPool;
  type->tp_iter = IterPool;
  // Drops the sequence record set by the base constructor, so a single pool object cannot be
  // indexed.
  type->tp_as_sequence = nullptr;
  return TPythonObjectType::InitType(argument);
}

TPythonConnectionPoolingType::TPythonConnectionPoolingType(TPythonModuleType* owner)
    : TPythonConnectionPoolType(owner) {}

std::unique_ptr<TPythonObject> TPythonConnectionPoolingType::CreateObject() {
  return std::make_unique<TPythonConnectionPooling>();
}

bool TPythonConnectionPoolingType::InitType(PyObject* argument) {
  // CreateInstance stores the native object at this offset, and DeallocPooling frees it at the
  // same one, so the two must agree.
  SetNativeObjectOffset(offsetof(TPyConnectionPoolRec, native));
  RegisterAttributes();
  // Added only for this type; the objects returned by indexing have no `enabled` attribute.
  AddGetSet("enabled", GetField, SetField, "Pooling switch.", reinterpret_cast<void*>(pfEnabled));
  const std::string name = GetOwner()->ModuleName() + ".connection_pool";
  FillTypeRecord(name.c_str(), sizeof(TPyConnectionPoolRec), kPoolDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_new = NewPooling;
  type->tp_dealloc = DeallocPooling;
  type->tp_repr = ReprPooling;
  type->tp_iter = IterPool;
  SequenceMethods()->sq_item = ItemPooling;
  type->tp_as_sequence = SequenceMethods();
  if (!TPythonObjectType::InitType(argument)) return false;
  // Listed only once readied, so PoolingTypeOf, and with it NewPooling and ItemPooling, does not
  // find a type whose setup failed.
  PoolingTypes().push_back(this);
  return true;
}

// ---------------------------------------------------------------------------
// Pool manager

namespace {

// Kept outside the class object because that object is const and SetPoolManagerIndex is a const
// method.
int32_t gPoolManagerIndex = -1;

class TPythonConnectionPoolManagerClass : public TCRConnectionPoolManagerClass {
 public:
  using TCRConnectionPoolManagerClass::TCRConnectionPoolManagerClass;
  int32_t GetPoolManagerIndex() const override { return gPoolManagerIndex; }
  void SetPoolManagerIndex(int32_t Value) const override { gPoolManagerIndex = Value; }
};

}  // namespace

const TCRConnectionPoolManagerClass& TPythonConnectionPoolManager::Class() {
  // Built on the first call, with thread-safe initialization; later calls return the same object.
  static const TPythonConnectionPoolManagerClass cls{
      TPythonConnectionPoolManager::StaticClassInfo(),
      &TCRConnectionPoolManagerClass::Construct<TPythonConnectionPoolManager>};
  return cls;
}

}  // namespace tavrin
