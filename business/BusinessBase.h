// The business object base, the operators, the operator pools, the pool
// factory and the help generator.
//
// Interfaces. `IBusiness` and `IOperater` are the library's internal C++
// interfaces; the binary interface for hosts (include/ShiftPlugin.h) is a
// thin adapter over them. Ownership rules:
//   - A business object is not reference-counted. GetOperaters() hands out
//     a new one and keeps no reference; whoever holds it may destroy it
//     through the virtual destructor (nothing in the library does).
//   - Operators are reference-counted. AddRef() and Release() return the
//     new count; Release() destroys the operator when the count reaches 0.
//     A new operator starts at 0; the operator list takes one reference.
//   - Pools returned by GetInputPool() and GetOutputPool(), the operator
//     list returned by GetOperaterList() and the object returned by
//     GetOperater() stay owned by the library; callers must not free them.
//   - Failures are exceptions derived from shift::Exception, except inside
//     IOperater::Execute(), which reports them, and any std::exception, in
//     the response (see TBaseOperater). Elsewhere an exception of another
//     kind (std::bad_alloc, say) passes out of the operation; the binary
//     adapter must stop it.
//
// Request parameters. Each business object owns one request context (a
// TRequestParams): what its Initialize and the last SetXML of one of its
// operators' input pools left, so that within one business object the last
// of them wins, as with the library's one parameter set, while business
// objects never see each other's company or formats. A TRequestScope puts
// the context into GlobleParams for the length of one call (Execute, a
// pool's SetXML or GetXML, Initialize) and, for the calls that set
// parameters, takes the result back. A response is written with the
// parameters of the run that made it. Nothing here is locked; the binary
// adapter serialises the calls of a host.
#ifndef SHIFT_BUSINESS_BUSINESSBASE_H_
#define SHIFT_BUSINESS_BUSINESSBASE_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/GlobleParams.h"
#include "metadata/ObjectBase.h"
#include "platform/Database.h"
#include "pools/BaseClass.h"
#include "pools/BufferPools.h"

namespace shift {

class TBaseOperater;
class TBusinessBase;
class TBusinessOperaterList;
class TDataController;
class TDataSet;

// One named service of a business object ("GetData", "Help").
class IOperater {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  // The operator's name.
  virtual std::string GetName() = 0;
  // The pool that receives the request document; created on first call,
  // the same object afterwards. Owned by the operator.
  virtual IPool* GetInputPool() = 0;
  // The pool from which the response document is read; as above.
  virtual IPool* GetOutputPool() = 0;
  // Called by the business object with its parameter text. Returns 0.
  virtual int32_t Initialize(const std::string& params) = 0;
  // Runs the operator once on what the input pool holds; the outcome is
  // only in the output pool's "Error" and "Status" sections.
  virtual void Execute() = 0;
  // The object that implements this interface.
  virtual TBaseOperater* GetOperater() = 0;

 protected:
  // Operators are destroyed by Release() only.
  virtual ~IOperater() = default;
};

// A business object as the host sees it.
class IBusiness {
 public:
  virtual ~IBusiness() = default;

  // The operators of the object, in registration order. Owned by the
  // business object.
  virtual TBusinessOperaterList& GetOperaterList() = 0;
  // Records the parameter text, applies its "Factory" code, initialises
  // every operator and loads the object definition file. Returns 0.
  // Failures of the company lookup or of the definition file raise.
  virtual int32_t Initialize(const std::string& params) = 0;
};

// The operator list of a business object. It holds one counted reference
// to each operator, in the order they were added, and releases them when it
// is destroyed.
class TBusinessOperaterList {
 public:
  TBusinessOperaterList() = default;
  ~TBusinessOperaterList();
  TBusinessOperaterList(const TBusinessOperaterList&) = delete;
  TBusinessOperaterList& operator=(const TBusinessOperaterList&) = delete;

  // Appends the operator and takes one reference to it. A null operator is
  // ignored.
  void Add(IOperater* op);
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // The operator at a 0-based index, without a new reference. Raises
  // EListError outside 0..Count()-1.
  IOperater* Items(int32_t index) const;
  // The first operator whose name equals `name` with ASCII letter case
  // ignored, or null. No new reference.
  IOperater* OperaterByName(const std::string& name) const;
  // op := OperaterByName(name); true when it is not null.
  bool FindOperater(const std::string& name, IOperater*& op) const;

 private:
  std::vector<IOperater*> items_;
};

// ---------------------------------------------------------------------------
// Operator pools

// A buffer pool bound to its operator: its error record is the operator's.
class TBaseOperaterPool : public TBufferPool {
  SHIFT_POOL_CLASS(TBaseOperaterPool, TBufferPool);

  // The operator that owns the pool; never owned by the pool.
  TBaseOperater* Operater;

  explicit TBaseOperaterPool(TBaseOperater* operater) : Operater(operater) {}

  // The operator's error record itself (not a copy).
  TOperateError& GetError() override;
  // The request context of the operator's business object; null without
  // one.
  const TRequestParams* BusinessParams() const;

  // Both run within a TRequestScope: SetXML with the business object's
  // request context, GetXML of the output pool with that of the run whose
  // answer it writes (see the top of this file).
  void ToXML(std::string& xml) override;
  void FromXML(const std::string& xml) override;
};

// The pool that receives a request. Besides handing each section pool its
// section, it creates, through TPoolFactory, a pool for every child element
// of the root that has none yet. The pools of the sections that the
// operators read by name (see IsKeptSectionName) stay from one request to
// the next; a pool of any other name goes with the first request that
// lacks its section, so that neither the time nor the memory of a request
// depends on the requests before it.
class TInputPool : public TBaseOperaterPool {
  SHIFT_POOL_CLASS(TInputPool, TBaseOperaterPool);
  using TBaseOperaterPool::TBaseOperaterPool;

  // In this order: the text is read within the request limits of the
  // gateway configuration (ParseRequestXML), before anything of it is
  // taken; the business object's request context is put into the global
  // parameters, which read the text, the company code aside; without a root
  // element (an empty or blank text) nothing more happens and no parameter
  // changes, not even the company; every
  // pool that claims no section (the first unclaimed element of a pool's
  // NodeName, exact case, is that pool's) is removed, unless its name is a
  // kept section name and no earlier pool has that name; every child
  // element of the root that no pool claims gets a new pool, except
  // "ExtendedProperties", which is kept as text; every pool reads its
  // section; last, the company code is looked up (SetFactory). Other child
  // nodes (comments, processing instructions) get no pool.
  //
  // Success makes the global parameters now held the business object's
  // request context. Any failure (a text that cannot be read or is over a
  // limit, a section that its pool rejects, a failed company lookup) passes
  // to the caller, leaves the context as it was and leaves the operator
  // refusing: every Execute reports that failure and runs nothing, until a
  // SetXML succeeds. A failure before the lookup runs no statement.
  void FromXML(const std::string& xml) override;

  // True for the section names that the operators read by name:
  // "PropertyList", "Condition", "GroupCondition", "AgentOption",
  // "OrderList", "GroupList", "Data", "ExtendedProperties" and the request
  // parameters "ObjectID", "DateFormat", "Seperator", "IgnoreError",
  // "User", "Origin", "Factory" (exact case).
  static bool IsKeptSectionName(const std::string& name);

 private:
  void ReadRequest(const std::string& xml);
};

// The pool from which the response is read: the sections the operator
// appended, in order, inside "Service".
class TOutputPool : public TBaseOperaterPool {
  SHIFT_POOL_CLASS(TOutputPool, TBaseOperaterPool);
  using TBaseOperaterPool::TBaseOperaterPool;
};

// Chooses the pool class of a request section by its element name.
class TPoolFactory {
 public:
  TPoolFactory() = delete;
  // A new pool for the section `name` (exact, case-sensitive names):
  //   "PropertyList"    TGetDataPropertyListPool for a data-set GetData
  //                     operator (TDataSetGetDataOperaterBase or derived),
  //                     TGetCaculatePropertyListPool for any other
  //   "Condition"       TConditionPool
  //   "GroupList"       TGroupListPool
  //   "GroupCondition"  TGroupConditionPool
  //   "OrderList"       TOrderListPool
  //   "Data"            TDataPool
  //   any other name    TTextNodePool named `name`
  static std::unique_ptr<TBasePool> CreatePool(TBaseOperater* operater, const std::string& name);
};

// ---------------------------------------------------------------------------
// Operators

// Declares the run-time class name of an operator class.
#define SHIFT_OPERATER_CLASS(Class) \
 public:                            \
  const char* ClassName() const override { return #Class; }

// The base of every operator: reference counting and the run sequence.
//
// Execute runs within a TRequestScope of its business object, keeps the
// request context it runs with for the response (RunParams), clears the
// error record, runs BeforeExecute (which may cancel the run), then DoExecute and
// AfterExecute, and captures every shift::Exception they raise into
// OperateError (Code := the exception's code, Message := its message), and
// every other std::exception with code -1 and its what(); then WriteResult
// writes the "Error" and "Status" sections, creating them in the output
// pool on the first run and updating them afterwards. A failure with code 0
// is reported with status -1. Each run thus reports its own outcome. While
// the operator refuses requests (its input pool's last SetXML failed), a
// run calls none of the steps, only DropAnswer, and reports that failure.
class TBaseOperater : public IOperater {
 public:
  // The error record of the operator's last run; Code 0 and empty Message
  // at first.
  TOperateError OperateError;
  // The business object that created the operator; never owned.
  TBusinessBase* Business;

  explicit TBaseOperater(TBusinessBase* business) : Business(business) {}
  TBaseOperater(const TBaseOperater&) = delete;
  TBaseOperater& operator=(const TBaseOperater&) = delete;

  uint32_t AddRef() override;
  uint32_t Release() override;

  // Here each raises the not-implemented error (shift::Exception, code 0)
  // "Please implement the function: [Class=<class>, function=GetName] !"
  // and so on.
  std::string GetName() override;
  TInputPool* GetInputPool() override;
  TOutputPool* GetOutputPool() override;

  // Runs DoInitialize and returns 0; the parameter text is not used.
  int32_t Initialize(const std::string& params) override;
  void Execute() override;
  TBaseOperater* GetOperater() override { return this; }

  // The input pool's SetXML succeeded: the operator stops refusing.
  void AcceptRequest();
  // The input pool's SetXML failed with `code` (-1 for 0) and `message`:
  // the operator refuses until AcceptRequest, and its output pool drops the
  // answer of an earlier run and gives this failure in Error and Status.
  void RefuseRequests(int32_t code, const std::string& message) noexcept;
  // The answer of the last run could not be written (it is over a budget):
  // the run's result becomes that failure and the response holds none of
  // its rows.
  void FailAnswer(int32_t code, const std::string& message);
  // True while the operator refuses; Refusal() is the failure it reports.
  bool Refused() const { return refused_; }
  // Brings the operator back to what a new one holds: ResetPools, no
  // refusal, an empty error record, and its business object's request
  // context back to what its last Initialize left (TBusinessBase::
  // ResetContext). Runs no statement.
  void ResetState();
  // The company code of the next run: that of the business object's
  // request context; empty when it names none.
  std::string RequestFactory() const;
  // The request context of the last run, with which its answer is written;
  // none before the first run and after ResetState.
  const std::optional<TRequestParams>& RunParams() const { return run_params_; }
  const TOperateError& Refusal() const { return refusal_; }

  // The run-time class name, e.g. "TGetDataOperater".
  virtual const char* ClassName() const { return "TBaseOperater"; }

 protected:
  // Destroyed by Release() only.
  ~TBaseOperater() override = default;

  virtual void DoInitialize() {}
  // Empties the operator's pools of every section that an earlier request
  // or run put there, keeping the pool objects, so that they hold what a
  // new operator's hold. Here: nothing.
  virtual void ResetPools() {}
  // Runs instead of the steps when the run is refused: removes what the
  // response holds of an earlier run's answer. Here: nothing.
  virtual void DropAnswer() {}
  // The "Error" section := OperateError.Message.
  virtual void WriteError();
  virtual void AfterExecute() {}
  virtual void BeforeExecute(bool& Continue) { (void)Continue; }
  virtual void DoExecute() {}
  // Turns code 0 with a message into -1, then writes "Error" and "Status".
  virtual void WriteResult();

  [[noreturn]] void RaiseNotImplemented(const std::string& function) const;

 private:
  uint32_t ref_count_ = 0;
  std::optional<TRequestParams> run_params_;
  bool refused_ = false;
  TOperateError refusal_;
};

// An operator named "GetData" with its own input and output pools.
class TGetDataOperaterBase : public TBaseOperater {
  SHIFT_OPERATER_CLASS(TGetDataOperaterBase)
 public:
  // Created on first request; destroyed with the operator (the input pool
  // first).
  std::unique_ptr<TInputPool> InputPool;
  std::unique_ptr<TOutputPool> OutputPool;

  using TBaseOperater::TBaseOperater;

  std::string GetName() override { return "GetData"; }
  TInputPool* GetInputPool() override;
  TOutputPool* GetOutputPool() override;

 protected:
  ~TGetDataOperaterBase() override;
  // Both pools emptied.
  void ResetPools() override;
};

// A GetData operator whose answer is a data set: PrepareDataSet produces
// it, and the base connects it to the "Data" section of the response, which
// the output pool holds from construction on.
//
// A run, after the run sequence of TBaseOperater:
//   DoExecute     detaches the "Data" section from the previous run's data
//                 set, then PrepareDataSet, then PrepareOutput;
//   PrepareOutput gives an open DataSet to the "Data" section, with the
//                 field list of the request's "PropertyList" (trace entry);
//   AfterExecute  CheckDataSet; the request's "Condition" (when still in
//                 the input pool) as the data set's filter; the "Data"
//                 section's field list from "PropertyList", or else the
//                 Field of every property of the business object; and, when
//                 the request has an "AgentOption" section, the "Key"
//                 section with the business object's KeyList (appended by
//                 the first such run, updated by the later ones).
// A response thus never carries rows of an earlier run: a run that fails
// before it has an open data set writes no "Data" section.
class TDataSetGetDataOperaterBase : public TGetDataOperaterBase {
  SHIFT_OPERATER_CLASS(TDataSetGetDataOperaterBase)
 public:
  // The data set of the last run; not owned (it belongs to the data
  // controller). Null until a run sets it.
  TDataSet* DataSet = nullptr;

  // Appends the "Data" section (a TDataPool) to the output pool.
  explicit TDataSetGetDataOperaterBase(TBusinessBase* business);

 protected:
  void DoExecute() override;
  void AfterExecute() override;
  // Detaches the "Data" section from the previous run's data set.
  void DropAnswer() override;
  // DropAnswer, both pools emptied, and a new "Data" section, as the
  // constructor appends it.
  void ResetPools() override;

  // Must set DataSet. Here: the not-implemented error for "PrepareDataSet".
  virtual void PrepareDataSet();
  virtual void PrepareOutput();

  // Raises -9007 "The DataSet isnot assigned!" without a data set, and the
  // data set's error when it is closed; otherwise brings it to browse mode.
  void CheckDataSet();
  // The output pool's "Data" section, or null.
  TDataPool* DataPool();
};

// The GetData operator that answers with one SQL statement around its base
// query:
//   select [distinct] <columns> from (<base query>\r\n) as Object
//     where (<condition>) and (<agent condition>) [order by <items>]
// with "*" for no columns, "(1=1)" for a blank agent condition and without
// "(<condition>) and " when the request has no condition. "distinct" is left
// out when a selected column (or, selecting "*", any property) is of type
// ptText or ptImage. Column names, sort items and the agent condition are
// checked first (CheckColumnName, CheckOrderText, CheckAgentCondition); a
// rejected text fails the run and no statement runs. After a statement has
// run, the request's "Condition" and "OrderList" pools are removed from the
// input pool. The data set of the previous run is closed just before the
// next statement runs, so that the data controller reuses its query.
class TGetDataOperater : public TDataSetGetDataOperaterBase {
  SHIFT_OPERATER_CLASS(TGetDataOperater)
 public:
  // The lines of the base query; filled once by the business object.
  std::vector<std::string> SQL;

  using TDataSetGetDataOperaterBase::TDataSetGetDataOperaterBase;

  // The statement for what the input pool holds now, after the checks
  // above; `consumed` receives the pools the run uses up (entries may be
  // null). Runs nothing.
  std::string BuildStatement(std::vector<TBasePool*>& consumed);

  // The tables that the base query names after the company marker
  // ("$$PALNO"), each once: the only tables the request statement may read.
  std::vector<std::string> BaseTables() const;

 protected:
  void PrepareDataSet() override;

 private:
  // The policy of the request statement, for the current company database.
  TReadPolicy policy_;
};

// The write operations a "SetData" operator may allow (bit 0 to bit 4).
enum TOperationKind { okInsert, okDelete, okUpdate, okSync, okAdjust };

class TAllowedOperations {
 public:
  constexpr TAllowedOperations() = default;
  constexpr TAllowedOperations(std::initializer_list<TOperationKind> kinds) {
    for (TOperationKind kind : kinds) bits_ = static_cast<uint8_t>(bits_ | (1u << kind));
  }
  constexpr bool Contains(TOperationKind kind) const { return (bits_ >> kind) & 1u; }
  constexpr uint8_t Bits() const { return bits_; }

 private:
  uint8_t bits_ = 0;
};

// The base of an operator named "SetData": it carries the write operations
// it allows, which the Help operator describes. The library itself has no
// such operator.
class TSetDataOperaterBase : public TBaseOperater {
  SHIFT_OPERATER_CLASS(TSetDataOperaterBase)
 public:
  TAllowedOperations AllowedOperations;

  using TBaseOperater::TBaseOperater;

  std::string GetName() override { return "SetData"; }
};

// The "Help" operator: its response holds one "Object" section with the
// help document of its business object (THelpGenerator), appended by the
// first run and replaced by every later one. It reads nothing from the
// request.
class THelpOperater : public TBaseOperater {
  SHIFT_OPERATER_CLASS(THelpOperater)
 public:
  std::unique_ptr<TInputPool> InputPool;
  std::unique_ptr<TOutputPool> OutputPool;

  using TBaseOperater::TBaseOperater;

  std::string GetName() override { return "Help"; }
  TInputPool* GetInputPool() override;
  TOutputPool* GetOutputPool() override;

 protected:
  ~THelpOperater() override;
  // Both pools emptied.
  void ResetPools() override;
  void DoExecute() override;
  // Removes the "Object" section.
  void DropAnswer() override;
};

// Builds the help document of a business object: the element
//   <Object ID=".." Name=".." Desc=".." [Insert="Y"] [Delete="Y"] [Edit="Y"]>
//     <MemoList><Memo>help line</Memo>...</MemoList>
//     <MethodList>[<GetData>Y</GetData>] [<SetData><Operate>..</Operate>
//       </SetData>] [<Help>Y</Help>]</MethodList>
//     <PropertyDesc>..</PropertyDesc><Property>..</Property>...
//   </Object>
// from the object's help description, its operator list (names compared
// with ASCII case ignored) and its property help text. A property help text
// that is not well-formed adds no property entries.
class THelpGenerator {
 public:
  explicit THelpGenerator(TBusinessBase* business) : Business(business) {}

  TBusinessBase* Business;

  // The serialised "Object" element, without XML declaration.
  std::string Generate();

 private:
  // Generate, built through the DOM.
  std::string GenerateElement();
};

// ---------------------------------------------------------------------------
// Business objects

// The general business object: its operators, the property definitions and
// the help description of its object definition file.
class TBusinessBase : public IBusiness {
 public:
  TBusinessOperaterList Operaters;
  // Empty until the definition file is loaded.
  TPropertyInfoList Properties;
  TObjectHelp ObjectHelp;
  // The parameter text last given to Initialize.
  std::string Params;
  TBusinessBase();
  // Destroys ObjectHelp, Properties and then Operaters (releasing the list's
  // reference to each operator).
  ~TBusinessBase() override = default;
  TBusinessBase(const TBusinessBase&) = delete;
  TBusinessBase& operator=(const TBusinessBase&) = delete;

  TBusinessOperaterList& GetOperaterList() override { return Operaters; }
  // In this order: records the text; passes the text of the first "Factory"
  // element whose parent is an element to the global parameters' SetFactory
  // (no such element: the company code stays); initialises every operator
  // with the text; LoadDefinition. Returns 0. Failures of the company
  // lookup and of the definition file pass to the caller. The company step
  // runs within a TRequestScope: the request context takes its company,
  // also when it failed, and keeps its formats.
  int32_t Initialize(const std::string& params) override;

  // The request context of this business object: TRequestParams::Initial()
  // at construction, then what the last Initialize or successful SetXML of
  // one of its operators' input pools left.
  TRequestParams& Context() { return context_; }
  const TRequestParams& Context() const { return context_; }
  // The request context := what the last Initialize left (the initial one
  // before any), as if no request had been set since.
  void ResetContext() { context_ = initialized_; }

  // The module's file name without folder and extension ("Shift").
  virtual std::string GetObjectName();
  // Loads Properties and ObjectHelp from the object definition file of
  // GetObjectName(); without a file both keep what they hold.
  virtual void LoadDefinition();

  // The data controller of the global parameters (null before the library
  // is initialised).
  TDataController* DataController() const;
  // The ID of every key property, in order, joined by the separator of
  // the request context.
  std::string KeyList() const;

 private:
  TRequestParams context_;
  TRequestParams initialized_;
};

// Checks of request text that the GetData operator places into its
// statement. Each raises shift::Exception (code 0) with a message that names
// the rejected text and the reason.
//
// A column name: not empty; ASCII letters, digits, underscores and dots only.
// Puts a business object's request context (or, for the response of a run,
// the context that run had) into GlobleParams for the length of one call.
// Commit() takes what GlobleParams then holds back into the business
// object's context; a scope that is not committed (a call that failed, or
// that sets no parameters) leaves the context as it was. Without a business
// object or GlobleParams a scope does nothing.
class TRequestScope {
 public:
  explicit TRequestScope(TBusinessBase* business, const TRequestParams* params = nullptr);
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;
  void Commit();

 private:
  TBusinessBase* business_;
};

void CheckColumnName(const std::string& name);
// An order text: items separated by ",", each (trimmed) a column name,
// optionally followed by blanks and "asc" or "desc" (ASCII case ignored).
void CheckOrderText(const std::string& order);
// The agent condition, which the statement wraps as "(%s)": accepted only
// as a text of the closed set of tokens that every supported database reads
// alike (identifiers, the "$$" marker before a table name, numbers, '..'
// literals with an optional N prefix, operators, balanced parentheses,
// blanks); parameter and variable markers, ";", comments, quoted
// identifiers, backslashes, braces and bytes above 0x7F outside a literal
// are refused. Subqueries pass; what they may read is the database layer's
// read policy.
void CheckAgentCondition(const std::string& condition);
// The agent condition as the statement holds it: a name in double quotes or
// brackets whose content is a plain identifier ("NO001", [NO001]) becomes
// that identifier; the result then passes CheckAgentCondition (which raises
// otherwise; any other quoted name is refused there).
std::string AgentConditionText(const std::string& condition);

}  // namespace shift

#endif  // SHIFT_BUSINESS_BUSINESSBASE_H_
