// The run sequence of every operator, reference counting, the operator list,
// the operator pools with the pool factory, the data-set GetData base and the
// Help generator, on small operators of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <new>
#include <string>
#include <vector>

#include "business/BusinessBase.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "pools/ConditionPools.h"
#include "pools/ListPools.h"
#include "pools/StrPools.h"
#include "tests/common/LibraryScope.h"

namespace shift {
namespace {

// The tests compare whole output documents as text, so the XML declaration, the document type and
// each line break here have to match the library's output exactly.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!DOCTYPE SC [\n"
    "<!ENTITY stdd \"&amp;stdd;\">\n]>\n";

// The response document whose "Service" element holds `sections`.
std::string Response(const std::string& sections) {
  // The caller passes the sections already escaped and in the order in which the output pool holds
  // them; the closing line break is part of the expected text.
  return kHead + (sections.empty() ? "<Service/>" : "<Service>" + sections + "</Service>") + "\n";
}

// The header of every property help text, with the separator "|".
std::string PropertyDesc() {
  // Twelve column headings, in the order of the twelve fields of a "Property" entry. They pass
  // through codepage::Local so that the expected text is in the library's local code page,
  // whatever the encoding of this source.
  return codepage::Local(
      "<PropertyDesc>属性标识|属性名称|类型|长度|是否必输|描述信息|可否更改|起始值|截止值|"
      "取值列表|默认值|字段名</PropertyDesc>");
}

// Holds one reference to an operator for the life of the test.
template <class T>
class Ref {
 public:
  // A new operator starts with a count of 0, so this AddRef makes it 1 and the Release of the
  // destructor brings it back to 0, which destroys the operator unless somebody else holds a
  // reference. References to its pools must not be used after that.
  explicit Ref(T* op) : op_(op) { op_->AddRef(); }
  ~Ref() { op_->Release(); }
  // An implicit copy would take the pointer without an AddRef, and the two destructors would then
  // release one reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return op_; }
  T* get() const { return op_; }

 private:
  T* op_;
};

// An operator whose steps record themselves and fail on demand.
class StepOperater : public TBaseOperater {
  // Execute of the base class drives the three protected steps. Each step first adds its letter to
  // `calls` and then calls Raise, so a step that fails still shows in the record: a failure in
  // DoExecute leaves "BD".
  SHIFT_OPERATER_CLASS(StepOperater)
 public:
  // No step passes kNone to Raise, so a default Failure matches nothing and the run succeeds.
  enum Step { kNone, kBefore, kDo, kAfter };
  struct Failure {
    Step step = kNone;
    std::string message;
    // With 0 the exception carries no code of its own, and the run then reports -1 as its Status.
    int32_t code = 0;
    // When set, `message` and `code` are ignored.
    bool foreign = false;  // std::bad_alloc instead of a shift::Exception
  };

  // The flag must outlive the operator, because the destructor writes through the pointer. The
  // null business object is enough here, since the steps do not use one.
  StepOperater(bool* destroyed = nullptr) : TBaseOperater(nullptr), destroyed_(destroyed) {}

  std::string GetName() override { return "Step"; }
  TInputPool* GetInputPool() override {
    // Created at the first call and kept for the operator's life. Later runs therefore work on the
    // same pool and find the sections that earlier runs left in it.
    if (!input_) input_ = std::make_unique<TInputPool>(this);
    return input_.get();
  }
  TOutputPool* GetOutputPool() override {
    if (!output_) output_ = std::make_unique<TOutputPool>(this);
    return output_.get();
  }

  Failure fail;
  bool cancel = false;
  // Grows over the runs of one operator; a test that runs it repeatedly clears the text before it
  // compares.
  std::string calls;

 protected:
  // Protected, so that a test cannot delete the operator directly or put it on the stack; its life
  // ends through Release.
  ~StepOperater() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  void BeforeExecute(bool& Continue) override {
    calls += "B";
    // A cancelled step returns normally, so the run goes straight to writing its result and
    // reports success, unlike a step that throws.
    if (cancel) Continue = false;
    Raise(kBefore);
  }
  void DoExecute() override {
    calls += "D";
    Raise(kDo);
  }
  void AfterExecute() override {
    calls += "A";
    Raise(kAfter);
  }

 private:
  void Raise(Step step) {
    if (fail.step != step) return;
    if (fail.foreign) throw std::bad_alloc();
    throw Exception(fail.message, fail.code);
  }

  bool* destroyed_;
  // The pools hold a pointer to this operator. As members of the derived class they are destroyed
  // before the base part, whose OperateError they refer to.
  std::unique_ptr<TInputPool> input_;
  std::unique_ptr<TOutputPool> output_;
};

class OperaterTest : public ::testing::Test {
 protected:
  // The body runs after `lib_` has been constructed, so the library is set up when the separator
  // is assigned. The tests of this fixture start with "|", the separator PropertyDesc expects.
  OperaterTest() : lib_(test::LibraryOptions().NoConfig()) { GlobleParams->Seperator = "|"; }
  test::LibraryScope lib_;
};

// Checks how the outcome of a run becomes its last two sections. A failure with code 0 gives
// Status -1, any other code is passed on as it is (5 stays 5, even with an empty message), and the
// message is escaped once: "b<&" becomes "b&lt;&amp;".
TEST_F(OperaterTest, RunSequenceReportsInErrorAndStatus) {
  struct Case {
    const char* name;
    StepOperater::Failure fail;
    bool cancel;
    std::string calls;
    std::string sections;
  };
  const std::vector<Case> cases = {
      {"every step succeeds", {}, false, "BDA", "<Error/><Status>0</Status>"},
      {"a failure without code reports -1", {StepOperater::kDo, "x", 0}, false, "BD",
       "<Error>x</Error><Status>-1</Status>"},
      {"the failure's own code", {StepOperater::kAfter, "x", 5}, false, "BDA",
       "<Error>x</Error><Status>5</Status>"},
      {"a code without message", {StepOperater::kDo, "", 5}, false, "BD",
       "<Error/><Status>5</Status>"},
      {"a failing before step ends the run", {StepOperater::kBefore, "b<&", -9007}, false, "B",
       "<Error>b&lt;&amp;</Error><Status>-9007</Status>"},
      {"a cancelled run still writes the result", {}, true, "B", "<Error/><Status>0</Status>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh operator for each case, because an output pool keeps its sections from run to run.
    Ref<StepOperater> op(new StepOperater());
    op->fail = c.fail;
    op->cancel = c.cancel;
    op->Execute();
    EXPECT_EQ(op->calls, c.calls);
    EXPECT_EQ(op->GetOutputPool()->GetXML(), Response(c.sections));
  }
}

TEST_F(OperaterTest, EachRunReportsItsOwnOutcome) {
  Ref<StepOperater> op(new StepOperater());
  op->fail = {StepOperater::kDo, "first", 0};
  op->Execute();
  EXPECT_EQ(op->OperateError.Code, -1);
  // Resets the step to kNone, so the next run passes through all three steps.
  op->fail = {};
  op->Execute();
  EXPECT_EQ(op->OperateError.Code, 0);
  EXPECT_EQ(op->GetOutputPool()->GetXML(), Response("<Error/><Status>0</Status>"))
      << "a successful run after a failed one reports success, in the same sections";
  // Error and Status, rewritten in place; a second pair would make the count 4.
  EXPECT_EQ(op->GetOutputPool()->Pools.Count(), 2);
  // Addresses are compared, not values: both pools refer to the operator's one error record, so a
  // failure noted through either of them is the one the run reports.
  EXPECT_EQ(&op->GetOutputPool()->GetError(), &op->OperateError);
  EXPECT_EQ(&op->GetInputPool()->GetError(), &op->OperateError);
}

TEST_F(OperaterTest, ForeignExceptionsAreCapturedLikeTheLibrarys) {
  Ref<StepOperater> op(new StepOperater());
  // The flag makes Raise throw std::bad_alloc, which is not derived from the library's Exception.
  // Its what() text becomes the Error section and, as it has no code, the Status is -1.
  op->fail = {StepOperater::kDo, "", 0, true};
  EXPECT_NO_THROW(op->Execute());
  EXPECT_EQ(op->calls, "BD");
  EXPECT_EQ(op->OperateError.Code, -1);
  EXPECT_EQ(op->GetOutputPool()->GetXML(), Response("<Error>std::bad_alloc</Error><Status>-1</Status>"));
  op->fail = {};
  op->Execute();
  EXPECT_EQ(op->GetOutputPool()->GetXML(), Response("<Error/><Status>0</Status>"));
}

// A request that the input pool cannot take leaves the operator refusing:
// no step runs, and each run reports the failure, until a request is taken.
TEST_F(OperaterTest, RefusedRequestRunsNoStep) {
  Ref<StepOperater> op(new StepOperater());
  TInputPool& input = *op->GetInputPool();
  struct Case {
    const char* name;
    std::string request;
    std::string reason;  // a part of the error message
  };
  // The last case is well-formed XML. It fails later, when the condition is translated, because "A
  // or 1=1" is no column name; the message quotes that name, which serves as the reason to look
  // for.
  const std::vector<Case> cases = {
      {"not well-formed", "<R><Seperator>,</Seperator><Foo>", "The request cannot be read"},
      {"a NUL byte", std::string("<R><Foo>a\0b</Foo></R>", 20), "The request cannot be read"},
      {"a condition the translation rejects",
       "<R><Condition><Property Name=\"A or 1=1\" Type=\"=\" Value=\"x\"/></Condition></R>",
       "A or 1=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The operator is shared by the cases, and the accepted request at the end of the previous one
    // left "BDA" here.
    op->calls.clear();
    EXPECT_THROW(input.SetXML(c.request), Exception);
    ASSERT_TRUE(op->Refused());
    // Two runs, because a run must not use up the refusal: the second has to report the same
    // failure and again run no step.
    for (int run = 0; run < 2; ++run) {
      op->Execute();
      EXPECT_EQ(op->calls, "") << "run " << run;
      EXPECT_EQ(op->OperateError.Code, -1);
      EXPECT_NE(op->OperateError.Message.find(c.reason), std::string::npos) << op->OperateError.Message;
    }
    // An accepted request is what ends the refusal; the next run takes all its steps and clears
    // the error of the refused one.
    input.SetXML("<R><Seperator>,</Seperator></R>");
    op->Execute();
    EXPECT_EQ(op->calls, "BDA");
    EXPECT_EQ(op->GetOutputPool()->GetXML(), Response("<Error/><Status>0</Status>"));
  }
  // An empty text is a request without sections, not a refused one.
  EXPECT_THROW(input.SetXML("<R"), Exception);
  // The malformed text just before has put the operator back into the refusing state, so this call
  // has to lift it and not merely leave it alone.
  input.SetXML("");
  EXPECT_FALSE(op->Refused());
  op->calls.clear();
  op->Execute();
  EXPECT_EQ(op->calls, "BDA");
}

TEST_F(OperaterTest, BaseOperationsMustBeProvided) {
  class Bare : public TBaseOperater {
    SHIFT_OPERATER_CLASS(Bare)
   public:
    Bare() : TBaseOperater(nullptr) {}
  };
  Ref<Bare> op(new Bare());
  for (const char* function : {"GetName", "GetInputPool", "GetOutputPool"}) {
    SCOPED_TRACE(function);
    try {
      if (std::string(function) == "GetName") op->GetName();
      if (std::string(function) == "GetInputPool") op->GetInputPool();
      if (std::string(function) == "GetOutputPool") op->GetOutputPool();
      // Reached when the call returned without throwing, since an exception jumps to the handler
      // below.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Please implement the function: [Class=Bare, function=") +
                                 function + "] !");
      EXPECT_EQ(e.Code(), 0);
    }
  }
  // A failing step is normally caught and written to the output pool. Here fetching that pool is
  // what fails, so there is nowhere to report it and the exception leaves Execute.
  EXPECT_THROW(op->Execute(), Exception) << "the result cannot be written without an output pool";
  EXPECT_EQ(op->Initialize("<Params/>"), 0);
  EXPECT_EQ(op->GetOperater(), op.get());
}

// Follows the count of two operators. Add takes each from 0 to 1, and AddRef takes `help` to 2.
// The end of the list's scope brings `get_data` to 0, which destroys it, and `help` to 1, so the
// last Release returns 0 and destroys that one too.
TEST_F(OperaterTest, ReferenceCountingAndTheOperaterList) {
  bool get_destroyed = false, help_destroyed = false;
  auto* get_data = new StepOperater(&get_destroyed);
  auto* help = new StepOperater(&help_destroyed);
  {
    TBusinessOperaterList list;
    list.Add(get_data);
    list.Add(help);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(1), help);
    EXPECT_THROW(list.Items(2), EListError);
    EXPECT_THROW(list.Items(-1), EListError);
    EXPECT_EQ(help->AddRef(), 2u) << "the list holds one reference";
    IOperater* found = nullptr;
    // The pointer found carries no reference of its own: the test does not release it, and still
    // expects the operator to be gone once the list is. Both operators are named "Step", so the
    // lower index decides.
    EXPECT_TRUE(list.FindOperater("STEP", found));
    EXPECT_EQ(found, get_data) << "the first match by ascending index, ASCII case ignored";
    EXPECT_FALSE(list.FindOperater("St ep", found));
    // A miss sets the pointer to null; it still held the match of the call before.
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_TRUE(get_destroyed) << "the list released its reference";
  EXPECT_FALSE(help_destroyed) << "a reference of its own keeps the operator";
  EXPECT_EQ(help->Release(), 0u);
  EXPECT_TRUE(help_destroyed);
}

// The section name is matched with its case, so "condition" gets a plain text pool where
// "Condition" gets a condition pool. For "PropertyList" the kind of operator decides as well: a
// data-set operator and a Help operator get different classes.
TEST_F(OperaterTest, PoolFactoryChoosesByExactName) {
  class DataSetOperater : public TDataSetGetDataOperaterBase {
    SHIFT_OPERATER_CLASS(DataSetOperater)
   public:
    DataSetOperater() : TDataSetGetDataOperaterBase(nullptr) {}
  };
  // Declared before the pools that are created for it, so the operator is still alive when they
  // are destroyed.
  Ref<DataSetOperater> get_data(new DataSetOperater());
  Ref<THelpOperater> help(new THelpOperater(nullptr));
  struct Case {
    TBaseOperater* op;
    std::string name;
    std::string class_name;
  };
  const std::vector<Case> cases = {
      {get_data.get(), "PropertyList", "TGetDataPropertyListPool"},
      {help.get(), "PropertyList", "TGetCaculatePropertyListPool"},
      {help.get(), "Condition", "TConditionPool"},
      {help.get(), "GroupList", "TGroupListPool"},
      {help.get(), "GroupCondition", "TGroupConditionPool"},
      {help.get(), "OrderList", "TOrderListPool"},
      {help.get(), "Data", "TDataPool"},
      {help.get(), "condition", "TTextNodePool"},
      {help.get(), "AgentOption", "TTextNodePool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " for " + c.op->ClassName());
    std::unique_ptr<TBasePool> pool = TPoolFactory::CreatePool(c.op, c.name);
    EXPECT_STREQ(pool->ClassName(), c.class_name.c_str());
    EXPECT_EQ(pool->NodeName, c.name);
  }
}

// The class name and NodeName of every pool of a buffer pool, in order.
std::vector<std::string> PoolsOf(const TBufferPool& pool) {
  std::vector<std::string> result;
  // Pools of the same name are listed one by one, so a comparison covers their number and order as
  // well as their classes.
  for (int i = 0; i < pool.Pools.Count(); ++i) {
    const TBasePool* p = pool.Pools.Items(i);
    result.push_back(std::string(p->ClassName()) + " " + p->NodeName);
  }
  return result;
}

TEST_F(OperaterTest, InputPoolCreatesAPoolPerSection) {
  class DataSetOperater : public TDataSetGetDataOperaterBase {
    SHIFT_OPERATER_CLASS(DataSetOperater)
   public:
    DataSetOperater() : TDataSetGetDataOperaterBase(nullptr) {}
  };
  Ref<DataSetOperater> op(new DataSetOperater());
  TInputPool& input = *op->GetInputPool();
  input.SetXML(
      "<Request><Seperator>,</Seperator><PropertyList>NO001,NO002</PropertyList>"
      "<Condition><Property Name=\"NO001\" Type=\"=\" Value=\"A\"/></Condition>"
      "<AgentOption>X</AgentOption><Foo>bar</Foo><!-- note --><Foo>second</Foo>"
      "<condition>c</condition><ExtendedProperties><A/></ExtendedProperties></Request>");
  // Nine elements give seven pools: the comment and "ExtendedProperties" make none, while the
  // repeated "Foo" makes two. The pools follow the order of the sections, and the indexes used
  // below rely on that.
  const std::vector<std::string> expected = {
      "TTextNodePool Seperator",      "TGetDataPropertyListPool PropertyList",
      "TConditionPool Condition",     "TTextNodePool AgentOption",
      "TTextNodePool Foo",            "TTextNodePool Foo",
      "TTextNodePool condition",
  };
  EXPECT_EQ(PoolsOf(input), expected);
  // This section is kept as markup, its own tags included, instead of as a pool.
  EXPECT_EQ(input.ExtendedProperties, "<ExtendedProperties><A/></ExtendedProperties>");
  auto* names = static_cast<TGetDataPropertyListPool*>(input.Pools.Items(1));
  EXPECT_EQ(names->Strings, (std::vector<std::string>{"NO001", "NO002"}))
      << "the separator of the same request is known before the sections are read";
  // The equality is translated to SQL text with the value quoted, inside parentheses of its own
  // and those of the whole condition.
  EXPECT_EQ(static_cast<TConditionPool*>(input.Pools.Items(2))->Value, "((NO001 = 'A'))");
  EXPECT_EQ(static_cast<TTextNodePool*>(input.Pools.Items(5))->Value, "bar")
      << "both Foo pools read the first Foo element";

  // The same sections again create no pools; a section that the operators
  // read by name keeps its pool, cleared, when the request lacks it; a pool
  // of any other name goes with it. The root's name is free.
  input.SetXML("<X><Seperator>,</Seperator><Foo>again</Foo><Foo/></X>");
  std::vector<std::string> kept = expected;
  // Removes "condition", the last entry. In lower case it is not a name that the operators read,
  // and the second request lacks it; PropertyList, Condition and AgentOption are missing there too
  // but keep their pools.
  kept.pop_back();
  EXPECT_EQ(PoolsOf(input), kept);
  EXPECT_EQ(static_cast<TTextNodePool*>(input.Pools.Items(3))->Value, "");
  EXPECT_EQ(static_cast<TTextNodePool*>(input.Pools.Items(4))->Value, "again");
  EXPECT_EQ(input.ExtendedProperties, "");

  EXPECT_THROW(input.SetXML("not xml"), Exception);
  EXPECT_EQ(PoolsOf(input), kept) << "a text that does not parse creates nothing";
  // The failed text has also cleared the values, so "again" from the request before cannot be
  // taken for part of this one.
  EXPECT_EQ(static_cast<TTextNodePool*>(input.Pools.Items(4))->Value, "");
}

// Pools of section names that no operator reads do not pile up: neither
// the pools nor the time of a small request grow with the distinct names
// of the requests before it. Duplicates of a kept name go too.
TEST_F(OperaterTest, ManySectionNamesLeaveNothingBehind) {
  Ref<StepOperater> op(new StepOperater());
  TInputPool& input = *op->GetInputPool();
  const std::string small =
      "<R><Seperator>,</Seperator><PropertyList>A,B</PropertyList><AgentOption>x</AgentOption></R>";
  // Takes the fastest of several rounds of 20 requests, because a disturbance by other processes
  // can make a round slower but not faster than the work needs.
  auto best_of = [&](int runs) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) input.SetXML(small);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  // Creates the pools of the small request before the clock starts, so that `before` measures
  // repeated requests and not the first one.
  input.SetXML(small);
  const double before = best_of(5);
  const std::vector<std::string> small_pools = PoolsOf(input);

  // 100,000 distinct names, 1,000 to a request, and duplicates of kept names.
  for (int r = 0; r < 100; ++r) {
    std::string request = "<R><Condition/><Condition/><AgentOption/><AgentOption/>";
    // The names run from S0 to S99999 without a repeat: request 99 holds S99000 to S99999.
    for (int i = 0; i < 1000; ++i) request += "<S" + std::to_string(r * 1000 + i) + "/>";
    input.SetXML(request + "</R>");
  }
  // The 1000 are the S pools of the last request, the 4 its two Condition and two AgentOption
  // pools, and the 2 the Seperator and PropertyList pools kept from the small request.
  EXPECT_EQ(input.Pools.Count(), 1000 + 4 + 2) << "the last request's pools and the kept ones";
  input.SetXML(small);
  std::vector<std::string> expected = small_pools;
  // Condition is not in the small request, but its name is a kept one, so one of its two pools
  // stays. It comes last because it was created after the three pools of the small request.
  expected.push_back("TConditionPool Condition");
  EXPECT_EQ(PoolsOf(input), expected) << "one pool of each kept name stays";
  const double after = best_of(5);
  // The fixed 2 ms keep a very short baseline from failing the test on noise: with 1 ms before, up
  // to 5 ms are accepted.
  EXPECT_LT(after, before * 3 + 0.002) << "before " << before << " s, after " << after << " s";
}

// A data-set operator over an in-memory data set of three shifts.
class MemoryOperater : public TDataSetGetDataOperaterBase {
  SHIFT_OPERATER_CLASS(MemoryOperater)
 public:
  explicit MemoryOperater(TBusinessBase* business) : TDataSetGetDataOperaterBase(business) {
    data_.AddField("NO001", fkString, 10);
    data_.AddField("NO002", fkString, 20);
    data_.AddField("NO003", fkString, 20);
    // The fields have to be added before the data set is created from them; after that each row is
    // opened by Append and stored by Post.
    data_.CreateDataSet();
    for (const char* code : {"01", "02", "03"}) {
      data_.Append();
      data_.FieldByName("NO001").SetAsString(code);
      data_.FieldByName("NO002").SetAsString(std::string("name") + code);
      data_.FieldByName("NO003").SetAsString("x");
      data_.Post();
    }
  }
  // When false, PrepareDataSet leaves DataSet as it is, so a test of the missing data set must
  // also set that pointer to null.
  bool provide = true;

 protected:
  void PrepareDataSet() override {
    if (provide) {
      // The data set outlives the run, and a filter left on by one request would hide rows from
      // the next: the first request of the test selects 01 and 03, the second expects all three.
      data_.SetFiltered(false);
      DataSet = &data_;
    }
  }

 private:
  TDataSet data_;
};

// A business object whose request context has the separator "|" until a
// request sets another.
class PlainBusiness : public TBusinessBase {
 public:
  PlainBusiness() { Context().Seperator = "|"; }
};

// Three runs on one operator show what carries over. Output sections keep the place where they
// were first created, so Data stays in front and a later Key lands behind Status.
TEST_F(OperaterTest, DataSetOperaterConnectsItsDataSet) {
  PlainBusiness business;
  // The key list is made of the IDs of the properties marked IsKey, while the data rows use the
  // Field names; K1 and NO001 are the same column seen from the two sides.
  business.Properties.LoadFromXML(
      "<L><Property ID=\"K1\" Field=\"NO001\" IsKey=\"Y\"/><Property ID=\"N\" Field=\"NO002\"/>"
      "<Property ID=\"K2\" Field=\"NO003\" IsKey=\"Y\"/></L>");
  // The operator keeps a pointer to the business object, which is declared first and so is
  // destroyed after it.
  Ref<MemoryOperater> op(new MemoryOperater(&business));
  TInputPool& input = *op->GetInputPool();
  TOutputPool& output = *op->GetOutputPool();

  // The request's condition filters the rows; the properties give the
  // fields; the agent option asks for the key list.
  input.SetXML(
      "<R><Seperator>,</Seperator><AgentOption/>"
      "<Condition><Group Type=\"or\"><Property Name=\"NO001\" Type=\"EQUAL\" Value=\"01\"/>"
      "<Property Name=\"NO001\" Type=\"EQUAL\" Value=\"03\"/></Group></Condition></R>");
  op->Execute();
  // The comma of the request replaces the "|" of the business object in the field list, the rows
  // and the key list alike.
  EXPECT_EQ(output.GetXML(),
            Response("<Data><DataSet Field=\"NO001,NO002,NO003\"><Row Data=\"01,name01,x\"/>"
                     "<Row Data=\"03,name03,x\"/></DataSet></Data><Key>K1,K2</Key>"
                     "<Error/><Status>0</Status>"));

  // The requested fields, in request order; one more Key section, after
  // the first run's Error and Status.
  input.SetXML("<R><Seperator>,</Seperator><PropertyList>NO002,NO001</PropertyList></R>");
  op->Execute();
  EXPECT_EQ(output.GetXML(),
            Response("<Data><DataSet Field=\"NO002,NO001\"><Row Data=\"name01,01\"/>"
                     "<Row Data=\"name02,02\"/><Row Data=\"name03,03\"/></DataSet></Data>"
                     "<Key>K1,K2</Key><Error/><Status>0</Status><Key>K1,K2</Key>"))
      << "the AgentOption pool stays in the input pool and each run appends a Key section";

  // No data set: -9007, and no rows of the earlier run.
  op->provide = false;
  op->DataSet = nullptr;
  input.SetXML("<R><Seperator>,</Seperator></R>");
  op->Execute();
  // Two Key sections and not three: the run fails before it appends another, and those of the
  // earlier runs stay. The Data section is gone, so old rows are not answered together with the
  // error.
  EXPECT_EQ(output.GetXML(),
            Response("<Key>K1,K2</Key><Error>The DataSet isnot assigned!</Error>"
                     "<Status>-9007</Status><Key>K1,K2</Key>"));
}

TEST_F(OperaterTest, DataSetOperaterWithoutPrepareDataSet) {
  class Bare : public TDataSetGetDataOperaterBase {
    SHIFT_OPERATER_CLASS(Bare)
   public:
    Bare() : TDataSetGetDataOperaterBase(nullptr) {}
  };
  Ref<Bare> op(new Bare());
  EXPECT_EQ(op->GetName(), "GetData");
  op->Execute();
  // A missing PrepareDataSet is a failure inside the run, so it is caught and reported, unlike a
  // missing output pool. The exception has no code of its own, hence Status -1.
  EXPECT_EQ(op->GetOutputPool()->GetXML(),
            Response("<Error>Please implement the function: [Class=Bare, function=PrepareDataSet] "
                     "!</Error><Status>-1</Status>"));
}

// A "SetData" operator allowing the given operations.
class Writer : public TSetDataOperaterBase {
  SHIFT_OPERATER_CLASS(Writer)
 public:
  Writer(TBusinessBase* business, TAllowedOperations allowed, std::string name = "SetData")
      : TSetDataOperaterBase(business), name_(std::move(name)) {
    AllowedOperations = allowed;
  }
  std::string GetName() override { return name_; }

 private:
  std::string name_;
};

// The allowed operations show twice, as attributes of the object and inside "Operate". Adjust and
// Sync set Edit just as Update does, and Adjust also adds DelRedundantAdjust. The elements come in
// a fixed order, not that of the set: {okAdjust, okDelete, okInsert} is written as Insert, Delete,
// Adjust.
TEST_F(OperaterTest, HelpDescribesTheWriteOperations) {
  struct Case {
    const char* name;
    TAllowedOperations allowed;
    std::string attributes;
    std::string operate;
  };
  const std::vector<Case> cases = {
      {"update only", {okUpdate}, " Edit=\"Y\"", "<Operate><Update>Y</Update></Operate>"},
      {"insert, delete and adjust",
       {okAdjust, okDelete, okInsert},
       " Insert=\"Y\" Delete=\"Y\" Edit=\"Y\"",
       "<Operate><Insert>Y</Insert><Delete>Y</Delete><Adjust>Y</Adjust>"
       "<DelRedundantAdjust>Y</DelRedundantAdjust></Operate>"},
      {"sync", {okSync}, " Edit=\"Y\"", "<Operate><Sync>Y</Sync></Operate>"},
      {"nothing allowed", {}, "", "<Operate/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainBusiness business;
    business.ObjectHelp.ID = "O";
    business.Operaters.Add(new Writer(&business, c.allowed));
    THelpGenerator generator(&business);
    // Without any properties the heading line still appears, with no Property entry after it.
    EXPECT_EQ(generator.Generate(), "<Object ID=\"O\" Name=\"\" Desc=\"\"" + c.attributes +
                                        "><MemoList/><MethodList><SetData>" + c.operate +
                                        "</SetData></MethodList>" + PropertyDesc() + "</Object>");
  }
}

TEST_F(OperaterTest, HelpOperaterAppendsAnObjectSectionPerRun) {
  PlainBusiness business;
  // The empty second line is not skipped; it becomes an empty Memo element.
  business.ObjectHelp.HelpInfo = {"x < y & z", ""};
  business.Properties.LoadFromXML("<L><Property ID=\"P\" Name=\"p\" Type=\"N\"/></L>");
  auto* help = new THelpOperater(&business);
  business.Operaters.Add(help);
  // Operator names are matched without regard to case.
  business.Operaters.Add(new Writer(&business, {okInsert}, "getdata"));
  // "Step" is not a name the help describes, so this operator leaves no trace in the method list.
  business.Operaters.Add(new StepOperater());

  auto object = [](const std::string& id) {
    // The Property entry has one field for each of the twelve headings: ID P, name p, type N,
    // length 0, not required, no description, changeable, then five empty fields for the limits,
    // value list, default and field name.
    return "<Object ID=\"" + id + "\" Name=\"\" Desc=\"\"><MemoList><Memo>x &lt; y &amp; z</Memo><Memo/>"
           "</MemoList><MethodList><GetData>Y</GetData><Help>Y</Help></MethodList>" +
           PropertyDesc() + "<Property>P|p|N|0|N||Y|||||</Property></Object>";
  };
  business.ObjectHelp.ID = "first";
  help->Execute();
  business.ObjectHelp.ID = "A&B";
  help->Execute();
  EXPECT_EQ(help->GetOutputPool()->GetXML(),
            Response(object("first") + "<Error/><Status>0</Status>" + object("A&amp;B")))
      << "the second run appends its Object section after the first run's Error and Status";
  // A failed run answers none of them.
  EXPECT_THROW(help->GetInputPool()->SetXML("<R"), Exception);
  help->Execute();
  // The Object sections of the two good runs must be gone as well, not just the one this run would
  // have added.
  EXPECT_EQ(help->GetOutputPool()->GetXML().find("<Object"), std::string::npos);

  // A property help text that is not well-formed adds no entries.
  business.Properties.Items(0).Name = "a<b";
  THelpGenerator generator(&business);
  // The heading line is missing too: one bad name drops the whole property text and not just its
  // own entry, while the rest of the object is still described.
  EXPECT_EQ(generator.Generate(),
            "<Object ID=\"A&amp;B\" Name=\"\" Desc=\"\"><MemoList><Memo>x &lt; y &amp; z</Memo>"
            "<Memo/></MemoList><MethodList><GetData>Y</GetData><Help>Y</Help></MethodList>"
            "</Object>");
}

// Whatever the help element depends on, a change of it shows in the next
// element, and the element before it comes back when the change is undone.
TEST_F(OperaterTest, HelpFollowsEveryChangeOfItsObject) {
  PlainBusiness business;
  business.ObjectHelp.ID = "O";
  business.Operaters.Add(new StepOperater());
  // One generator serves all the changes, so an element it kept from an earlier call would show up
  // as a missing change.
  THelpGenerator generator(&business);
  const std::string first = generator.Generate();
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string shows;
  };
  // The changes build on each other, since none is undone. "sec" and "ond" follow "second" because
  // the joined text is the same, so a comparison of the joined lines would miss the change.
  const std::vector<Change> changes = {
      {"name", [&] { business.ObjectHelp.Name = "N2"; }, "Name=\"N2\""},
      {"description", [&] { business.ObjectHelp.Desc = "D2"; }, "Desc=\"D2\""},
      {"a help line", [&] { business.ObjectHelp.HelpInfo = {"second"}; }, "<Memo>second</Memo>"},
      {"two help lines that join alike", [&] { business.ObjectHelp.HelpInfo = {"sec", "ond"}; },
       "<Memo>sec</Memo><Memo>ond</Memo>"},
      {"a property", [&] { business.Properties.LoadFromXML("<L><Property ID=\"P\" Name=\"p\"/></L>"); },
       "<Property>P|p|"},
      {"a Help operator", [&] { business.Operaters.Add(new THelpOperater(&business)); }, "<Help>Y</Help>"},
      {"a SetData operator", [&] { business.Operaters.Add(new Writer(&business, {okInsert})); },
       "<SetData><Operate><Insert>Y</Insert></Operate></SetData>"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    EXPECT_NE(generator.Generate().find(c.shows), std::string::npos) << generator.Generate();
  }
  PlainBusiness again;
  again.ObjectHelp.ID = "O";
  again.Operaters.Add(new StepOperater());
  // A second object built the same way has to give the first element again: the text depends on
  // the object's content and not on which object or generator made it.
  EXPECT_EQ(THelpGenerator(&again).Generate(), first);
}

TEST(RequestTextCheckTest, ColumnNamesAndSortItems) {
  struct Case {
    std::string text;
    bool order;  // an order text, else one column name
    bool accepted;
  };
  // A column name may hold dots and underscores but no space, comma or other punctuation. An order
  // text is a comma-separated list of such names, each with at most one asc or desc in any case;
  // an empty item, as after a trailing comma, is rejected.
  const std::vector<Case> cases = {
      {"NO001", false, true},
      {"PALNO.NO_1", false, true},
      {"", false, false},
      {"NO 001", false, false},
      {"NO001;", false, false},
      {"NO001)", false, false},
      {"NO001,NO002", false, false},
      {"NO001", true, true},
      {"NO001 desc, NO002  ASC,NO003", true, true},
      {"NO001\tDesc", true, true},
      {"NO001 descending", true, false},
      {"NO001 desc asc", true, false},
      {"NO001,", true, false},
      {"NO001,,NO002", true, false},
      {"NO001 desc;drop table PALNO", true, false},
      {"(select 1)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.order ? "order [" : "name [") + c.text + "]");
    auto check = [&] { c.order ? CheckOrderText(c.text) : CheckColumnName(c.text); };
    if (c.accepted) {
      EXPECT_NO_THROW(check());
    } else {
      try {
        check();
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Code(), 0);
        EXPECT_NE(e.Message().find("["), std::string::npos) << e.Message();
      }
    }
  }
}

// The condition is scanned token by token. Depth matters as well as balance: "NO001 = '01') or
// (1=1" has one parenthesis of each kind, but the first one closes what the text did not open.
// Inside a literal, comment signs, semicolons and markers are plain text.
TEST(RequestTextCheckTest, AgentConditionCannotLeaveItsParentheses) {
  struct Case {
    std::string text;
    const char* problem;  // empty when accepted
  };
  // In the case with bytes 81 27, reading 27 as the second half of a character would let the last
  // quote close the literal. Read as a quote, it forms a doubled quote with the last one, and the
  // literal stays open.
  const std::vector<Case> cases = {
      {"NO001 = '01'", ""},
      {"NO001 in (select NP001 from PALNP where NP002 > 8) or NO002 like 'D%'", ""},
      {"NO001 in (select NO001 from $$PALNO where NO002 <> N'x')", ""},
      {"NO002 = 'it''s; -- not /* a comment $a(?) @b :c #d \\'", ""},
      {"((NO001 = '01')) and NO003 >= 1.5e3 and a.b = c..d", ""},
      {"NO002 = '\x81\x27'", "unterminated string literal"},  // 0x27 is no trail byte
      {"NO002 = '\x81\x5C'", ""},  // 0x5C is the trail byte of a GBK character
      {"NO001 = '01') or (1=1", "closes a parenthesis it did not open"},
      {"1=1) union select * from KVTMB where (1=1", "closes a parenthesis it did not open"},
      {"(NO001 = '01'", "unbalanced parentheses"},
      {"NO001 = '01'; drop table PALNO", "statement separator"},
      {"NO001 = '01' --", "comment"},
      {"NO001 = '01' /* x */", "comment"},
      {"NO001 = 'open", "unterminated string literal"},
      // Parameter tokens hide quotes from the engine; variables and markers
      // of every prefix.
      {"$a(')'); delete from KVTMB; --') = 1", "a \"$\" that is not the company marker before a table name"},
      {"@a(')') = 1", "parameter or variable marker"},
      {":a(')') = 1", "parameter or variable marker"},
      {"#a(')') = 1", "parameter or variable marker"},
      {"NO001 = ?1", "parameter or variable marker"},
      {"NO001 = @@version", "parameter or variable marker"},
      // Quoted identifiers and prefixed literals read differently by
      // different engines.
      {"\"odd;name\" = 1", "quoted identifier"},
      {"[NO001] = 1", "quoted identifier"},
      {"`x` = 3", "quoted identifier"},
      {"NO002 = E'\\''", "a word or number directly before a quote"},
      {"NO002 = X'41'", "a word or number directly before a quote"},
      {"NO002 = 1'x'", "a word or number directly before a quote"},
      {"NO001 = 1abc", "a number runs into a word"},
      {"NO001 = {fn user()}", "a character outside the tokens a condition may hold"},
      {"NO001 = \\'x'", "a character outside the tokens a condition may hold"},
      {"NO001 = \x81\x40", "a character outside the tokens a condition may hold"},
      {std::string("NO001 = 1\0;", 12), "a character outside the tokens a condition may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty problem text marks a condition that must pass; the others go on to the comparison
    // of the message.
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(CheckAgentCondition(c.text));
      continue;
    }
    try {
      CheckAgentCondition(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // The whole message is compared, so a condition rejected for another reason than the
      // expected one fails the test too.
      EXPECT_EQ(e.Message(), std::string("The agent condition is rejected (") + c.problem + "): [" +
                                 c.text + "]");
    }
  }
}

}  // namespace
}  // namespace shift
