// The library linked into the benchmark and driven through its C++ entry
// point: the same steps as a host, without the binary adapter.
#include <memory>
#include <stdexcept>

#include "bench/Server.h"
#include "business/Shift.h"
#include "data/GlobleParams.h"
#include "platform/Env.h"

namespace shift::bench {

namespace {

// The real environment, except that the library's own file is the module
// file of the installation.
class ModuleEnv : public EnvWrapper {
 public:
  explicit ModuleEnv(std::string module_file)
      : EnvWrapper(Env::Default()), module_file_(std::move(module_file)) {}
  std::string ModuleFileName() override { return module_file_; }

 private:
  std::string module_file_;
};

class InProcessServer : public Server {
 public:
  InProcessServer(const std::string& module_file, const std::string& init)
      : env_(module_file), init_(init) {
    previous_env_ = Env::Install(&env_);
    LibraryInitialize();
    IBusiness* business = nullptr;
    GetOperaters(business);
    business_.reset(business);
    business_->Initialize(init_);
  }

  ~InProcessServer() override {
    // The business object goes before the data controller that holds its
    // data sets.
    business_.reset();
    LibraryFinalize();
    Env::Install(previous_env_ == &env_ ? nullptr : previous_env_);
  }

  std::string Describe() const override { return "library linked in (C++ entry point)"; }

  std::string_view Serve(const std::string& operater, const std::string& request,
                         StepTimes* times) override {
    IOperater* op = business_->GetOperaterList().OperaterByName(operater);
    if (op == nullptr) throw std::runtime_error("the library has no operator " + operater);
    int64_t t0 = NowNanos();
    // Each request from an operator in the state of a new one, as a served
    // worker runs it (the sections of a response accumulate otherwise).
    if (TBaseOperater* own = op->GetOperater()) own->ResetState();
    op->GetInputPool()->SetXML(request);
    int64_t t1 = NowNanos();
    op->Execute();
    int64_t t2 = NowNanos();
    // The previous response goes first, as the module lets go of it.
    response_.clear();
    response_.shrink_to_fit();
    response_ = op->GetOutputPool()->GetXML();
    int64_t t3 = NowNanos();
    if (times != nullptr) *times = {t1 - t0, t2 - t1, t3 - t2};
    return response_;
  }

 private:
  ModuleEnv env_;
  Env* previous_env_ = nullptr;
  std::string init_;
  std::unique_ptr<IBusiness> business_;
  std::string response_;
};

}  // namespace

std::unique_ptr<Server> StartInProcess(const std::string& module_file, const std::string& init) {
  return std::make_unique<InProcessServer>(module_file, init);
}

}  // namespace shift::bench
