// The in-memory data set: field kinds and text conversions, editing, browse
// mode, the filter, and the memory a large result takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "tests/common/TestEnv.h"

namespace shift {
namespace {

// Checks a data set's behaviour by driving it through its public calls and reading the fields
// back. The usual path is to add fields, call CreateDataSet, Append or Edit, assign through the
// fields, then Post. Field references stay usable throughout and show the current record. The
// format settings are shared by the whole program, so this fixture fixes them for each test and
// puts them back afterwards. FilterTest builds on it with four rows whose dates are parsed under
// those settings. The memory test at the end stands apart from the fixtures and fills its data set
// from a SQLite query.
class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::SetSystemCodePage("GBK");
    // The copy has to be taken before the reset below, because FormatSettings() hands out the
    // shared object itself.
    saved_ = FormatSettings();
    TFormatSettings& fs = FormatSettings();
    // Starting from a default object keeps settings left by an earlier test out of the fields not
    // assigned below.
    fs = TFormatSettings();
    fs.DateSeparator = "-";
    // The slash stands for DateSeparator rather than for itself, so with "-" the first of March
    // 2004 reads 2004-03-01, as the tables below expect.
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.LongTimeFormat = "hh:nn:ss";
  }
  void TearDown() override { FormatSettings() = saved_; }

  TFormatSettings saved_;
};

TEST_F(DataSetTest, FieldKindAncestry) {
  struct Case {
    TFieldKind kind;
    TFieldKind ancestor;
    bool is_a;
  };
  // The relation runs one way, from the special kind to the general one, and a kind counts as its
  // own ancestor. Large integers and BCD are kinds of their own, so code that tests for fkInteger
  // or fkFloat does not catch them.
  const Case kCases[] = {
      {fkWideString, fkString, true},  {fkString, fkWideString, false}, {fkSmallint, fkInteger, true},
      {fkWord, fkInteger, true},       {fkAutoInc, fkInteger, true},    {fkLargeint, fkInteger, false},
      {fkCurrency, fkFloat, true},     {fkBCD, fkFloat, false},         {fkDate, fkDateTime, true},
      {fkTime, fkDateTime, true},      {fkMemo, fkBlob, true},          {fkGraphic, fkBlob, true},
      {fkMemo, fkString, false},       {fkBytes, fkBlob, false},        {fkBoolean, fkInteger, false},
      {fkDataSet, fkDataSet, true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(FieldKindIsA(c.kind, c.ancestor), c.is_a) << FieldClassName(c.kind) << " / " << FieldClassName(c.ancestor);
  EXPECT_STREQ(FieldClassName(fkMemo), "TMemoField");
}

TEST_F(DataSetTest, TextConversionsOfFields) {
  enum Outcome { kText, kNull, kConvertError };
  struct Case {
    TFieldKind kind;
    int size;
    const char* input;
    Outcome outcome;
    const char* text;  // AsString afterwards
  };
  // Size 0 means no limit. An empty text is a value for a string field but null for number and
  // date-time fields. Range counts as part of the conversion: 40000 is above the smallint maximum
  // of 32767, and 3000000000 is above the 32-bit maximum of 2147483647.
  const Case kCases[] = {
      // Texts are cut to the field's size, never inside a character.
      {fkString, 5, "abcdefg", kText, "abcde"},
      {fkString, 0, "no limit at all", kText, "no limit at all"},
      {fkString, 3, "", kText, ""},
      {fkWideString, 2, "abc", kText, "ab"},
      {fkMemo, 0, "line 1\r\nline 2", kText, "line 1\r\nline 2"},
      // Numbers with the locale conventions.
      {fkInteger, 0, "42", kText, "42"},
      {fkInteger, 0, " -7 ", kText, "-7"},
      {fkInteger, 0, "", kNull, ""},
      {fkInteger, 0, "4.5", kConvertError, ""},
      {fkInteger, 0, "abc", kConvertError, ""},
      {fkInteger, 0, "3000000000", kConvertError, ""},
      {fkSmallint, 0, "40000", kConvertError, ""},
      {fkWord, 0, "-1", kConvertError, ""},
      {fkLargeint, 0, "9000000000", kText, "9000000000"},
      {fkFloat, 0, "1.50", kText, "1.5"},
      {fkFloat, 0, "1,5", kConvertError, ""},
      {fkFloat, 0, "0.1", kText, "0.1"},
      {fkCurrency, 0, "12.25", kText, "12.25"},
      {fkBCD, 0, "-3.75", kText, "-3.75"},
      {fkBoolean, 0, "TRUE", kText, "True"},
      {fkBoolean, 0, "0", kText, "False"},
      {fkBoolean, 0, "yes", kConvertError, ""},
      // Date-times in the locale's short date and long time formats.
      {fkDateTime, 0, "2004-03-01 08:05:09", kText, "2004-03-01 08:05:09"},
      {fkDateTime, 0, "2004-03-01", kText, "2004-03-01"},
      {fkDate, 0, "2004-03-01 08:05:09", kText, "2004-03-01"},
      {fkTime, 0, "08:05:09", kText, "08:05:09"},
      {fkDateTime, 0, "", kNull, ""},
      {fkDateTime, 0, "2004-02-30", kConvertError, ""},
      {fkDateTime, 0, "tomorrow", kConvertError, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(FieldClassName(c.kind)) + " <- '" + c.input + "'");
    TDataSet ds;
    TField& f = ds.AddField("F", c.kind, c.size);
    ds.CreateDataSet();
    ds.Append();
    // A value that a failed assignment must keep.
    f.SetAsString(FieldKindIsA(c.kind, fkDateTime) ? "2004-03-01" : c.kind == fkBoolean ? "1" : "5");
    // The kept value is read back instead of compared with the seed, since a field may show it
    // differently: a boolean seeded with "1" reads as "True".
    std::string before = f.AsString();
    if (c.outcome == kConvertError) {
      EXPECT_THROW(f.SetAsString(c.input), EConvertError);
      EXPECT_EQ(f.AsString(), before);
      continue;
    }
    f.SetAsString(c.input);
    // The value is checked twice, here while the record is still being inserted and again after
    // Post, so both the pending and the stored form must give the same text.
    EXPECT_EQ(f.IsNull(), c.outcome == kNull);
    EXPECT_EQ(f.AsString(), c.text);
    ds.Post();
    EXPECT_EQ(f.AsString(), c.text);
  }
}

TEST_F(DataSetTest, VariantsAndDateTimesOfFields) {
  TDataSet ds;
  TField& s = ds.AddField("S", fkString, 10);
  TField& i = ds.AddField("I", fkInteger);
  TField& d = ds.AddField("D", fkDateTime);
  TField& b = ds.AddField("B", fkBoolean);
  ds.CreateDataSet();
  ds.Append();
  s.SetAsVariant(TVariant(int64_t{123}));
  // 2.6 has to come back as 3 below, which shows that the conversion rounds; cutting off the
  // fraction would give 2.
  i.SetAsVariant(TVariant(2.6));
  d.SetAsVariant(TVariant::FromDateTime(test::kMarch1st2004));
  ds.Post();
  EXPECT_EQ(s.AsVariant(), TVariant("123"));
  EXPECT_EQ(i.AsVariant(), TVariant(int64_t{3}));
  EXPECT_EQ(d.AsVariant(), TVariant::FromDateTime(test::kMarch1st2004));
  // B was never assigned, and Post stores such a field as null.
  EXPECT_TRUE(b.AsVariant().IsNull());
  // A null date-time reads as the zero date-time.
  EXPECT_EQ(b.AsDateTime(), 0.0);
  ds.Edit();
  d.Clear();
  ds.Post();
  EXPECT_EQ(d.AsDateTime(), 0.0);
  // The text tells a null date-time from a real zero one, as AsDateTime gives 0.0 for null.
  EXPECT_EQ(d.AsString(), "");
  std::string out = "x";
  s.AppendText(out);
  i.AppendText(out);
  // AppendText adds to what is already there: "x", then "123" from S, then "3" from I.
  EXPECT_EQ(out, "x1233");
  EXPECT_EQ(s.TextView(), "123");
  // TextView gives nothing for the integer field although it holds 3, so an empty view does not
  // mean a null field; AppendText does deliver its text.
  EXPECT_TRUE(i.TextView().empty());
}

TEST_F(DataSetTest, EditingInMemory) {
  TDataSet ds;
  ds.AddField("K", fkString, 5);
  ds.AddField("N", fkInteger);
  // Every call of a closed data set raises.
  EXPECT_THROW(ds.First(), EDatabaseError);
  EXPECT_THROW(ds.CheckBrowseMode(), EDatabaseError);
  EXPECT_THROW(ds.Append(), EDatabaseError);
  // Finding a field and reading it works while the set is closed, and the lookup ignores case: "k"
  // finds K.
  EXPECT_TRUE(ds.FieldByName("k").IsNull());
  ds.CreateDataSet();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Eof());
  EXPECT_THROW(ds.Post(), EDatabaseError);
  EXPECT_THROW(ds.Delete(), EDatabaseError);
  EXPECT_THROW(ds.FieldByName("K").SetAsString("x"), EDatabaseError);  // not editing
  EXPECT_THROW(ds.FieldByName("missing"), EDatabaseError);

  auto add = [&](const char* k, int n) {
    ds.Append();
    ds.FieldByName("K").SetAsString(k);
    ds.FieldByName("N").SetAsInteger(n);
    ds.Post();
  };
  add("a", 1);
  add("b", 2);
  add("c", 3);
  // The walk leaves the cursor at the end, so the steps below call First or Last before they rely
  // on a position.
  auto keys = [&]() {
    std::string out;
    for (ds.First(); !ds.Eof(); ds.Next()) out += ds.FieldByName("K").AsString();
    return out;
  };
  EXPECT_EQ(keys(), "abc");
  EXPECT_EQ(ds.RecordCount(), 3);

  // Cancel drops an edit and a new record.
  ds.First();
  ds.Edit();
  ds.FieldByName("K").SetAsString("z");
  EXPECT_EQ(ds.FieldByName("K").AsString(), "z");
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("K").AsString(), "a");
  ds.Append();
  ds.FieldByName("K").SetAsString("new");
  ds.Cancel();
  EXPECT_EQ(keys(), "abc");

  // Browse mode posts a changed record and cancels an unchanged one.
  ds.First();
  ds.Next();
  ds.Edit();
  ds.FieldByName("K").SetAsString("B");
  ds.CheckBrowseMode();
  EXPECT_EQ(ds.State(), dsBrowse);
  // Nothing is assigned to this new record, so Modified stays false and CheckBrowseMode drops it;
  // the keys below show three records, not four.
  ds.Append();
  EXPECT_FALSE(ds.Modified());
  ds.CheckBrowseMode();
  EXPECT_EQ(keys(), "aBc");

  // Delete moves to the next record, or to the new last one.
  ds.First();
  ds.Delete();
  EXPECT_EQ(ds.FieldByName("K").AsString(), "B");
  ds.Last();
  ds.Delete();
  EXPECT_EQ(ds.FieldByName("K").AsString(), "B");
  EXPECT_EQ(ds.RecordCount(), 1);
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.FieldByName("K").IsNull());

  // Edit of an empty set appends.
  ds.Edit();
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("K").SetAsString("only");
  ds.Post();
  EXPECT_EQ(keys(), "only");

  ds.Close();
  EXPECT_THROW(ds.Next(), EDatabaseError);
  try {
    ds.CheckBrowseMode();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Cannot perform this operation on a closed dataset");
  }
  // The defined fields stay for the next opening; the records are gone.
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_TRUE(ds.IsEmpty());
}

// The rows of the filter table: K is the key written into `matches`.
class FilterTest : public DataSetTest {
 protected:
  // The base set-up must run first, because Add converts date texts with the format settings it
  // installs.
  void SetUp() override {
    DataSetTest::SetUp();
    ds_.AddField("NO001", fkString, 10);
    ds_.AddField("NO002", fkString, 20);
    ds_.AddField("NP002", fkInteger);
    ds_.AddField("NP003", fkFloat);
    ds_.AddField("NO003", fkDateTime);
    ds_.AddField("FLAG", fkBoolean);
    ds_.CreateDataSet();
    Add("A01", "Day", "800", "1.5", "2004-03-01 08:30:00", "1");
    Add("A02", "Night, late", "2200", "", "", "0");
    Add("b03", "O'Brien's", "1200", "-2", "2004-03-02", "");
    Add("A04  ", "%day%", "", "10", "2003-12-31 23:59:59", "1");
  }
  // The arguments follow the order of the AddField calls. An empty text makes a number, date-time
  // or boolean field null, which leaves A02 without NP003 and NO003, b03 without FLAG, and A04
  // without NP002.
  void Add(const char* a, const char* b, const char* n, const char* f, const char* d, const char* flag) {
    const char* values[] = {a, b, n, f, d, flag};
    ds_.Append();
    for (int i = 0; i < 6; ++i) ds_.Fields(i).SetAsString(values[i]);
    ds_.Post();
  }
  // Keys are cut to three characters, so the one stored with trailing blanks also appears as "A04
  // ". The result follows record order and the cursor ends up at the end.
  std::string Matches() {
    std::string out;
    for (ds_.First(); !ds_.Eof(); ds_.Next()) out += ds_.Fields(0).AsString().substr(0, 3) + " ";
    return out;
  }
  TDataSet ds_;
};

TEST_F(FilterTest, AcceptedConditions) {
  struct Case {
    const char* filter;
    const char* matches;
  };
  // Literals are converted to the field's kind before comparing: '0800' to '1200' takes in 800,
  // which a comparison of texts would not. LIKE works on a number's text and ignores case. A null
  // field satisfies neither <> nor NOT IN, so b03 is missing from FLAG <> '1'. If OR and AND had
  // equal rank, the "binds closer" row would match nothing, since no NP002 is 9.
  const Case kCases[] = {
      // What the condition translation writes.
      {"((NO001 = 'A01'))", "A01 "},
      {"((NO001 = 'a01'))", "A01 "},
      {"(NO001 = 'A04')", "A04 "},  // trailing blanks do not count
      {"(NO001 <> 'A01')", "A02 b03 A04 "},
      {"(NO002 like '%day%')", "A01 A04 "},
      {"(NO002 like 'N_ght%')", "A02 "},
      {"(NO002 like 'Night')", ""},
      {"(NO002 = 'O''Brien''s')", "b03 "},
      {"(NP002 between '0800' and '1200')", "A01 b03 "},
      {"(NP002 > '1000')", "A02 b03 "},
      {"(NP002 >= '1200') and (NP002 <= '2200')", "A02 b03 "},
      {"(NP002 < ' 900 ')", "A01 "},
      {"(NP003 in ('1.5','10'))", "A01 A04 "},
      {"(NP003 not in ('1.5'))", "b03 A04 "},  // null is in no list
      {"(NO003 >= '2004-03-01')", "A01 b03 "},
      {"(NO003 = '2004-03-01 08:30')", "A01 "},
      {"(NO003 < '20040101')", "A04 "},
      {"(NO003 between '2004-3-1' and '2004-3-1 23:59:59')", "A01 "},  // locale form
      {"(FLAG = 'true')", "A01 A04 "},
      {"(FLAG <> '1')", "A02 "},
      {"(NP002 like '%00')", "A01 A02 b03 "},
      {"(T.NO001 in ('A01','b03'))", "A01 b03 "},
      {"((NO001 = 'A01') and (NO002 like '%day%') and (NP002 between '0800' and '1200') and  "
       "((NO003 in ('2004-03-02')) or (NP003 not in ('7'))) )",
       "A01 "},
      {"((NO001 = 'A01') or (NO001 = 'A02') and (NP002 = '9'))", "A01 "},  // and binds closer
      {"NO001 IN ('A01') OR no002 LIKE 'o''%' AND NP002 BETWEEN '1' AND '5000'", "A01 b03 "},
      {"", "A01 A02 b03 A04 "},
  };
  // Filtering is switched on once, so each SetFilter below must take effect at once on a set that
  // is already filtered.
  ds_.SetFiltered(true);
  for (const Case& c : kCases) {
    ds_.SetFilter(c.filter);
    EXPECT_EQ(Matches(), c.matches) << c.filter;
  }
}

TEST_F(FilterTest, RejectedConditions) {
  // A comparison needs a bare field name on the left and a quoted literal on the right. NOT goes
  // with IN, but not with LIKE or in front of a condition.
  const char* const kCases[] = {
      "NO001 = A01",         "NO001 == 'A01'",        "NO001 = 'A01",         "NO001 = 'A01')",
      "(NO001 = 'A01'",      "NO001 = 1",             "'A01' = NO001",        "NO001 not like 'a'",
      "NO001 in ()",         "NO001 in ('a',)",       "NO001 between 'a'",    "NO001 = 'a' and",
      "NO001 = 'a' xor NO001 = 'b'", "NO001 = 'a'; drop table t", "NO001 != 'a'", "NO001 is null",
      "not NO001 = 'a'",     "[NO001] = 'a'",         "\"NO001\" = 'a'",      "NO001 = 'a' -- x",
  };
  ds_.SetFilter("(NO001 = 'A01')");
  ds_.SetFiltered(true);
  for (const char* text : kCases) {
    EXPECT_THROW(ds_.SetFilter(text), EDatabaseError) << text;
    // The previous condition stays.
    EXPECT_EQ(ds_.Filter(), "(NO001 = 'A01')") << text;
  }
  // Names and literals are checked when the filter is applied.
  ds_.SetFiltered(false);
  // These are well formed, so SetFilter takes them while filtering is off. One bad list member is
  // enough to fail, as in ('1', 'x').
  for (const char* text : {"(NO009 = 'x')", "(NP002 = 'x')", "(NP003 not in ('1', 'x'))", "(NO003 > 'soon')",
                           "(FLAG = 'maybe')"}) {
    ds_.SetFilter(text);
    EXPECT_THROW(ds_.SetFiltered(true), EDatabaseError) << text;
    // A failed switch leaves the filter off and all four records visible.
    EXPECT_FALSE(ds_.Filtered()) << text;
    EXPECT_EQ(ds_.RecordCount(), 4) << text;
  }
}

TEST_F(FilterTest, EditsFollowTheFilter) {
  ds_.SetFilter("(NO002 like '%day%')");
  ds_.SetFiltered(true);
  EXPECT_EQ(Matches(), "A01 A04 ");
  ds_.First();
  ds_.Edit();
  ds_.FieldByName("NO002").SetAsString("Evening");
  // "Evening" no longer contains "day", so A01 leaves the filtered view on Post without the filter
  // being set again.
  ds_.Post();
  EXPECT_EQ(Matches(), "A04 ");
  ds_.Append();
  ds_.FieldByName("NO001").SetAsString("A05");
  ds_.FieldByName("NO002").SetAsString("Sunday");
  ds_.Post();
  EXPECT_EQ(ds_.FieldByName("NO001").AsString(), "A05");
  EXPECT_EQ(Matches(), "A04 A05 ");
  ds_.SetFiltered(false);
  // The count covers the four original records and A05; A01 was only hidden, not removed.
  EXPECT_EQ(ds_.RecordCount(), 5);
}

// Rows and texts across the storage's block and chunk boundaries (a small
// first block of rows, small text chunks that grow, long texts in chunks of
// their own) read back as written, also after deletions.
TEST_F(DataSetTest, RecordsAcrossStorageBoundaries) {
  // The text depends on i alone, so the expected value can be rebuilt when reading. For example,
  // 101 gives 3000 + 101 % 7 = 3003 letters "x" followed by "101". The number at the end keeps
  // texts of equal length and letter apart.
  auto text_of = [](int i) {
    // Mostly short texts, now and then one of a few kilobytes or of 100 KB.
    size_t length = i % 997 == 0 ? 100000 : i % 101 == 0 ? 3000 + i % 7 : 1 + i % 13;
    return std::string(length, static_cast<char>('a' + i % 26)) + std::to_string(i);
  };
  for (int count : {1, 63, 64, 65, 200, 5000, 20000}) {
    SCOPED_TRACE(count);
    TDataSet ds;
    ds.AddField("N", fkInteger);
    ds.AddField("T", fkMemo);
    ds.AddField("F", fkFloat);
    ds.CreateDataSet();
    for (int i = 0; i < count; ++i) {
      ds.Append();
      ds.FieldByName("N").SetAsInteger(i);
      ds.FieldByName("T").SetAsString(text_of(i));
      if (i % 3 != 0) ds.FieldByName("F").SetAsFloat(i * 0.5);
      ds.Post();
    }
    // Every third record goes.
    ds.First();
    // Here i counts the original rows, not the remaining ones. Delete already moves to the
    // following record, so calling Next as well would skip one. With 63 rows the last, 62, is
    // deleted and the cursor falls back to 61; i is then 63 and Next ends the loop.
    for (int i = 0; !ds.Eof(); ++i) {
      if (i % 3 == 2)
        ds.Delete();
      else
        ds.Next();
    }
    int i = 0;
    for (ds.First(); !ds.Eof(); ds.Next(), ++i) {
      // Steps over a deleted number: after rows 0 and 1, i is 2 and becomes 3. One step is enough
      // because deleted rows are never neighbours.
      if (i % 3 == 2) ++i;
      ASSERT_EQ(ds.FieldByName("N").AsInteger(), i);
      ASSERT_EQ(ds.FieldByName("T").AsString(), text_of(i));
      ASSERT_EQ(ds.FieldByName("F").IsNull(), i % 3 == 0);
      if (i % 3 != 0) {
        ASSERT_EQ(ds.FieldByName("F").AsFloat(), i * 0.5);
      }
    }
    // Integer division counts the deleted rows: of 65, rows 2, 5, up to 62 are gone, which is 65 /
    // 3 = 21, and 44 stay.
    EXPECT_EQ(ds.RecordCount(), count - count / 3);
  }
}

TEST(DataSetMemory, MillionRowsStayWithinTwiceTheirData) {
  test::TestEnv env;
  std::string path = env.Root() + "big.db";
  // An empty file is a valid empty SQLite database.
  std::ofstream(path).close();
  TADOConnection connection;
  connection.SetConnectionString("Provider=SQLite;Data Source=" + path);
  TADOQuery q(&connection);
  q.SetSQLText("create table B (K integer, S varchar(20), F float)");
  q.ExecSQL();
  q.SetSQLText(
      "insert into B with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
      "select i, 'row ' || i, i * 0.5 from n");
  // ExecSQL returns the number of rows affected, so this confirms that the recursive select
  // produced them all.
  ASSERT_EQ(q.ExecSQL(), 1000000);
  q.SetSQLText("select K, S, F from B");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1000000);
  // The data: 8 bytes for each number and the bytes of each text.
  size_t data = 0;
  // 16 is the two numbers K and F, 4 is "row " and the rest is the digits of i. The sum is
  // 25,888,896 bytes, so the limit below is 51,777,792.
  for (int i = 1; i <= 1000000; ++i) data += 16 + 4 + std::to_string(i).size();
  EXPECT_LE(q.MemoryUsage(), 2 * data) << "data " << data;
  q.Last();
  EXPECT_EQ(q.FieldByName("S").AsString(), "row 1000000");
  EXPECT_EQ(q.FieldByName("F").AsFloat(), 500000.0);
}

}  // namespace
}  // namespace shift
