// The module reached through the binary interface alone: dlopen, the one
// export and the interfaces of ShiftPlugin.h.
#include <dlfcn.h>

#include <ctime>
#include <map>
#include <stdexcept>

#include "ShiftPlugin.h"
#include "bench/Server.h"

namespace shift::bench {

// The clock's starting point is arbitrary, so only differences between two calls mean anything. It
// does not jump when the system time is set.
int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

class ModuleServer : public Server {
 public:
  ModuleServer(const std::string& module_file, const std::string& init) : file_(module_file), init_(init) {
    // RTLD_NOW makes an unresolved symbol fail here and not during a measured call; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    handle_ = dlopen(module_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    entry_ = reinterpret_cast<GetOperatersFunc>(dlsym(handle_, "GetOperaters"));
    if (entry_ == nullptr) throw std::runtime_error(module_file + " does not export GetOperaters");
    entry_(&business_);
    // Must come before the first Check, which asks this object for the error text.
    if (business_ == nullptr) throw std::runtime_error("GetOperaters gave no business object");
    int32_t result = 0;
    Check(business_->Initialize(init_.c_str(), &result), "IBusiness.Initialize");
    Check(business_->GetOperaterList(&list_), "IBusiness.GetOperaterList");
  }

  ~ModuleServer() override {
    ReleaseOperaters();
    // The module stays loaded: the business object is never destroyed and
    // may still be referred to by the module's own globals.
  }

  std::string Describe() const override { return file_ + " (binary interface)"; }

  std::string_view Serve(const std::string& operater, const std::string& request,
                         StepTimes* times) override {
    IOperater* op = Operater(operater);
    int64_t t0 = NowNanos();
    // Each request from an operator in the state of a new one, as a served
    // worker runs it (the sections of a response accumulate otherwise).
    Check(op->ResetPools(), "IOperater.ResetPools");
    IPool* input = nullptr;
    Check(op->GetInputPool(&input), "IOperater.GetInputPool");
    Check(input->SetXML(request.c_str()), "IPool.SetXML");
    int64_t t1 = NowNanos();
    Check(op->Execute(), "IOperater.Execute");
    int64_t t2 = NowNanos();
    IPool* output = nullptr;
    Check(op->GetOutputPool(&output), "IOperater.GetOutputPool");
    const char* xml = nullptr;
    Check(output->GetXML(&xml), "IPool.GetXML");
    std::string_view response = xml != nullptr ? std::string_view(xml) : std::string_view();
    int64_t t3 = NowNanos();
    if (times != nullptr) *times = {t1 - t0, t2 - t1, t3 - t2};
    return response;
  }

 private:
  void ReleaseOperaters() {
    for (auto& [name, op] : operaters_) op->Release();
    // Leaves no released pointer behind in the map.
    operaters_.clear();
  }

  // The operator of that name, found once and held for the run.
  IOperater* Operater(const std::string& name) {
    auto it = operaters_.find(name);
    if (it != operaters_.end()) return it->second;
    IOperater* op = nullptr;
    Check(list_->OperaterByName(name.c_str(), &op), "IOperaterList.OperaterByName");
    if (op == nullptr) throw std::runtime_error("the module has no operator " + name);
    // Stored only once it is known not to be null; ReleaseOperaters gives it back.
    operaters_[name] = op;
    return op;
  }

  // `what` names the call in the message. The details come from the business object, whichever
  // interface failed.
  void Check(ShiftHRESULT hr, const char* what) {
    if (SHIFT_SUCCEEDED(hr)) return;
    int32_t code = 0;
    const char* message = nullptr;
    business_->GetLastError(&code, &message);
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(code) +
                             "): " + (message != nullptr ? message : ""));
  }

  std::string file_;
  std::string init_;
  void* handle_ = nullptr;
  GetOperatersFunc entry_ = nullptr;
  IBusiness* business_ = nullptr;
  IOperaterList* list_ = nullptr;
  std::map<std::string, IOperater*> operaters_;
};

}  // namespace

std::unique_ptr<Server> LoadModule(const std::string& module_file, const std::string& init) {
  return std::make_unique<ModuleServer>(module_file, init);
}

}  // namespace shift::bench
