// The binary adapter of the business module: the export GetOperaters and the
// function tables of include/ShiftPlugin.h over the library's C++ interfaces
// (business/BusinessBase.h, pools/BasePool.h).
//
// Every slot reads the same way: check the pointers it is given, clear its
// out pointers, call the library inside Guard(), which takes the module's
// lock and turns any exception into SHIFT_E_FAIL and the calling thread's
// error record, and hand out the result. Nothing of the library's C++ types
// reaches the host.
//
// Threads. The library serves one call at a time: the request parameters,
// the data controller, the trace and the wrappers below are shared by every
// business object. One recursive lock of the module is therefore held by
// every slot that reaches the library (GetOperaters, and every operation of
// IBusiness, IOperaterList, IOperater and IPool, AddRef and Release of
// operators included); GetLastError reads only the calling thread's own
// record and takes no lock. Recursive, because an operator of the host in
// an operator list may call back into the module while the lock is held.
// Each call puts the request context of its business object into the
// global parameters (business/BusinessBase.h), so calls from many threads,
// served one after the other, each get their own answer. The registry of
// wrappers below is annotated for Clang's thread-safety analysis
// (platform/ThreadAnnotations.h).
//
// Wrappers. The host sees one wrapper object per library object, always the
// same one:
//   - a business object gets its wrapper (BusinessWrapper, with the wrapper
//     of its operator list) in GetOperaters; neither is ever destroyed;
//   - an operator of the library gets its wrapper (OperaterWrapper) from the
//     module's operator registry the first time it is handed out. AddRef and
//     Release go to the operator itself, so its life follows the host's
//     references together with those of the operator lists; the wrapper goes
//     when the operator goes;
//   - a pool gets its wrapper (PoolWrapper) from the wrapper of the operator
//     that owns it and lives as long as that operator.
// An operator that the host adds to a list and that is not one of ours
// (IOperaterList.Add) enters the library as a HostOperater, which forwards
// every call, its reference counts included, to the host's object; the list
// then hands out the host's own pointer again.

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ShiftPlugin.h"
#include "business/BusinessBase.h"
#include "business/Shift.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/FastPath.h"
#include "platform/ThreadAnnotations.h"
#include "pools/BufferPools.h"
#include "pools/StrPools.h"
#include "support/GatewayConfigU.h"

namespace shift {
namespace {

// The interfaces of the boundary under names that do not collide with the
// library's own IBusiness, IOperater and IPool.
using PluginBusiness = ::IBusiness;
using PluginOperaterList = ::IOperaterList;
using PluginOperater = ::IOperater;
using PluginPool = ::IPool;

// ---------------------------------------------------------------------------
// The error record of a thread

struct ErrorRecord {
  int32_t code = 0;
  std::string message;
};

// A plain pointer on purpose: a thread-local object with a destructor in a
// module loaded with dlopen crashes the leak checker of the sanitizer build
// at exit. The record of a thread that ends is freed through g_error_key;
// the main thread's stays reachable from here until the process ends.
thread_local ErrorRecord* t_error = nullptr;
pthread_key_t g_error_key;
bool g_have_error_key = false;

void FreeErrorRecord(void* record) {
  delete static_cast<ErrorRecord*>(record);
  t_error = nullptr;
}

ErrorRecord& ThreadError() {
  if (t_error == nullptr) {
    t_error = new ErrorRecord();
    if (g_have_error_key) pthread_setspecific(g_error_key, t_error);
  }
  return *t_error;
}

// Records a failure for GetLastError and returns `status`. Never throws:
// without memory for the message, the record keeps the code and an empty
// message.
ShiftHRESULT Fail(ShiftHRESULT status, std::string_view message, int32_t code = 0) noexcept {
  try {
    ErrorRecord& record = ThreadError();
    record.code = code;
    record.message.assign(message.data(), message.size());
  } catch (...) {
    if (t_error != nullptr) {
      t_error->code = code;
      t_error->message.clear();
    }
  }
  return status;
}

// SHIFT_E_POINTER for a null argument of `operation`.
ShiftHRESULT NullPointer(const char* operation) noexcept {
  return Fail(SHIFT_E_POINTER, std::string_view(operation));
}

// The one place where an internal failure becomes the boundary's form: the
// library's exceptions keep their message and code, any other exception
// keeps its message with code 0.
ShiftHRESULT FailWithCurrentException() noexcept {
  try {
    throw;
  } catch (const Exception& error) {
    return Fail(SHIFT_E_FAIL, error.Message(), error.Code());
  } catch (const std::exception& error) {
    return Fail(SHIFT_E_FAIL, error.what());
  } catch (...) {
    return Fail(SHIFT_E_FAIL, "Unknown exception");
  }
}

// The module's lock. Never destroyed: a host thread may still call while
// the process exits.
RecursiveMutex& g_module_lock = *new RecursiveMutex();

using ModuleGuard = MutexLock<RecursiveMutex>;

// Runs `body` under the module's lock; SHIFT_S_OK when it returns, the
// recorded failure when it throws.
template <class Body>
ShiftHRESULT Guard(Body&& body) noexcept {
  ModuleGuard lock(g_module_lock);
  try {
    body();
    return SHIFT_S_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

// QueryInterface of an object whose own identity is `own`: the object
// itself for IID_IInterface and `own`, else null and SHIFT_E_NOINTERFACE.
ShiftHRESULT Query(void* self, const ShiftGUID& own, const ShiftGUID* iid, void** out) noexcept {
  if (out == nullptr) return NullPointer("QueryInterface: the out pointer is null");
  *out = nullptr;
  if (iid == nullptr) return NullPointer("QueryInterface: the interface identity is null");
  if (!ShiftIsEqualGUID(iid, &IID_IInterface) && !ShiftIsEqualGUID(iid, &own))
    return Fail(SHIFT_E_NOINTERFACE, "QueryInterface: the object does not offer this interface");
  *out = self;
  return SHIFT_S_OK;
}

// A text passed in by the host: null is the empty text.
std::string TextArg(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// ---------------------------------------------------------------------------
// Pools

// The host's view of a pool of the library. Not counted; owned by the
// wrapper of the operator that owns the pool.
class PoolWrapper final : public PluginPool {
 public:
  explicit PoolWrapper(shift::IPool* pool) : pool_(pool) {}

  shift::IPool* inner() const { return pool_; }

  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    return Query(static_cast<PluginPool*>(this), IID_IPool, iid, out);
  }
  uint32_t AddRef() noexcept override { return SHIFT_NOT_COUNTED; }
  uint32_t Release() noexcept override { return SHIFT_NOT_COUNTED; }

  // The text stays here until the next GetXML or SetXML of the pool.
  ShiftHRESULT GetXML(const char** xml) noexcept override {
    if (xml == nullptr) return NullPointer("IPool.GetXML: the out pointer is null");
    *xml = nullptr;
    return Guard([&] {
      // The previous text is no longer valid: let go of it before the next
      // one is built, so that two large responses are never held at once.
      LetGo();
      gave_nothing_ = false;
      // A buffer pool lends its rows to the text (see TBufferPool::LendXML):
      // the response handed out holds the only copy of them, and goes back
      // to the pool when it is no longer valid.
      auto* buffer = SHIFT_FAST(LentResponse) ? dynamic_cast<TBufferPool*>(pool_) : nullptr;
      xml_ = buffer != nullptr ? buffer->LendXML() : pool_->GetXML();
      lent_from_ = buffer;
      gave_nothing_ = xml_.empty();
      *xml = xml_.c_str();
    });
  }

  // True when the last GetXML gave no text (a response that could not be
  // written), until ForgetText.
  bool gave_nothing() const { return gave_nothing_; }
  void ForgetText() { gave_nothing_ = false; }

  ShiftHRESULT SetXML(const char* xml) noexcept override {
    return Guard([&] {
      // The last response may be large; it is no longer valid now.
      LetGo();
      gave_nothing_ = false;
      if (!SHIFT_FAST(KeptRequestText)) {
        pool_->SetXML(TextArg(xml));
        return;
      }
      // The request's copy goes into a text kept from one request to the
      // next, so that a small request allocates nothing for it; a large one
      // gives its room back after its read.
      request_.assign(xml != nullptr ? xml : "");
      struct Shrink {
        std::string& text;
        ~Shrink() {
          if (text.capacity() > kKeptRequestBytes) std::string().swap(text);
        }
      } shrink{request_};
      pool_->SetXML(request_);
    });
  }

 private:
  // The largest request text whose room is kept for the next request.
  static constexpr size_t kKeptRequestBytes = 64 * 1024;

  // Frees the text handed out last, or gives it back to the pool that lent
  // it. Never at destruction: the pool has gone first with its operator.
  void LetGo() {
    TBufferPool* lender = std::exchange(lent_from_, nullptr);
    if (lender != nullptr)
      lender->GiveBack(std::move(xml_));
    std::string().swap(xml_);
  }

  shift::IPool* pool_;
  std::string xml_;
  // The pool whose LendXML gave xml_, or null.
  TBufferPool* lent_from_ = nullptr;
  // The copy of the last request text (see SetXML).
  std::string request_;
  bool gave_nothing_ = false;
};

// ---------------------------------------------------------------------------
// Operators

// The host's view of an operator of the library. Counted through the
// operator itself; owned by the operator registry.
class OperaterWrapper final : public PluginOperater {
 public:
  explicit OperaterWrapper(shift::IOperater* op) : op_(op) {}

  shift::IOperater* inner() const { return op_; }

  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    ShiftHRESULT status = Query(static_cast<PluginOperater*>(this), IID_IOperater, iid, out);
    if (status == SHIFT_S_OK) AddRef();
    return status;
  }
  uint32_t AddRef() noexcept override {
    ModuleGuard lock(g_module_lock);
    return op_->AddRef();
  }
  uint32_t Release() noexcept override;

  // The name stays here as long as the operator lives.
  ShiftHRESULT GetName(const char** name) noexcept override {
    if (name == nullptr) return NullPointer("IOperater.GetName: the out pointer is null");
    *name = nullptr;
    return Guard([&] {
      std::string current = op_->GetName();
      if (current != name_) name_ = std::move(current);
      *name = name_.c_str();
    });
  }

  ShiftHRESULT GetInputPool(PluginPool** pool) noexcept override {
    if (pool == nullptr) return NullPointer("IOperater.GetInputPool: the out pointer is null");
    *pool = nullptr;
    return Guard([&] { *pool = Wrap(op_->GetInputPool()); });
  }

  ShiftHRESULT GetOutputPool(PluginPool** pool) noexcept override {
    if (pool == nullptr) return NullPointer("IOperater.GetOutputPool: the out pointer is null");
    *pool = nullptr;
    return Guard([&] { *pool = Wrap(op_->GetOutputPool()); });
  }

  ShiftHRESULT Initialize(const char* params, int32_t* result) noexcept override {
    if (result == nullptr) return NullPointer("IOperater.Initialize: the out pointer is null");
    *result = 0;
    return Guard([&] { *result = op_->Initialize(TextArg(params)); });
  }

  ShiftHRESULT Execute() noexcept override {
    return Guard([&] {
      if (PluginPool* output = Wrap(op_->GetOutputPool())) static_cast<PoolWrapper*>(output)->ForgetText();
      op_->Execute();
    });
  }

  ShiftHRESULT GetOperater(void** object) noexcept override {
    if (object == nullptr) return NullPointer("IOperater.GetOperater: the out pointer is null");
    *object = nullptr;
    return Guard([&] { *object = op_->GetOperater(); });
  }

  ShiftHRESULT ResetPools() noexcept override {
    return Guard([&] {
      Own().ResetState();
      if (PluginPool* output = Wrap(op_->GetOutputPool())) static_cast<PoolWrapper*>(output)->ForgetText();
    });
  }

  // The code stays here until the next GetFactory of this operator.
  ShiftHRESULT GetFactory(const char** code) noexcept override {
    if (code == nullptr) return NullPointer("IOperater.GetFactory: the out pointer is null");
    *code = nullptr;
    return Guard([&] {
      factory_ = Own().RequestFactory();
      *code = factory_.c_str();
    });
  }

  // The value of the output pool's "Status" section, which the run (or the
  // refusal) wrote and GetXML writes as it stands.
  ShiftHRESULT GetStatus(int32_t* status) noexcept override {
    if (status == nullptr) return NullPointer("IOperater.GetStatus: the out pointer is null");
    *status = 0;
    return Guard([&] {
      TOutputPool* output = Own().GetOutputPool();
      TBasePool* found = nullptr;
      if (output == nullptr || !output->Pools.GetPoolOfClass<TTextNodePool>("Status", found))
        throw Exception("the response has no Status section");
      if (auto* wrapper = static_cast<PoolWrapper*>(Wrap(output)); wrapper->gave_nothing())
        throw Exception("the response has no Status section: it could not be written");
      const std::string& text = static_cast<TTextNodePool*>(found)->Value;
      int64_t value = 0;
      if (!TryStrToInt64(text, &value) || value < INT32_MIN || value > INT32_MAX)
        throw Exception("the response's Status is not a number: \"" + text + "\"");
      *status = static_cast<int32_t>(value);
    });
  }

 private:
  // The library's operator object (every operator of the library has one).
  TBaseOperater& Own() {
    TBaseOperater* own = op_->GetOperater();
    if (own == nullptr) throw Exception("the operator has no state of its own");
    return *own;
  }

  // The one wrapper of `pool` (null stays null).
  PluginPool* Wrap(shift::IPool* pool) {
    if (pool == nullptr) return nullptr;
    for (const std::unique_ptr<PoolWrapper>& wrapper : pools_)
      if (wrapper->inner() == pool) return wrapper.get();
    pools_.push_back(std::make_unique<PoolWrapper>(pool));
    return pools_.back().get();
  }

  shift::IOperater* op_;
  std::string name_;
  std::string factory_;
  // The operator's input and output pools, in the order first asked for.
  std::vector<std::unique_ptr<PoolWrapper>> pools_;
};

// A pool of an operator that the host added: the library's view of the
// host's pool.
class HostPool final : public shift::IPool {
 public:
  explicit HostPool(PluginPool* pool) : pool_(pool) {}

  PluginPool* outer() const { return pool_; }

  std::string GetXML() override {
    const char* xml = nullptr;
    Check(pool_->GetXML(&xml), "IPool.GetXML");
    return TextArg(xml);
  }
  void SetXML(const std::string& xml) override { Check(pool_->SetXML(xml.c_str()), "IPool.SetXML"); }

  // Raises the failure of a call of the host's object.
  static void Check(ShiftHRESULT status, const char* operation) {
    if (SHIFT_SUCCEEDED(status)) return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    throw Exception(std::string(operation) + " of an operator of the host failed (" + hex + ")");
  }

 private:
  PluginPool* pool_;
};

// An operator of the host in an operator list of the library. Its reference
// count is the host object's; it is destroyed with it.
class HostOperater final : public shift::IOperater {
 public:
  explicit HostOperater(PluginOperater* op) : op_(op) {}

  PluginOperater* outer() const { return op_; }

  uint32_t AddRef() override { return op_->AddRef(); }
  uint32_t Release() override;

  std::string GetName() override {
    const char* name = nullptr;
    HostPool::Check(op_->GetName(&name), "IOperater.GetName");
    return TextArg(name);
  }
  shift::IPool* GetInputPool() override {
    PluginPool* pool = nullptr;
    HostPool::Check(op_->GetInputPool(&pool), "IOperater.GetInputPool");
    return Wrap(pool);
  }
  shift::IPool* GetOutputPool() override {
    PluginPool* pool = nullptr;
    HostPool::Check(op_->GetOutputPool(&pool), "IOperater.GetOutputPool");
    return Wrap(pool);
  }
  int32_t Initialize(const std::string& params) override {
    int32_t result = 0;
    HostPool::Check(op_->Initialize(params.c_str(), &result), "IOperater.Initialize");
    return result;
  }
  void Execute() override { HostPool::Check(op_->Execute(), "IOperater.Execute"); }
  // A host's operator has no object of the library behind it.
  TBaseOperater* GetOperater() override { return nullptr; }

 private:
  shift::IPool* Wrap(PluginPool* pool) {
    if (pool == nullptr) return nullptr;
    for (const std::unique_ptr<HostPool>& wrapper : pools_)
      if (wrapper->outer() == pool) return wrapper.get();
    pools_.push_back(std::make_unique<HostPool>(pool));
    return pools_.back().get();
  }

  PluginOperater* op_;
  std::vector<std::unique_ptr<HostPool>> pools_;
};

// The wrappers between the operators of the library and those of the host,
// in both directions, one per operator. The registry lives as long as the
// module is loaded; the business objects keep their operators beyond that.
class OperaterRegistry {
 public:
  static OperaterRegistry& Instance() {
    static OperaterRegistry registry;
    return registry;
  }

  // What the host sees of `op`: its wrapper, or the host's own pointer for
  // an operator the host added.
  PluginOperater* Outer(shift::IOperater* op) SHIFT_REQUIRES(g_module_lock) {
    if (auto* host = dynamic_cast<HostOperater*>(op)) return host->outer();
    std::unique_ptr<OperaterWrapper>& wrapper = wrappers_[op];
    if (wrapper == nullptr) {
      wrapper = std::make_unique<OperaterWrapper>(op);
      ours_.emplace(wrapper.get(), wrapper.get());
    }
    return wrapper.get();
  }

  // What the library sees of `op`: the operator that a wrapper of ours
  // stands for, or the host's operator as a HostOperater.
  shift::IOperater* Inner(PluginOperater* op) SHIFT_REQUIRES(g_module_lock) {
    auto our = ours_.find(op);
    if (our != ours_.end()) return our->second->inner();
    std::unique_ptr<HostOperater>& host = hosts_[op];
    if (host == nullptr) host = std::make_unique<HostOperater>(op);
    return host.get();
  }

  // Called when the operator of `wrapper` has been destroyed; destroys the
  // wrapper.
  void Forget(OperaterWrapper* wrapper) SHIFT_REQUIRES(g_module_lock) {
    ours_.erase(wrapper);
    wrappers_.erase(wrapper->inner());
  }
  // Called when the host's operator of `op` has been destroyed; destroys
  // `op`.
  void Forget(HostOperater* op) SHIFT_REQUIRES(g_module_lock) { hosts_.erase(op->outer()); }

 private:
  std::unordered_map<shift::IOperater*, std::unique_ptr<OperaterWrapper>> wrappers_ SHIFT_GUARDED_BY(g_module_lock);
  std::unordered_map<const PluginOperater*, OperaterWrapper*> ours_ SHIFT_GUARDED_BY(g_module_lock);
  std::unordered_map<const PluginOperater*, std::unique_ptr<HostOperater>> hosts_ SHIFT_GUARDED_BY(g_module_lock);
};

uint32_t OperaterWrapper::Release() noexcept {
  ModuleGuard lock(g_module_lock);
  uint32_t count = op_->Release();
  // The operator is gone, and its pools with it.
  if (count == 0) OperaterRegistry::Instance().Forget(this);
  return count;
}

uint32_t HostOperater::Release() {
  // Reached from the library only, within a slot.
  g_module_lock.AssertHeld();
  uint32_t count = op_->Release();
  if (count == 0) OperaterRegistry::Instance().Forget(this);
  return count;
}

// ---------------------------------------------------------------------------
// Operator list and business object

// The host's view of the operator list of a business object; part of the
// business object's wrapper.
class OperaterListWrapper final : public PluginOperaterList {
 public:
  explicit OperaterListWrapper(TBusinessOperaterList& list) : list_(list) {}

  ShiftHRESULT Count(int32_t* count) noexcept override {
    if (count == nullptr) return NullPointer("IOperaterList.Count: the out pointer is null");
    *count = 0;
    return Guard([&] { *count = list_.Count(); });
  }

  ShiftHRESULT Items(int32_t index, PluginOperater** op) noexcept override {
    if (op == nullptr) return NullPointer("IOperaterList.Items: the out pointer is null");
    *op = nullptr;
    return Guard([&] { *op = HandOut(list_.Items(index)); });
  }

  ShiftHRESULT OperaterByName(const char* name, PluginOperater** op) noexcept override {
    if (op == nullptr) return NullPointer("IOperaterList.OperaterByName: the out pointer is null");
    *op = nullptr;
    return Guard([&] { *op = HandOut(list_.OperaterByName(TextArg(name))); });
  }

  ShiftHRESULT FindOperater(const char* name, PluginOperater** op, int32_t* found) noexcept override {
    if (op != nullptr) *op = nullptr;
    if (found != nullptr) *found = 0;
    if (op == nullptr || found == nullptr)
      return NullPointer("IOperaterList.FindOperater: an out pointer is null");
    return Guard([&] {
      *op = HandOut(list_.OperaterByName(TextArg(name)));
      *found = *op != nullptr ? 1 : 0;
    });
  }

  ShiftHRESULT Add(PluginOperater* op) noexcept override {
    if (op == nullptr) return NullPointer("IOperaterList.Add: the operator is null");
    return Guard([&] {
      g_module_lock.AssertHeld();
      list_.Add(OperaterRegistry::Instance().Inner(op));
    });
  }

 private:
  // The host's view of `op` with one reference for the caller; null stays
  // null.
  static PluginOperater* HandOut(shift::IOperater* op) {
    if (op == nullptr) return nullptr;
    g_module_lock.AssertHeld();
    PluginOperater* outer = OperaterRegistry::Instance().Outer(op);
    outer->AddRef();
    return outer;
  }

  TBusinessOperaterList& list_;
};

// The host's view of a business object. Not counted and never destroyed, like
// the business object it holds.
class BusinessWrapper final : public PluginBusiness {
 public:
  explicit BusinessWrapper(std::unique_ptr<shift::IBusiness> business)
      : business_(std::move(business)), list_(business_->GetOperaterList()) {}

  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    // The module implements every slot of this header's revision.
    static_assert(SHIFT_PLUGIN_REVISION == 4, "answer the identity of the new revision");
    if (iid != nullptr && ShiftIsEqualGUID(iid, &IID_IShiftRevision4))
      return Query(static_cast<PluginBusiness*>(this), IID_IShiftRevision4, iid, out);
    return Query(static_cast<PluginBusiness*>(this), IID_IBusiness, iid, out);
  }
  uint32_t AddRef() noexcept override { return SHIFT_NOT_COUNTED; }
  uint32_t Release() noexcept override { return SHIFT_NOT_COUNTED; }

  ShiftHRESULT GetOperaterList(PluginOperaterList** list) noexcept override {
    if (list == nullptr) return NullPointer("IBusiness.GetOperaterList: the out pointer is null");
    *list = &list_;
    return SHIFT_S_OK;
  }

  ShiftHRESULT Initialize(const char* params, int32_t* result) noexcept override {
    if (result == nullptr) return NullPointer("IBusiness.Initialize: the out pointer is null");
    *result = 0;
    return Guard([&] { *result = business_->Initialize(TextArg(params)); });
  }

  ShiftHRESULT GetLastError(int32_t* code, const char** message) noexcept override {
    if (code != nullptr) *code = 0;
    if (message != nullptr) *message = nullptr;
    if (code == nullptr || message == nullptr)
      return NullPointer("IBusiness.GetLastError: an out pointer is null");
    const ErrorRecord* record = t_error;
    *code = record != nullptr ? record->code : 0;
    *message = record != nullptr ? record->message.c_str() : "";
    return SHIFT_S_OK;
  }

  ShiftHRESULT GetCodePage(const char** name) noexcept override {
    if (name == nullptr) return NullPointer("IBusiness.GetCodePage: the out pointer is null");
    *name = nullptr;
    return Guard([&] {
      code_page_ = codepage::SystemCodePage();
      *name = code_page_.c_str();
    });
  }

  // Read as the data controller reads it when it connects.
  ShiftHRESULT GetStatementDeadline(int32_t* seconds) noexcept override {
    if (seconds == nullptr) return NullPointer("IBusiness.GetStatementDeadline: the out pointer is null");
    *seconds = 0;
    return Guard([&] {
      GatewayConfig->LoadFromFile(GatewayConfigFileName());
      *seconds = GatewayConfig->CommandTimeout;
    });
  }

 private:
  std::unique_ptr<shift::IBusiness> business_;
  std::string code_page_;
  OperaterListWrapper list_;
};

// ---------------------------------------------------------------------------
// Load and unload of the module

__attribute__((constructor)) void LoadModule() {
  g_have_error_key = pthread_key_create(&g_error_key, &FreeErrorRecord) == 0;
  // A failure here reaches no caller; the loading thread's error record
  // keeps it for GetLastError.
  try {
    LibraryInitialize();
  } catch (...) {
    FailWithCurrentException();
  }
}

__attribute__((destructor)) void UnloadModule() {
  try {
    LibraryFinalize();
  } catch (...) {
  }
  if (g_have_error_key) {
    pthread_key_delete(g_error_key);
    g_have_error_key = false;
  }
}

}  // namespace
}  // namespace shift

void GetOperaters(IBusiness** business) {
  if (business == nullptr) return;
  if (*business != nullptr) (*business)->Release();
  *business = nullptr;
  shift::Guard([&] {
    shift::IBusiness* created = nullptr;
    shift::GetOperaters(created);
    std::unique_ptr<shift::IBusiness> owned(created);
    *business = new shift::BusinessWrapper(std::move(owned));
  });
}
