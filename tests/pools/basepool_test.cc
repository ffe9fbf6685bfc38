/*
 * Checks the pool base class, its class descriptors and the list that holds pools. Small pool
 * classes stand in for real ones; the main one writes each call into a journal owned by the test
 * and counts its own destruction. Comparing the journal with the trace file shows the order of
 * handlers, clearing, conversion and tracing in GetXML and SetXML. The list tests follow the
 * destruction count to show who owns a pool at each moment.
 */
#include "pools/BasePool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/Trace.h"
#include "platform/Error.h"
#include "pools/BaseClass.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// A pool that records what happens to it into a shared journal.
class TJournalPool : public TBasePool {
  SHIFT_POOL_CLASS(TJournalPool, TBasePool);

  // Declared because the class must be constructible without arguments, which its descriptor needs
  // in order to create instances.
  TJournalPool() = default;
  ~TJournalPool() override {
    if (destroyed != nullptr) ++*destroyed;
  }
  void ToXML(std::string& xml) override {
    Note("ToXML");
    // Replaces whatever the string held, so the result depends only on the pool's own data.
    xml = "<Out>" + data + "</Out>";
  }
  void FromXML(const std::string& xml) override {
    Note("FromXML(" + xml + ")");
    // Keeps the text as it comes, without parsing it, so a test can see exactly what SetXML passed
    // on.
    data = xml;
  }
  void Clear() override {
    Note("Clear");
    data.clear();
  }
  void Note(const std::string& what) {
    // Without a journal nothing is recorded, so the list tests can use the same class and only
    // count destructions.
    if (journal != nullptr) journal->push_back(what);
  }

  std::string data;
  // Both pointers are borrowed from the test. The counter in particular must outlive the pool,
  // because the destructor writes to it.
  std::vector<std::string>* journal = nullptr;
  int* destroyed = nullptr;
};

class TJournalChild : public TJournalPool {
  SHIFT_POOL_CLASS(TJournalChild, TJournalPool);
};

// A pool class that overrides neither ToXML nor FromXML.
class TPlainPool : public TBasePool {
  SHIFT_POOL_CLASS(TPlainPool, TBasePool);
  void Clear() override { ++clears; }
  int clears = 0;
};

// A pool class that cannot be made without arguments.
class TBoundPool : public TBasePool {
  SHIFT_POOL_CLASS(TBoundPool, TBasePool);
  // Having only this constructor, the class has no default one, so its descriptor offers no
  // Create.
  explicit TBoundPool(int) {}
};

class BasePoolTest : public ::testing::Test {
 protected:
  // Holds tracing on for the test, as the trace checks need entries to be written. TearDown gives
  // the switch back, also after a test that fixed it to off.
  void SetUp() override { FixTraceSwitch(true); }
  void TearDown() override { ReleaseTraceSwitch(); }
  std::string Trace() { return env_.ReadFile("Modi/Log/Shift.Log"); }

  // A member of the fixture, so it is made anew for each test before SetUp runs and goes after
  // TearDown.
  test::TestEnv env_;
};

// True when the trace holds an entry with these five fields.
bool HasEntry(const std::string& trace, const std::vector<std::string>& fields) {
  // The search moves forward from field to field, so they must appear in the given order. Each is
  // matched with "= " before it and a blank after it; an empty value thus needs two blanks after
  // the equals sign.
  size_t pos = 0;
  for (const std::string& field : fields) {
    pos = trace.find("= " + field + " ", pos);
    if (pos == std::string::npos) return false;
    pos += field.size();
  }
  return true;
}

TEST_F(BasePoolTest, ClassDescriptorsCreateAndTestPools) {
  EXPECT_STREQ(TBasePool::ClassInfo().Name, "TBasePool");
  EXPECT_EQ(TBasePool::ClassInfo().Parent, nullptr);
  // Descriptors are compared by address: there is one for each class, and the parent link points
  // to the very object that ClassInfo() returns.
  EXPECT_TRUE(TJournalChild::ClassInfo().Parent == &TJournalPool::ClassInfo());

  // A caller that holds only the class creates an instance of that class.
  const TPoolClass& cls = TJournalChild::ClassInfo();
  std::unique_ptr<TBasePool> pool = cls.Create();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(&pool->GetClass() == &cls);
  EXPECT_STREQ(pool->ClassName(), "TJournalChild");
  EXPECT_NE(dynamic_cast<TJournalChild*>(pool.get()), nullptr);
  EXPECT_EQ(pool->NodeName, "");

  EXPECT_TRUE(pool->InheritsFrom(TJournalChild::ClassInfo()));
  EXPECT_TRUE(pool->InheritsFrom(TJournalPool::ClassInfo()));
  EXPECT_TRUE(pool->InheritsFrom(TBasePool::ClassInfo()));
  EXPECT_FALSE(pool->InheritsFrom(TPlainPool::ClassInfo()));
  // Inheritance runs one way: the child counts as its parent's class, but not the parent as the
  // child's.
  EXPECT_FALSE(TJournalPool::ClassInfo().InheritsFrom(TJournalChild::ClassInfo()));

  EXPECT_STREQ(TBasePool::ClassInfo().Create()->ClassName(), "TBasePool");
  // Create is a null pointer for a class that cannot be made without arguments, so generic code
  // has to test it before calling.
  EXPECT_EQ(TBoundPool::ClassInfo().Create, nullptr);
  EXPECT_STREQ(TBoundPool(1).ClassName(), "TBoundPool");
}

TEST_F(BasePoolTest, GetXMLRunsHandlersInOrderAndTraces) {
  std::vector<std::string> journal;
  TJournalPool pool;
  pool.journal = &journal;
  pool.data = "x";
  EXPECT_EQ(pool.GetXML(), "<Out>x</Out>");
  EXPECT_TRUE(HasEntry(Trace(), {"TJournalPool", "TBasePool", "GetXML", "Result", "<Out>x</Out>"}));

  pool.OnBeforeGetXML = [&](TBasePool& sender) {
    EXPECT_EQ(&sender, &pool);
    journal.push_back("before");
  };
  pool.OnAfterGetXML = [&](TBasePool&, std::string& xml) {
    journal.push_back("after(" + xml + ")");
    xml += "!";
  };
  journal.clear();
  // The after handler receives the finished text by reference, and its "!" becomes part of the
  // result.
  EXPECT_EQ(pool.GetXML(), "<Out>x</Out>!");
  EXPECT_EQ(journal, (std::vector<std::string>{"before", "ToXML", "after(<Out>x</Out>)"}));
  // The entry includes the "!", so it is written after the last handler and shows what the caller
  // receives.
  EXPECT_TRUE(HasEntry(Trace(), {"TJournalPool", "TBasePool", "GetXML", "Result", "<Out>x</Out>!"}));

  // OnGetXML stands in for ToXML and starts from empty text.
  pool.OnGetXML = [&](TBasePool&, std::string& xml) {
    journal.push_back("get(" + xml + ")");
    xml = "<H/>";
  };
  journal.clear();
  // Only ToXML is replaced. The before and after handlers still run, which is why the "!" is there
  // again.
  EXPECT_EQ(pool.GetXML(), "<H/>!");
  EXPECT_EQ(journal, (std::vector<std::string>{"before", "get()", "after(<H/>)"}));

  // A failing handler passes its exception on, and no entry is written.
  pool.OnAfterGetXML = [](TBasePool&, std::string&) { throw Exception("handler failed", 7); };
  // Saved after the successful calls, so the comparison detects any entry that the failing one
  // adds.
  std::string before = Trace();
  EXPECT_THROW(pool.GetXML(), Exception);
  EXPECT_EQ(Trace(), before);
}

TEST_F(BasePoolTest, SetXMLTracesThenClearsThenReads) {
  std::vector<std::string> journal;
  TJournalPool pool;
  pool.journal = &journal;
  pool.data = "old";
  // Empty text is no special case: the pool is still cleared and FromXML is still called.
  pool.SetXML("");
  EXPECT_EQ(journal, (std::vector<std::string>{"Clear", "FromXML()"}));
  EXPECT_TRUE(HasEntry(Trace(), {"TJournalPool", "TBasePool", "SetXML", "Value", ""}));

  pool.OnBeforeSetXML = [&](TBasePool&, std::string& xml) {
    journal.push_back("before(" + xml + ")");
    xml = "<Changed/>";
  };
  pool.OnAfterSetXML = [&](TBasePool&) { journal.push_back("after"); };
  journal.clear();
  pool.SetXML("<In/>");
  // Clear comes after the before handler and ahead of FromXML, so old data is gone by the time the
  // changed text is read.
  EXPECT_EQ(journal,
            (std::vector<std::string>{"before(<In/>)", "Clear", "FromXML(<Changed/>)", "after"}));
  EXPECT_EQ(pool.data, "<Changed/>");
  // The entry shows the text as received, not as changed.
  EXPECT_TRUE(HasEntry(Trace(), {"TJournalPool", "TBasePool", "SetXML", "Value", "<In/>"}));

  // OnSetXML stands in for FromXML and gets the changed text.
  pool.OnSetXML = [&](TBasePool&, const std::string& xml) { journal.push_back("set(" + xml + ")"); };
  journal.clear();
  pool.SetXML("<In/>");
  EXPECT_EQ(journal, (std::vector<std::string>{"before(<In/>)", "Clear", "set(<Changed/>)", "after"}));

  // Nothing is traced while the switch is off.
  FixTraceSwitch(false);
  // Both directions are called after this snapshot, so an unchanged trace proves that neither
  // wrote.
  std::string before = Trace();
  pool.SetXML("<Quiet/>");
  pool.GetXML();
  EXPECT_EQ(Trace(), before);
}

TEST_F(BasePoolTest, BaseOperationsRaiseTheNotImplementedError) {
  struct Case {
    std::unique_ptr<TBasePool> pool;
    const char* class_name;
  };
  // The message must name the object's actual class: for the second pool it reads
  // "[Class=TPlainPool, function=ToXML]", although the failing function is inherited.
  Case cases[] = {{std::make_unique<TBasePool>(), "TBasePool"},
                  {std::make_unique<TPlainPool>(), "TPlainPool"}};
  for (Case& c : cases) {
    for (const char* function : {"ToXML", "FromXML"}) {
      std::string expected = std::string("Please implement the function: [Class=") + c.class_name +
                             ", function=" + function + "] !";
      try {
        if (std::string(function) == "ToXML")
          c.pool->GetXML();
        else
          c.pool->SetXML("<a/>");
        ADD_FAILURE() << c.class_name << "." << function << ": no error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), expected);
        EXPECT_EQ(e.Code(), 0);
        // The exact class is checked, since catching by reference would also accept a derived
        // error.
        EXPECT_STREQ(e.ClassName(), "Exception");
      }
    }
  }
  // SetXML has traced and cleared the pool before FromXML failed.
  TPlainPool plain;
  EXPECT_THROW(plain.SetXML("<x/>"), Exception);
  EXPECT_EQ(plain.clears, 1);
  EXPECT_TRUE(HasEntry(Trace(), {"TPlainPool", "TBasePool", "SetXML", "Value", "<x/>"}));
}

// ---------------------------------------------------------------------------
// TPoolList

// Makes journal pools named as given, counting their destruction.
std::vector<TJournalPool*> Fill(TPoolList& list, const std::vector<std::string>& names, int& destroyed) {
  // The returned pointers are only borrowed. The list owns the pools, so an entry is usable until
  // the list destroys that pool.
  std::vector<TJournalPool*> pools;
  for (const std::string& name : names) {
    auto* pool = new TJournalPool;
    pool->destroyed = &destroyed;
    list.AddPool(name, pool);
    pools.push_back(pool);
  }
  return pools;
}

TEST(PoolListTest, FindsPoolsByNameFoldingAsciiOnly) {
  int destroyed = 0;
  TPoolList list;
  // Starts as a non-null value so that the check below proves GetPool writes null on failure
  // instead of leaving the variable alone.
  TBasePool* found = reinterpret_cast<TBasePool*>(1);
  EXPECT_EQ(list.FindPool("Condition"), nullptr);
  EXPECT_FALSE(list.GetPool("Condition", found));
  EXPECT_EQ(found, nullptr);

  // Holds two names that differ only in case, to show which one is found, and one name with a byte
  // above 127, to show that such bytes are compared as they are.
  auto pools = Fill(list, {"Data", "Condition", "A\xC1", "condition"}, destroyed);
  EXPECT_EQ(pools[1]->NodeName, "Condition");
  struct Case {
    const char* name;
    TBasePool* expected;
  };
  const Case cases[] = {
      {"Condition", pools[1]},
      {"condition", pools[1]},  // the lower index wins
      {"CONDITION", pools[1]},
      {"data", pools[0]},
      {"A\xC1", pools[2]},
      {"a\xC1", pools[2]},
      {"A\xE1", nullptr},  // 0xC1 and 0xE1 are no ASCII letters
      {"Conditio", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.FindPool(c.name), c.expected) << c.name;
    EXPECT_EQ(list.GetPool(c.name, found), c.expected != nullptr) << c.name;
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

TEST(PoolListTest, GetPoolOfClassYieldsThePoolEvenWhenTheClassDiffers) {
  int destroyed = 0;
  TPoolList list;
  list.AddPool("Data", std::make_unique<TPlainPool>());
  Fill(list, {"Key"}, destroyed);
  TBasePool* found = nullptr;
  // The pool exists but has another class: the result is false, yet found is set. A caller can
  // therefore tell a wrong class from a missing pool, which gives null.
  EXPECT_FALSE(list.GetPoolOfClass("Data", TJournalPool::ClassInfo(), found));
  EXPECT_STREQ(found->ClassName(), "TPlainPool");
  EXPECT_TRUE(list.GetPoolOfClass<TBasePool>("data", found));
  EXPECT_TRUE(list.GetPoolOfClass<TJournalPool>("KEY", found));
  // The pool is a TJournalPool, and a class derived from that is more than it can satisfy.
  EXPECT_FALSE(list.GetPoolOfClass<TJournalChild>("Key", found));
  EXPECT_STREQ(found->ClassName(), "TJournalPool");
  EXPECT_FALSE(list.GetPoolOfClass<TBasePool>("None", found));
  EXPECT_EQ(found, nullptr);
}

TEST(PoolListTest, IndexesOutsideTheListRaiseListErrors) {
  int destroyed = 0;
  TPoolList list;
  auto pools = Fill(list, {"a", "b"}, destroyed);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(1), pools[1]);
  // With two pools the valid indexes are 0 and 1, so 2 is the first one past the end. The failed
  // calls must leave the list and its pools untouched.
  for (int index : {-1, 2, 100}) {
    EXPECT_THROW(list.Items(index), EListError) << index;
    EXPECT_THROW(list.Delete(index), EListError) << index;
  }
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(destroyed, 0);
}

TEST(PoolListTest, DeletionDestroysOnlyWhileTheListOwnsItsPools) {
  int destroyed = 0;
  {
    TPoolList owning;
    auto pools = Fill(owning, {"a", "b", "c", "d", "e"}, destroyed);
    // Remove returns the index the pool had, and the list destroys the pool because it owns it.
    EXPECT_EQ(owning.Remove(pools[1]), 1);
    EXPECT_EQ(destroyed, 1);
    owning.Delete(0);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(owning.Remove(pools[1]), -1);  // no longer held: nothing happens
    EXPECT_EQ(owning.Remove(nullptr), -1);
    // Extraction never destroys; the caller takes the pool.
    std::unique_ptr<TBasePool> extracted(owning.Extract(pools[2]));
    EXPECT_EQ(extracted.get(), pools[2]);
    EXPECT_EQ(owning.Extract(pools[2]), nullptr);
    EXPECT_EQ(destroyed, 2);
    // The switch counts at the moment of deletion.
    owning.OwnsPools = false;
    // The pool leaves the list but is not destroyed, so the test has to delete it, which brings
    // the count to 3.
    owning.Remove(pools[3]);
    EXPECT_EQ(destroyed, 2);
    pools[3]->NodeName = "still usable";
    delete pools[3];
    EXPECT_EQ(destroyed, 3);
    owning.OwnsPools = true;
    EXPECT_EQ(owning.Count(), 1);
  }  // the list's destruction deletes "e"
  // Two more than before: the extracted "c", deleted by its unique_ptr at the end of the block,
  // and "e", deleted with the list.
  EXPECT_EQ(destroyed, 5);

  // A second, non-owning list remembers pools that are then removed from
  // the owning list, which destroys them.
  TPoolList pools_list;
  TPoolList consumed;
  consumed.OwnsPools = false;
  auto pools = Fill(pools_list, {"Condition", "OrderList", "PropertyList"}, destroyed);
  consumed.Add(pools[0]);
  consumed.Add(nullptr);
  consumed.Add(pools[1]);
  // The null entry matches nothing and is passed over, so two pools are destroyed and the count
  // goes from 5 to 7. From then on the second list holds stale pointers, and clearing it is
  // harmless only because it does not own them.
  for (int i = 0; i < consumed.Count(); ++i) pools_list.Remove(consumed.Items(i));
  consumed.Clear();
  EXPECT_EQ(destroyed, 7);
  EXPECT_EQ(pools_list.Count(), 1);
  EXPECT_EQ(pools_list.FindPool("PropertyList"), pools[2]);
  pools_list.Clear();
  EXPECT_EQ(destroyed, 8);
  EXPECT_EQ(pools_list.Count(), 0);

  // Handing a pool over to a list that would not own it is refused, and the
  // pool is not leaked.
  auto handed = std::make_unique<TJournalPool>();
  handed->destroyed = &destroyed;
  EXPECT_THROW(consumed.Add(std::move(handed)), EListError);
  // The pool had already been moved into the call, so the refusing list destroys it; otherwise
  // nobody would be left to free it.
  EXPECT_EQ(destroyed, 9);
  EXPECT_EQ(consumed.Count(), 0);
}

}  // namespace
}  // namespace shift
