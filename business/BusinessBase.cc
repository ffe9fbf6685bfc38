#include "business/BusinessBase.h"

#include <algorithm>
#include <cctype>

#include <exception>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "data/ConditionSQL.h"
#include "data/DataSetXml.h"
#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "data/Trace.h"
#include "platform/FastPath.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Xml.h"
#include "pools/ConditionPools.h"
#include "pools/ListPools.h"
#include "pools/StrPools.h"
#include "support/Resources.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

// ---------------------------------------------------------------------------
// TBusinessOperaterList

TBusinessOperaterList::~TBusinessOperaterList() {
  // Release in reverse order of addition; an operator may outlive the list
  // when someone else still holds a reference.
  while (!items_.empty()) {
    IOperater* op = items_.back();
    items_.pop_back();
    op->Release();
  }
}

void TBusinessOperaterList::Add(IOperater* op) {
  if (op == nullptr) return;
  items_.reserve(items_.size() + 1);
  op->AddRef();
  items_.push_back(op);
}

IOperater* TBusinessOperaterList::Items(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}

IOperater* TBusinessOperaterList::OperaterByName(const std::string& name) const {
  for (IOperater* op : items_)
    if (SameText(op->GetName(), name)) return op;
  return nullptr;
}

bool TBusinessOperaterList::FindOperater(const std::string& name, IOperater*& op) const {
  op = OperaterByName(name);
  return op != nullptr;
}

}  // namespace shift

namespace shift {
namespace {

template <class T>
T* FindPoolOf(const TPoolList& pools, const std::string& name) {
  TBasePool* pool = nullptr;
  return pools.GetPoolOfClass<T>(name, pool) ? static_cast<T*>(pool) : nullptr;
}

// The text-node pool `name` of the output pool, created and appended when
// there is none of that class.
TTextNodePool& ResultPool(TOutputPool& output, const std::string& name) {
  if (TTextNodePool* pool = FindPoolOf<TTextNodePool>(output.Pools, name)) return *pool;
  auto created = std::make_unique<TTextNodePool>();
  TTextNodePool& result = *created;
  output.Pools.AddPool(name, std::move(created));
  return result;
}

bool IsTextOrImage(const TPropertyInfo& info) {
  return info.PropertyType() == ptText || info.PropertyType() == ptImage;
}

// Removes every pool of `name` and class T from the output pool.
template <class T>
void RemovePoolsOf(TOutputPool& output, const std::string& name) {
  while (T* pool = FindPoolOf<T>(output.Pools, name)) output.Pools.Remove(pool);
}

}  // namespace

// ---------------------------------------------------------------------------
// Operator pools

TOperateError& TBaseOperaterPool::GetError() { return Operater->OperateError; }

void TBaseOperaterPool::ToXML(std::string& xml) {
  // The output is written with the parameters of the run that made it.
  const TRequestParams* run = nullptr;
  if (Operater != nullptr && Operater->GetOutputPool() == this && Operater->RunParams())
    run = &*Operater->RunParams();
  TRequestScope scope(Operater != nullptr ? Operater->Business : nullptr, run);
  Params = run != nullptr ? run : BusinessParams();
  try {
    TBufferPool::ToXML(xml);
  } catch (const EResponseTooLarge& e) {
    // Rows written only now, from a data set, went over the response
    // budget: the response says so, without any of them.
    if (Operater == nullptr || Operater->GetOutputPool() != this) throw;
    Operater->FailAnswer(e.Code(), e.Message());
    TBufferPool::ToXML(xml);
  }
}

const TRequestParams* TBaseOperaterPool::BusinessParams() const {
  return Operater != nullptr && Operater->Business != nullptr ? &Operater->Business->Context() : nullptr;
}

void TBaseOperaterPool::FromXML(const std::string& xml) {
  TRequestScope scope(Operater != nullptr ? Operater->Business : nullptr);
  Params = BusinessParams();
  TBufferPool::FromXML(xml);
}

bool TInputPool::IsKeptSectionName(const std::string& name) {
  static const std::unordered_set<std::string_view> kKept = {
      "PropertyList", "Condition", "GroupCondition", "AgentOption", "OrderList",
      "GroupList",    "Data",      "ExtendedProperties", "ObjectID", "DateFormat",
      "Seperator",    "IgnoreError", "User", "Origin", "Factory"};
  return kKept.count(name) != 0;
}

void TInputPool::FromXML(const std::string& xml) {
  TRequestScope scope(Operater != nullptr ? Operater->Business : nullptr);
  try {
    ReadRequest(xml);
    scope.Commit();
    if (Operater != nullptr) Operater->AcceptRequest();
  } catch (const Exception& e) {
    if (Operater != nullptr) Operater->RefuseRequests(e.Code(), e.Message());
    throw;
  } catch (const std::exception& e) {
    if (Operater != nullptr) Operater->RefuseRequests(-1, e.what());
    throw;
  }
}

namespace {

// Text that becomes part of a statement is taken only as it was sent: a
// character that the code page cannot hold would become "?", which is a
// wildcard of GLOB and changes what the statement matches.
void RefuseUnrepresentableCondition(const std::string& name, const xml::Node& section) {
  auto refuse = [&] {
    throw Exception("The request cannot be read: the " + name + " holds a character that the code page " +
                    codepage::SystemCodePage() + " cannot represent");
  };
  if (name == "AgentOption") {
    if (!section.TextRepresentable()) refuse();
  } else if (name == "Condition") {
    std::vector<xml::Node> pending{section};
    while (!pending.empty()) {
      const xml::Node node = pending.back();
      pending.pop_back();
      for (xml::Node child = node.FirstChild(); child; child = child.NextSibling()) {
        if (child.Type() != xml::NodeType::Element) continue;
        for (const char* attribute : {"Name", "Type", "Value"})
          if (xml::Node a = child.Attribute(attribute); a && !a.TextRepresentable()) refuse();
        pending.push_back(child);
      }
    }
  }
}

}  // namespace

void TInputPool::ReadRequest(const std::string& xml) {
  // Nothing of a request is taken before the whole text has been read.
  xml::Document doc = ParseRequestXML(xml, RequestLimits());
  // The company is looked up once every section has been read: a request
  // that a section refuses runs no statement.
  xml::Node root = doc.DocumentElement();
  if (GlobleParams != nullptr) GlobleParams->SetRequestWithoutLookup(xml, root);
  // The sections are read with this request's parameters; the business
  // object's context takes them only when the whole request is read.
  struct Reading {
    TInputPool& pool;
    TRequestParams params;
    ~Reading() { pool.Params = pool.BusinessParams(); }
  } reading{*this, GlobleParams != nullptr ? TRequestParams::Save(*GlobleParams) : TRequestParams()};
  Params = &reading.params;
  // No sections and no parameters: the cleared pools are all the request,
  // and every parameter keeps its value.
  if (!root) return;

  std::vector<xml::Node> children;
  std::vector<std::string> names;
  if (SHIFT_FAST(SectionListsReserved)) {
    children.reserve(16);
    names.reserve(16);
  }
  for (xml::Node child = root.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() != xml::NodeType::Element) continue;
    names.push_back(child.Name());
    children.push_back(child);
    RefuseUnrepresentableCondition(names.back(), child);
  }
  std::vector<bool> claimed(children.size(), false);

  // Each existing pool claims the first unclaimed section of its name: the
  // sections of one name are claimed in document order.
  struct Sections {
    std::vector<size_t> indexes;
    size_t next = 0;
  };
  // A request of a few sections: its lists are searched as they are, with
  // no table made for them.
  const bool few = SHIFT_FAST(FewSectionsSearched) && children.size() <= 16;
  std::unordered_map<std::string_view, Sections> by_name;
  if (!few) {
    by_name.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) by_name[names[i]].indexes.push_back(i);
  }
  // The first unclaimed section of the name, claimed; false when none is left.
  auto claim = [&](const std::string& name) {
    if (few) {
      for (size_t i = 0; i < children.size(); ++i) {
        if (claimed[i] || names[i] != name) continue;
        claimed[i] = true;
        return true;
      }
      return false;
    }
    auto it = by_name.find(name);
    if (it == by_name.end() || it->second.next == it->second.indexes.size()) return false;
    claimed[it->second.indexes[it->second.next++]] = true;
    return true;
  };
  const int count = Pools.Count();
  std::vector<bool> stale(static_cast<size_t>(count), false);
  bool any_stale = false;
  std::unordered_set<std::string_view> kept_names;
  std::vector<std::string_view> few_kept_names;
  // Whether the name was not among the kept names yet; it is now.
  auto keep_name = [&](std::string_view name) {
    if (!few) return kept_names.insert(name).second;
    if (std::find(few_kept_names.begin(), few_kept_names.end(), name) != few_kept_names.end()) return false;
    few_kept_names.push_back(name);
    return true;
  };
  for (int p = 0; p < count; ++p) {
    const TBasePool* pool = Pools.Items(p);
    if (pool == nullptr) continue;
    if (claim(pool->NodeName)) {
      if (IsKeptSectionName(pool->NodeName)) keep_name(pool->NodeName);
    } else if (!IsKeptSectionName(pool->NodeName) || !keep_name(pool->NodeName)) {
      // No section of this request, and no operator reads it by name (or an
      // earlier pool of the name answers for it).
      stale[static_cast<size_t>(p)] = true;
      any_stale = true;
    }
  }
  // The list is rebuilt once, in its order, rather than searched for each
  // pool that goes; a list that does not own its pools keeps them all.
  if (any_stale && Pools.OwnsPools) {
    std::vector<std::unique_ptr<TBasePool>> owned;
    owned.reserve(static_cast<size_t>(count));
    {
      std::vector<TBasePool*> all;
      all.reserve(static_cast<size_t>(count));
      for (int p = 0; p < count; ++p) all.push_back(Pools.Items(p));
      Pools.OwnsPools = false;
      Pools.Clear();
      Pools.OwnsPools = true;
      for (TBasePool* pool : all) owned.emplace_back(pool);
    }
    for (size_t p = 0; p < owned.size(); ++p) {
      if (stale[p]) continue;
      Pools.Add(owned[p].get());
      owned[p].release();
    }
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (claimed[i]) continue;
    if (names[i] == "ExtendedProperties")
      ExtendedProperties = children[i].Xml();
    else
      Pools.Add(TPoolFactory::CreatePool(Operater, names[i]));
  }
  // The sections are read from this parse of the text.
  ReadSections(root, xml);
  if (GlobleParams != nullptr) GlobleParams->ApplyRequestFactory();
}

std::unique_ptr<TBasePool> TPoolFactory::CreatePool(TBaseOperater* operater,
                                                     const std::string& name) {
  if (name == "PropertyList") {
    if (dynamic_cast<TDataSetGetDataOperaterBase*>(operater) != nullptr)
      return std::make_unique<TGetDataPropertyListPool>();
    return std::make_unique<TGetCaculatePropertyListPool>();
  }
  if (name == "Condition") return std::make_unique<TConditionPool>();
  if (name == "GroupList") return std::make_unique<TGroupListPool>();
  if (name == "GroupCondition") return std::make_unique<TGroupConditionPool>();
  if (name == "OrderList") return std::make_unique<TOrderListPool>();
  if (name == "Data") return std::make_unique<TDataPool>();
  auto pool = std::make_unique<TTextNodePool>();
  pool->NodeName = name;
  return pool;
}

// ---------------------------------------------------------------------------
// TBaseOperater

uint32_t TBaseOperater::AddRef() { return ++ref_count_; }

uint32_t TBaseOperater::Release() {
  uint32_t count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

void TBaseOperater::RaiseNotImplemented(const std::string& function) const {
  throw Exception(NotImplementedMessage(ClassName(), function));
}

std::string TBaseOperater::GetName() { RaiseNotImplemented("GetName"); }
TInputPool* TBaseOperater::GetInputPool() { RaiseNotImplemented("GetInputPool"); }
TOutputPool* TBaseOperater::GetOutputPool() { RaiseNotImplemented("GetOutputPool"); }

int32_t TBaseOperater::Initialize(const std::string& params) {
  (void)params;
  DoInitialize();
  return 0;
}

void TBaseOperater::Execute() {
  // Each run reports its own outcome, never that of an earlier run.
  OperateError.Code = 0;
  OperateError.Message.clear();
  bool Continue = true;
  TRequestScope scope(Business);
  try {
    run_params_ = Business != nullptr ? std::optional<TRequestParams>(Business->Context()) : std::nullopt;
    if (refused_) {
      // The request could not be set: nothing of it, nor of an earlier
      // request, may run or be answered.
      OperateError = refusal_;
      DropAnswer();
    } else {
      BeforeExecute(Continue);
      if (Continue) {
        DoExecute();
        AfterExecute();
      }
    }
  } catch (const Exception& e) {
    OperateError.Code = e.Code();
    OperateError.Message = e.Message();
  } catch (const std::exception& e) {
    OperateError.Code = -1;
    OperateError.Message = e.what();
  }
  WriteResult();
}

void TBaseOperater::AcceptRequest() {
  refused_ = false;
  refusal_ = TOperateError();
}

void TBaseOperater::RefuseRequests(int32_t code, const std::string& message) noexcept {
  refused_ = true;
  refusal_.Code = code != 0 ? code : -1;
  try {
    refusal_.Message = message;
  } catch (...) {
    refusal_.Message.clear();
  }
  // Never the answer of an earlier request: the output says this refusal until a request is run.
  try {
    OperateError = refusal_;
    DropAnswer();
    WriteResult();
  } catch (...) {
  }
}

void TBaseOperater::FailAnswer(int32_t code, const std::string& message) {
  OperateError.Code = code != 0 ? code : -1;
  OperateError.Message = message;
  DropAnswer();
  WriteResult();
}

void TBaseOperater::ResetState() {
  ResetPools();
  if (Business != nullptr) Business->ResetContext();
  run_params_.reset();
  refused_ = false;
  refusal_ = TOperateError();
  OperateError = TOperateError();
}

std::string TBaseOperater::RequestFactory() const {
  return Business != nullptr ? Business->Context().Factory : std::string();
}

namespace {

// The pool emptied of its sections and of the last document's
// ExtendedProperties.
void EmptyPool(TBufferPool* pool) {
  if (pool == nullptr) return;
  pool->Pools.Clear();
  pool->ExtendedProperties.clear();
}

}  // namespace

void TBaseOperater::WriteError() { ResultPool(*GetOutputPool(), "Error").Value = OperateError.Message; }

void TBaseOperater::WriteResult() {
  if (OperateError.Code == 0 && !OperateError.Message.empty()) OperateError.Code = -1;
  WriteError();
  ResultPool(*GetOutputPool(), "Status").Value = std::to_string(OperateError.Code);
}

// ---------------------------------------------------------------------------
// TGetDataOperaterBase

TGetDataOperaterBase::~TGetDataOperaterBase() {
  InputPool.reset();
  OutputPool.reset();
}

void TGetDataOperaterBase::ResetPools() {
  EmptyPool(InputPool.get());
  EmptyPool(OutputPool.get());
}

TInputPool* TGetDataOperaterBase::GetInputPool() {
  if (!InputPool) InputPool = std::make_unique<TInputPool>(this);
  return InputPool.get();
}

TOutputPool* TGetDataOperaterBase::GetOutputPool() {
  if (!OutputPool) OutputPool = std::make_unique<TOutputPool>(this);
  return OutputPool.get();
}

// ---------------------------------------------------------------------------
// TDataSetGetDataOperaterBase

TDataSetGetDataOperaterBase::TDataSetGetDataOperaterBase(TBusinessBase* business)
    : TGetDataOperaterBase(business) {
  GetOutputPool()->Pools.Add(std::make_unique<TDataPool>());
}

TDataPool* TDataSetGetDataOperaterBase::DataPool() {
  return FindPoolOf<TDataPool>(GetOutputPool()->Pools, "Data");
}

void TDataSetGetDataOperaterBase::DoExecute() {
  TGetDataOperaterBase::DoExecute();
  // The "Data" section shows this run's data set or nothing.
  if (TDataPool* data = DataPool()) {
    data->DataSet = nullptr;
    data->ClearWrittenRows();
  }
  PrepareDataSet();
  PrepareOutput();
}

void TDataSetGetDataOperaterBase::DropAnswer() {
  if (TDataPool* data = DataPool()) data->DataSet = nullptr;
}

void TDataSetGetDataOperaterBase::ResetPools() {
  DropAnswer();
  TGetDataOperaterBase::ResetPools();
  GetOutputPool()->Pools.Add(std::make_unique<TDataPool>());
}

void TDataSetGetDataOperaterBase::PrepareDataSet() { RaiseNotImplemented("PrepareDataSet"); }

void TDataSetGetDataOperaterBase::PrepareOutput() {
  TDataPool* data = DataPool();
  // A closed data set (a rejected statement) is not connected: the run
  // fails in CheckDataSet and the response must still be writable.
  if (DataSet == nullptr || data == nullptr || !DataSet->Active()) return;
  data->DataSet = DataSet;
  data->Controller = Business != nullptr ? Business->DataController() : nullptr;
  data->SetFieldList({});
  if (auto* list = FindPoolOf<TGetDataPropertyListPool>(GetInputPool()->Pools, "PropertyList")) {
    data->SetFieldList(list->Strings);
    std::string text;
    for (const std::string& name : list->Strings) {
      text += name;
      text += "\r\n";
    }
    WriteTrace(ClassName(), "TDataSetGetDataOperaterBase", "PrepareOutput",
               "TDataPool(mDataPool).FieldList", text);
  }
}

void TDataSetGetDataOperaterBase::CheckDataSet() {
  if (DataSet == nullptr) throw Exception(LoadResString(TResString::DataSetNotAssigned), -9007);
  DataSet->CheckBrowseMode();
}

void TDataSetGetDataOperaterBase::AfterExecute() {
  TGetDataOperaterBase::AfterExecute();
  CheckDataSet();
  TInputPool* input = GetInputPool();
  if (auto* condition = FindPoolOf<TConditionPool>(input->Pools, "Condition")) {
    DataSet->SetFilter(condition->Value);
    if (!DataSet->Filter().empty()) DataSet->SetFiltered(true);
  }
  if (TDataPool* data = DataPool()) {
    if (auto* list = FindPoolOf<TGetDataPropertyListPool>(input->Pools, "PropertyList"))
      data->SetFieldList(list->Strings);
    if (data->FieldList().empty() && Business != nullptr) {
      for (int32_t i = 0; i < Business->Properties.Count(); ++i)
        data->FieldList().push_back(Business->Properties.Items(i).Field);
    }
  }
  // Each run with an "AgentOption" section appends one more "Key" section.
  if (FindPoolOf<TTextNodePool>(input->Pools, "AgentOption") != nullptr) {
    auto key = std::make_unique<TTextNodePool>();
    key->NodeName = "Key";
    key->Value = Business != nullptr ? Business->KeyList() : std::string();
    GetOutputPool()->Pools.Add(std::move(key));
  }
}

// ---------------------------------------------------------------------------
// TGetDataOperater

std::string TGetDataOperater::BuildStatement(std::vector<TBasePool*>& consumed) {
  const TPoolList& pools = GetInputPool()->Pools;
  bool distinct = true;

  // The select list.
  std::string select;
  const std::vector<std::string>* names = nullptr;
  if (auto* list = FindPoolOf<TGetDataPropertyListPool>(pools, "PropertyList")) {
    names = &list->Strings;
    for (const std::string& name : *names) {
      select += ',';
      select += name;
      if (distinct && Business != nullptr) {
        const TPropertyInfo* info = Business->Properties.FindByField(name);
        if (info != nullptr && IsTextOrImage(*info)) distinct = false;
      }
    }
    if (!select.empty()) select.erase(0, 1);
  }
  if (select.empty() && Business != nullptr) {
    for (int32_t i = 0; i < Business->Properties.Count(); ++i) {
      if (IsTextOrImage(Business->Properties.Items(i))) {
        distinct = false;
        break;
      }
    }
  }

  // The condition and the order are used up by the run; the agent option
  // stays for later requests.
  TBasePool* found = nullptr;
  std::string condition;
  if (pools.GetPoolOfClass<TConditionPool>("Condition", found))
    condition = static_cast<TConditionPool*>(found)->Value;
  consumed.push_back(found);

  std::string agent;
  if (auto* option = FindPoolOf<TTextNodePool>(pools, "AgentOption")) agent = option->Value;

  found = nullptr;
  std::string order;
  if (pools.GetPoolOfClass<TOrderListPool>("OrderList", found))
    order = static_cast<TOrderListPool*>(found)->Value;
  consumed.push_back(found);

  if (Trim(select).empty()) select = "*";
  const bool agent_given = !Trim(agent).empty();
  const bool order_given = !Trim(order).empty();

  // Request text that becomes part of the statement.
  if (names != nullptr)
    for (const std::string& name : *names) CheckColumnName(name);
  if (order_given) CheckOrderText(order);
  agent = agent_given ? AgentConditionText(agent) : std::string("(1=1)");

  if (!Trim(condition).empty()) condition = "(" + condition + ")";
  if (condition.empty())
    condition = "(" + agent + ")";
  else
    condition += " and (" + agent + ")";
  condition = "where " + condition;
  if (order_given) order = "order by " + order;

  size_t base_size = 0;
  for (const std::string& line : SQL) base_size += line.size() + 2;
  std::string statement;
  statement.reserve(48 + select.size() + base_size + condition.size() + order.size());
  statement += "select ";
  if (distinct) statement += "distinct";
  statement += ' ';
  statement += select;
  statement += " from (";
  for (const std::string& line : SQL) {
    statement += line;
    statement += "\r\n";
  }
  statement += ") as Object ";
  statement += condition;
  statement += ' ';
  statement += order;
  return statement;
}

std::vector<std::string> TGetDataOperater::BaseTables() const {
  std::vector<std::string> tables;
  for (const std::string& line : SQL) {
    size_t pos = 0;
    while ((pos = line.find("$$", pos)) != std::string::npos) {
      size_t end = pos + 2;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
        ++end;
      std::string name = line.substr(pos + 2, end - pos - 2);
      pos = end;
      if (name.empty()) continue;
      bool known = false;
      for (const std::string& table : tables) known = known || SameText(table, name);
      if (!known) tables.push_back(std::move(name));
    }
  }
  return tables;
}

void TGetDataOperater::PrepareDataSet() {
  std::vector<TBasePool*> consumed;
  const std::string statement = BuildStatement(consumed);
  TDataController* controller = Business != nullptr ? Business->DataController() : nullptr;
  if (controller == nullptr) throw Exception("The data controller is not available");
  // The previous run's data set is not needed any more; closing it frees
  // its query for this statement.
  if (DataSet != nullptr) {
    DataSet->Close();
    DataSet = nullptr;
  }
  // A company that the company table does not know has no database: the
  // statement would find the tables of whatever company database the
  // connection still holds.
  if (Business != nullptr && Business->Context().FactoryUnknown) throw Exception("unknown company");
  // The statement carries request text: it may only read the base
  // query's tables of the current company database.
  policy_.database = controller->Database;
  if (policy_.tables.empty()) policy_.tables = BaseTables();
  TPoolList& pools = GetInputPool()->Pools;
  // When nothing but the "Data" section reads the rows (no filter left for
  // the data set, no temporary table, no handler of the section), they are
  // written into the section while the statement is read, with the field
  // list that AfterExecute gives the section, and no record is kept.
  TDataPool* data = DataPool();
  bool direct = SHIFT_FAST(WrittenRows) && data != nullptr && !data->UseTempTable && !data->OnGetXML && !data->OnAfterGetXML &&
                !data->OnBeforeGetXML;
  for (int i = 0; direct && i < pools.Count(); ++i) {
    const TBasePool* pool = pools.Items(i);
    if (pool != nullptr && pool != consumed[0] && pool->InheritsFrom(TConditionPool::ClassInfo()) &&
        SameText(pool->NodeName, "Condition"))
      direct = false;
  }
  if (direct) {
    std::vector<std::string> fields;
    if (auto* list = FindPoolOf<TGetDataPropertyListPool>(pools, "PropertyList")) fields = list->Strings;
    if (fields.empty() && Business != nullptr)
      for (int32_t i = 0; i < Business->Properties.Count(); ++i) fields.push_back(Business->Properties.Items(i).Field);
    TWrittenRows rows;
    DataSet = controller->QueryDataXML(statement, &policy_, fields, "Data", rows,
                                       Business != nullptr ? Business->Context() : TRequestParams());
    // Rows over the response budget fail the run; any other failure of the
    // writer shows when the text is asked for.
    if (rows.Failure != nullptr) {
      try {
        std::rethrow_exception(rows.Failure);
      } catch (const EResponseTooLarge&) {
        for (TBasePool* pool : consumed)
          if (pool != nullptr) pools.Remove(pool);
        throw;
      } catch (...) {
      }
    }
    if (DataSet->Active()) data->SetWrittenRows(DataSet, std::move(rows));
  } else {
    DataSet = controller->QueryData(statement, &policy_);
  }
  for (TBasePool* pool : consumed)
    if (pool != nullptr) pools.Remove(pool);
  // The engine's reason, when it speaks of the statement alone.
  if (!DataSet->Active() && !controller->RejectedText().empty())
    throw Exception("The database rejected the statement: " + controller->RejectedText());
}

// ---------------------------------------------------------------------------
// Help

THelpOperater::~THelpOperater() {
  InputPool.reset();
  OutputPool.reset();
}

void THelpOperater::ResetPools() {
  EmptyPool(InputPool.get());
  EmptyPool(OutputPool.get());
}

TInputPool* THelpOperater::GetInputPool() {
  if (!InputPool) InputPool = std::make_unique<TInputPool>(this);
  return InputPool.get();
}

TOutputPool* THelpOperater::GetOutputPool() {
  if (!OutputPool) OutputPool = std::make_unique<TOutputPool>(this);
  return OutputPool.get();
}

void THelpOperater::DoExecute() {
  TBaseOperater::DoExecute();
  // Each successful run appends one more "Object" section; a run that
  // fails answers none of the earlier ones.
  std::string help;
  try {
    help = THelpGenerator(Business).Generate();
  } catch (...) {
    DropAnswer();
    throw;
  }
  auto created = std::make_unique<TDefaultPool>();
  created->Value = std::move(help);
  GetOutputPool()->Pools.AddPool("Object", std::move(created));
}

void THelpOperater::DropAnswer() { RemovePoolsOf<TDefaultPool>(*GetOutputPool(), "Object"); }

std::string THelpGenerator::Generate() {
  // The element depends on the help description, the operators' names, the
  // property help text and the code page alone; a business object without
  // a "SetData" operator is asked for the same element again and again, so
  // the last one is kept.
  struct Last {
    std::string key, element;
    bool valid = false;
  };
  thread_local Last last;
  const TBusinessOperaterList& list = Business->GetOperaterList();
  IOperater* found = nullptr;
  std::string key;
  const bool keep = SHIFT_FAST(LastHelpElement) && !list.FindOperater("SetData", found);
  if (keep) {
    auto add = [&key](const std::string& part) {
      key += std::to_string(part.size());
      key += ':';
      key += part;
    };
    add(codepage::SystemCodePage());
    add(Business->ObjectHelp.ID);
    add(Business->ObjectHelp.Name);
    add(Business->ObjectHelp.Desc);
    key += std::to_string(Business->ObjectHelp.HelpInfo.size());
    for (const std::string& line : Business->ObjectHelp.HelpInfo) add(line);
    key += list.FindOperater("GetData", found) ? 'G' : '-';
    key += list.FindOperater("Help", found) ? 'H' : '-';
    add(Business->Properties.GetHelpXML(Business->Context().Seperator));
    if (last.valid && last.key == key) return last.element;
  }
  std::string element = GenerateElement();
  if (keep) {
    last.valid = false;
    last.key = std::move(key);
    last.element = element;
    last.valid = true;
  }
  return element;
}

std::string THelpGenerator::GenerateElement() {
  xml::Document doc = ParseXMLDocument("<Object/>");
  xml::Node object = doc.DocumentElement();
  const TObjectHelp& help = Business->ObjectHelp;
  object.SetAttribute("ID", help.ID);
  object.SetAttribute("Name", help.Name);
  object.SetAttribute("Desc", help.Desc);

  xml::Node memo_list = object.AppendChild(doc.CreateElement("MemoList"));
  for (const std::string& line : help.HelpInfo) {
    xml::Node memo = doc.CreateElement("Memo");
    memo.SetText(line);
    memo_list.AppendChild(memo);
  }

  xml::Node method_list = object.AppendChild(doc.CreateElement("MethodList"));
  const TBusinessOperaterList& operaters = Business->GetOperaterList();
  IOperater* op = nullptr;
  if (operaters.FindOperater("GetData", op)) SetChildText(method_list, "GetData", "Y");
  if (operaters.FindOperater("SetData", op)) {
    xml::Node set_data = method_list.AppendChild(doc.CreateElement("SetData"));
    xml::Node operate = set_data.AppendChild(doc.CreateElement("Operate"));
    TAllowedOperations allowed;
    if (auto* writer = dynamic_cast<TSetDataOperaterBase*>(op->GetOperater()))
      allowed = writer->AllowedOperations;
    if (allowed.Contains(okInsert)) {
      object.SetAttribute("Insert", "Y");
      SetChildText(operate, "Insert", "Y");
    }
    if (allowed.Contains(okDelete)) {
      object.SetAttribute("Delete", "Y");
      SetChildText(operate, "Delete", "Y");
    }
    if (allowed.Contains(okUpdate)) SetChildText(operate, "Update", "Y");
    if (allowed.Contains(okSync)) SetChildText(operate, "Sync", "Y");
    if (allowed.Contains(okAdjust)) {
      SetChildText(operate, "Adjust", "Y");
      SetChildText(operate, "DelRedundantAdjust", "Y");
    }
    if (allowed.Contains(okUpdate) || allowed.Contains(okSync) || allowed.Contains(okAdjust))
      object.SetAttribute("Edit", "Y");
  }
  if (operaters.FindOperater("Help", op)) SetChildText(method_list, "Help", "Y");

  // The property help text is a run of sibling elements; wrapped in one
  // element it parses, and its children move below "Object".
  xml::Document properties = ParseXMLDocument("<a>" + Business->Properties.GetHelpXML(Business->Context().Seperator) + "</a>");
  if (xml::Node root = properties.DocumentElement()) {
    while (root.HasChildNodes()) object.AppendChild(root.FirstChild());
  }
  return object.Xml();
}

// ---------------------------------------------------------------------------
// TBusinessBase

TBusinessBase::TBusinessBase() : context_(TRequestParams::Initial()), initialized_(context_) {}

int32_t TBusinessBase::Initialize(const std::string& params) {
  Params = params;
  xml::Document doc = ParseXMLDocument(Params);
  // The company that the lookup leaves becomes the context's, also when
  // the lookup failed; the formats stay.
  auto keep_company = [this](TRequestScope& scope) {
    scope.Commit();
    initialized_ = TRequestParams::Initial();
    initialized_.Factory = context_.Factory;
    initialized_.Database = context_.Database;
    initialized_.FactoryLookedUp = context_.FactoryLookedUp;
    initialized_.FactoryUnknown = context_.FactoryUnknown;
  };
  {
    TRequestScope scope(this);
    try {
      if (xml::Node root = doc.DocumentElement()) {
        xml::Node factory = root.SelectSingleNode("//*/Factory");
        if (factory && GlobleParams != nullptr) GlobleParams->SetFactory(GetNodeText(factory));
      }
    } catch (...) {
      keep_company(scope);
      throw;
    }
    keep_company(scope);
  }
  const int32_t count = Operaters.Count();
  for (int32_t i = 0; i < count; ++i) Operaters.Items(i)->Initialize(Params);
  LoadDefinition();
  return 0;
}

std::string TBusinessBase::GetObjectName() {
  std::string name = ModuleFileName();
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void TBusinessBase::LoadDefinition() {
  const std::string path = DefinitionFileName(GetObjectName());
  Env* env = Env::Default();
  if (path.empty() || !env->FileExists(path)) return;
  // One reading and one parse serve both the properties and the help.
  std::string text;
  if (!env->ReadFile(path, &text)) text.clear();
  xml::Document doc = ParseXMLDocument(text);
  Properties.Company = context_.Factory;
  Properties.LoadFromDocument(doc);
  ObjectHelp.LoadFromNode(doc.DocumentElement());
}

TDataController* TBusinessBase::DataController() const {
  return GlobleParams != nullptr ? GlobleParams->DataController.get() : nullptr;
}

TRequestScope::TRequestScope(TBusinessBase* business, const TRequestParams* params) : business_(business) {
  if (business_ == nullptr || GlobleParams == nullptr) return;
  (params != nullptr ? *params : business_->Context()).Restore(*GlobleParams);
}

void TRequestScope::Commit() {
  if (business_ != nullptr && GlobleParams != nullptr) business_->Context() = TRequestParams::Save(*GlobleParams);
}

std::string TBusinessBase::KeyList() const {
  const std::string& separator = context_.Seperator;
  std::string keys;
  for (int32_t i = 0; i < Properties.Count(); ++i) {
    const TPropertyInfo& info = Properties.Items(i);
    if (!info.IsKey) continue;
    if (keys.empty()) {
      keys = info.ID;
    } else {
      keys += separator;
      keys += info.ID;
    }
  }
  return keys;
}

}  // namespace shift
