// A business module for testing hosts: it implements the binary interface
// through the C++ view of ShiftPlugin.h, with canned operators:
//   "GetData"  answers the request document unchanged (the test writes the
//              response it wants as the request); a request that begins
//              with "<Refuse/>" fails SetXML ("the request is refused on
//              purpose", code 7) and Execute then answers the rest of it;
//   "Help"     answers a fixed "Object" section with status 0;
//   "Params"   answers the last initialisation text inside a "Params"
//              section and the SHIFT_SETTINGS_FILE of the process inside a
//              "Settings" section, with status 0;
//   "Raise"    fails Execute with the error "the run failed on purpose"
//              and code 42.
// Initialize fails ("no database on purpose") for the text "<Fail/>"; a
// GetData request that begins with "<Stall/>" waits 30 seconds first.
// The module's answers of revision 4: its code page is the environment
// variable SHIFT_TEST_CODEPAGE (GBK without it; never SHIFT_CODEPAGE, so
// that a host which reads that itself is caught), its statement deadline 7
// seconds, and an operator's Status the text of the first "Status" child
// of its response's root element (comments, processing instructions, a
// document type and quoted attribute values skipped), unless the response holds the element
// "<StatusOfModule>N</StatusOfModule>": N then, whatever the text says.
// The company an operator's request uses (GetFactory) is the text of the
// first "Company" child of the request's root, never its "Factory".
// Loaded by the C client and the gateway tests, it checks that the C view,
// the C++ view and the host agree on the layout and the rules of the header.

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ShiftPlugin.h"

namespace {

struct LastError {
  int32_t code = 0;
  std::string message;
};

// The error record of the calling thread. The thread-local variable is a
// plain pointer on purpose: a thread-local object with a destructor in a
// module loaded with dlopen makes the leak checker of the sanitizer build
// crash at exit.
thread_local LastError* last_error = nullptr;

LastError& ThreadError() {
  if (last_error == nullptr) last_error = new LastError();
  return *last_error;
}

ShiftHRESULT Fail(ShiftHRESULT hr, std::string message, int32_t code = 0) {
  ThreadError().code = code;
  ThreadError().message = std::move(message);
  return hr;
}

bool IsInterface(const ShiftGUID* iid, const ShiftGUID& own) {
  return ShiftIsEqualGUID(iid, &IID_IInterface) || ShiftIsEqualGUID(iid, &own);
}

class Pool final : public IPool {
 public:
  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    if (out == nullptr || iid == nullptr) return Fail(SHIFT_E_POINTER, "QueryInterface: null pointer");
    *out = IsInterface(iid, IID_IPool) ? static_cast<IPool*>(this) : nullptr;
    return *out != nullptr ? SHIFT_S_OK : SHIFT_E_NOINTERFACE;
  }
  uint32_t AddRef() noexcept override { return SHIFT_NOT_COUNTED; }
  uint32_t Release() noexcept override { return SHIFT_NOT_COUNTED; }
  ShiftHRESULT GetXML(const char** xml) noexcept override {
    if (xml == nullptr) return Fail(SHIFT_E_POINTER, "GetXML: null pointer");
    *xml = text.c_str();
    return SHIFT_S_OK;
  }
  ShiftHRESULT SetXML(const char* xml) noexcept override {
    text = xml != nullptr ? xml : "";
    if (!refuses || text.rfind(kRefuse, 0) != 0) return SHIFT_S_OK;
    text.erase(0, std::strlen(kRefuse));
    return Fail(SHIFT_E_FAIL, "the request is refused on purpose", 7);
  }

  static constexpr const char* kRefuse = "<Refuse/>";
  std::string text;
  // Whether a request beginning with kRefuse fails.
  bool refuses = false;
};

// The text of the first `name` child of the root element of `xml`; false
// when there is none or the markup before it does not scan.
bool RootChildText(const std::string& xml, const std::string& name, std::string* text) {
  size_t pos = 0;
  int depth = 0;
  while ((pos = xml.find('<', pos)) != std::string::npos) {
    if (xml.compare(pos, 4, "<!--") == 0 || xml.compare(pos, 2, "<?") == 0) {
      const char* end = xml.compare(pos, 4, "<!--") == 0 ? "-->" : "?>";
      pos = xml.find(end, pos);
      if (pos == std::string::npos) return false;
      continue;
    }
    if (xml.compare(pos, 2, "<!") == 0) {  // a document type, with its internal subset
      int brackets = 0;
      for (++pos; pos < xml.size() && (xml[pos] != '>' || brackets > 0); ++pos)
        if (xml[pos] == '"' || xml[pos] == '\'') {
          pos = xml.find(xml[pos], pos + 1);
          if (pos == std::string::npos) return false;
        } else if (xml[pos] == '[' || xml[pos] == ']') {
          brackets += xml[pos] == '[' ? 1 : -1;
        }
      continue;
    }
    const bool closing = xml.compare(pos, 2, "</") == 0;
    size_t name_end = pos + (closing ? 2 : 1);
    while (name_end < xml.size() && std::strchr(" \t\r\n/>", xml[name_end]) == nullptr) ++name_end;
    const std::string tag = xml.substr(pos + (closing ? 2 : 1), name_end - pos - (closing ? 2 : 1));
    size_t p = name_end;
    while (p < xml.size() && xml[p] != '>') {
      if (xml[p] == '"' || xml[p] == '\'') p = xml.find(xml[p], p + 1);
      if (p == std::string::npos) return false;
      ++p;
    }
    if (p >= xml.size()) return false;
    const bool empty = xml[p - 1] == '/';
    pos = p + 1;
    if (closing) {
      if (--depth <= 0) return false;
      continue;
    }
    if (depth == 1 && tag == name) {
      if (empty) {
        text->clear();
        return true;
      }
      const size_t close = xml.find("</" + name + ">", pos);
      if (close == std::string::npos) return false;
      *text = xml.substr(pos, close - pos);
      return true;
    }
    if (!empty) ++depth;
  }
  return false;
}

class Business;

class Operater final : public IOperater {
 public:
  Operater(Business* business, std::string name) : business_(business), name_(std::move(name)) {
    input_.refuses = name_ == "GetData";
  }

  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    if (out == nullptr || iid == nullptr) return Fail(SHIFT_E_POINTER, "QueryInterface: null pointer");
    if (!IsInterface(iid, IID_IOperater)) {
      *out = nullptr;
      return SHIFT_E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IOperater*>(this);
    return SHIFT_S_OK;
  }
  uint32_t AddRef() noexcept override { return ++count_; }
  uint32_t Release() noexcept override {
    uint32_t count = --count_;
    if (count == 0) delete this;
    return count;
  }
  ShiftHRESULT GetName(const char** name) noexcept override {
    if (name == nullptr) return Fail(SHIFT_E_POINTER, "GetName: null pointer");
    *name = name_.c_str();
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetInputPool(IPool** pool) noexcept override {
    if (pool == nullptr) return Fail(SHIFT_E_POINTER, "GetInputPool: null pointer");
    *pool = &input_;
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetOutputPool(IPool** pool) noexcept override {
    if (pool == nullptr) return Fail(SHIFT_E_POINTER, "GetOutputPool: null pointer");
    *pool = &output_;
    return SHIFT_S_OK;
  }
  ShiftHRESULT Initialize(const char*, int32_t* result) noexcept override {
    if (result == nullptr) return Fail(SHIFT_E_POINTER, "Initialize: null pointer");
    *result = 0;
    return SHIFT_S_OK;
  }
  ShiftHRESULT Execute() noexcept override;
  ShiftHRESULT GetOperater(void** object) noexcept override {
    if (object == nullptr) return Fail(SHIFT_E_POINTER, "GetOperater: null pointer");
    *object = this;
    return SHIFT_S_OK;
  }
  ShiftHRESULT ResetPools() noexcept override {
    input_.text.clear();
    output_.text.clear();
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetFactory(const char** code) noexcept override {
    if (code == nullptr) return Fail(SHIFT_E_POINTER, "GetFactory: null pointer");
    if (!RootChildText(input_.text, "Company", &factory_)) factory_.clear();
    *code = factory_.c_str();
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetStatus(int32_t* status) noexcept override {
    if (status == nullptr) return Fail(SHIFT_E_POINTER, "GetStatus: null pointer");
    *status = 0;
    std::string text;
    const size_t own = output_.text.find("<StatusOfModule>");
    if (own != std::string::npos) {
      *status = static_cast<int32_t>(std::strtol(output_.text.c_str() + own + 16, nullptr, 10));
      return SHIFT_S_OK;
    }
    if (!RootChildText(output_.text, "Status", &text)) return Fail(SHIFT_E_FAIL, "the response has no Status section");
    const size_t first = text.find_first_not_of(" \t\r\n");
    const std::string trimmed =
        first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(trimmed.c_str(), &end, 10);
    if (trimmed.empty() || *end != '\0' || errno == ERANGE)
      return Fail(SHIFT_E_FAIL, "the response's Status is not a number: \"" + text + "\"");
    *status = static_cast<int32_t>(value);
    return SHIFT_S_OK;
  }

 private:
  ~Operater() = default;

  Business* business_;
  std::string name_;
  uint32_t count_ = 0;
  Pool input_;
  Pool output_;
  std::string factory_;
};

class OperaterList final : public IOperaterList {
 public:
  ShiftHRESULT Count(int32_t* count) noexcept override {
    if (count == nullptr) return Fail(SHIFT_E_POINTER, "Count: null pointer");
    *count = static_cast<int32_t>(items_.size());
    return SHIFT_S_OK;
  }
  ShiftHRESULT Items(int32_t index, IOperater** op) noexcept override {
    if (op == nullptr) return Fail(SHIFT_E_POINTER, "Items: null pointer");
    *op = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= items_.size())
      return Fail(SHIFT_E_FAIL, "List index out of bounds (" + std::to_string(index) + ")");
    *op = items_[index];
    (*op)->AddRef();
    return SHIFT_S_OK;
  }
  ShiftHRESULT OperaterByName(const char* name, IOperater** op) noexcept override {
    if (op == nullptr) return Fail(SHIFT_E_POINTER, "OperaterByName: null pointer");
    *op = nullptr;
    for (IOperater* item : items_) {
      const char* item_name = nullptr;
      item->GetName(&item_name);
      if (strcasecmp(item_name, name != nullptr ? name : "") == 0) {
        *op = item;
        item->AddRef();
        break;
      }
    }
    return SHIFT_S_OK;
  }
  ShiftHRESULT FindOperater(const char* name, IOperater** op, int32_t* found) noexcept override {
    if (op == nullptr || found == nullptr) return Fail(SHIFT_E_POINTER, "FindOperater: null pointer");
    ShiftHRESULT hr = OperaterByName(name, op);
    *found = *op != nullptr ? 1 : 0;
    return hr;
  }
  ShiftHRESULT Add(IOperater* op) noexcept override {
    if (op == nullptr) return Fail(SHIFT_E_POINTER, "Add: null operator");
    try {
      items_.push_back(op);
    } catch (...) {
      return Fail(SHIFT_E_FAIL, "out of memory");
    }
    op->AddRef();
    return SHIFT_S_OK;
  }

 private:
  std::vector<IOperater*> items_;
};

class Business final : public IBusiness {
 public:
  Business() {
    for (const char* name : {"GetData", "Help", "Params", "Raise"}) list_.Add(new Operater(this, name));
  }

  ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept override {
    if (out == nullptr || iid == nullptr) return Fail(SHIFT_E_POINTER, "QueryInterface: null pointer");
    // Of revision 4, unless SHIFT_TEST_REVISION names an earlier one.
    const char* revision = getenv("SHIFT_TEST_REVISION");
    const bool current = revision == nullptr || std::atoi(revision) >= 4;
    *out = IsInterface(iid, IID_IBusiness) || (current && IsInterface(iid, IID_IShiftRevision4))
               ? static_cast<IBusiness*>(this)
               : nullptr;
    return *out != nullptr ? SHIFT_S_OK : SHIFT_E_NOINTERFACE;
  }
  uint32_t AddRef() noexcept override { return SHIFT_NOT_COUNTED; }
  uint32_t Release() noexcept override { return SHIFT_NOT_COUNTED; }
  ShiftHRESULT GetOperaterList(IOperaterList** list) noexcept override {
    if (list == nullptr) return Fail(SHIFT_E_POINTER, "GetOperaterList: null pointer");
    *list = &list_;
    return SHIFT_S_OK;
  }
  ShiftHRESULT Initialize(const char* params, int32_t* result) noexcept override {
    if (result == nullptr) return Fail(SHIFT_E_POINTER, "Initialize: null pointer");
    params_ = params != nullptr ? params : "";
    *result = 0;
    if (params_ == "<Fail/>") return Fail(SHIFT_E_FAIL, "no database on purpose");
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetLastError(int32_t* code, const char** message) noexcept override {
    if (code == nullptr || message == nullptr) return SHIFT_E_POINTER;
    *code = ThreadError().code;
    *message = ThreadError().message.c_str();
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetCodePage(const char** name) noexcept override {
    if (name == nullptr) return Fail(SHIFT_E_POINTER, "GetCodePage: null pointer");
    const char* chosen = getenv("SHIFT_TEST_CODEPAGE");
    code_page_ = chosen != nullptr && *chosen != '\0' ? chosen : "GBK";
    *name = code_page_.c_str();
    return SHIFT_S_OK;
  }
  ShiftHRESULT GetStatementDeadline(int32_t* seconds) noexcept override {
    if (seconds == nullptr) return Fail(SHIFT_E_POINTER, "GetStatementDeadline: null pointer");
    *seconds = 7;
    return SHIFT_S_OK;
  }

  const std::string& params() const { return params_; }

 private:
  OperaterList list_;
  std::string params_;
  std::string code_page_;
};

ShiftHRESULT Operater::Execute() noexcept {
  if (name_ == "Raise") return Fail(SHIFT_E_FAIL, "the run failed on purpose", 42);
  if (name_ == "Help")
    output_.text = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n"
                   "<Service><Object ID=\"Test\"/><Error/><Status>0</Status></Service>";
  else if (name_ == "Params")
    output_.text = "<Service><Params>" + business_->params() + "</Params><Settings>" +
                   (getenv("SHIFT_SETTINGS_FILE") != nullptr ? getenv("SHIFT_SETTINGS_FILE") : "") +
                   "</Settings><Status>0</Status></Service>";
  else
    output_.text = input_.text;
  if (input_.text.rfind("<Stall/>", 0) == 0) sleep(30);
  return SHIFT_S_OK;
}

}  // namespace

void GetOperaters(IBusiness** business) {
  if (business == nullptr) return;
  if (*business != nullptr) (*business)->Release();
  *business = new (std::nothrow) Business();
}
