// Rows written while the statement is read (QueryDataXML, TADOQuery::OpenRows)
// against the same rows read into a data set and written by
// DataSetToCheckedXML: the same bytes, the same well-formedness verdict and
// the same failures, over both drivers, for hostile values, every column
// kind, nulls, separators, date pictures and code pages.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/DataSetXml.h"
#include "data/GlobleParams.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/FastPath.h"
#include "tests/data/driver_fixture.h"

namespace shift {
namespace {

using test::DriverTest;

// Every column kind of the driver's type table, and one without a type.
constexpr const char kCorpusScript[] = R"(
create table W(k integer, s varchar(20), n nvarchar(6), m text, i integer, si smallint, ti tinyint,
               b bigint, f float, num numeric(12,4), mo money, bo bit, d date, t time, dt datetime,
               bl blob, u);
insert into W values(1, 'plain', 'n', 'memo', 1, 2, 3, 4, 0.5, 1.25, 3.5, 1,
                     '2004-03-01', '08:30:00', '2004-03-01 08:30:00', x'414243', 'untyped');
insert into W values(2, '&<>"' || char(9) || char(10) || char(13) || ''' end', 'x|y,z', 'a' || char(1) || 'b' || char(0) || 'c',
                     -2147483648, -32768, 255, 9223372036854775807, 1e20, -0.0001, -922337203685477.5808, 0,
                     '1899-12-30', '23:59:59.999', '2004-03-01 08:30:00.123', x'00ff', 12);
insert into W values(3, null, null, null, null, null, null, null, null, null, null, null,
                     null, null, null, null, null);
insert into W values(4, '班次|夜班', '早、中,晚', '𝄞 ☃ é Ā ⅷ', 0, 0, 0, 0, 0.1, 123456789.12345, 0, 1,
                     '2100-02-28', '00:00:00', '1900-01-01 00:00:00', x'', 3.25);
insert into W values(5, 'a|b', 'a,,b', '||', 7, 7, 7, 7, 1.7976931348623157e308, 2.5e-10, 1, 0,
                     '2004-03-02', '12:00:00', '2004-03-02 00:00:00', 'text in a blob', '2004-03-01');
insert into W values(6, ' lead and trail ', '', '', 1, 1, 1, 1, 1e15, 1e-5, 0.01, 1,
                     '2004-03-02', '12:00:00', '2004-03-02 00:00:00', null, x'41');
create table BadDate(k integer, dt datetime);
insert into BadDate values(1, '2004-03-01 08:30:00');
insert into BadDate values(2, '2004-03-02 08:30:00');
insert into BadDate values(3, 'no date');
insert into BadDate values(4, '2004-03-04 08:30:00');
create table Escapes(k integer, s varchar(20));
insert into Escapes values(1, 'fine');
insert into Escapes values(2, 'has &stdd; inside');
insert into Escapes values(3, 'fine');
create table Wide(k integer, s text);
with recursive c(x) as (select 1 union all select x + 1 from c where x < 3000)
  insert into Wide select x, printf('%.2000c', 'x') from c;
)";

class WrittenRowsTest : public DriverTest {
 protected:
  WrittenRowsTest() {
    lib_.CreateDatabase("Data/master.db", std::string(test::kMasterScript) + kCorpusScript);
    saved_codepage_ = codepage::SystemCodePage();
  }
  ~WrittenRowsTest() override { codepage::SetSystemCodePage(saved_codepage_); }

  void SetRequest(const std::string& separator, const std::string& date_format) {
    GlobleParams->Seperator = separator;
    GlobleParams->DateFormat = date_format;
  }

  // The text of the record-set way, or the message it raised.
  std::string FromDataSet(const std::string& sql, const std::vector<std::string>& fields, bool* well_formed,
                          bool* active) {
    TMyAdoQuery* query = Controller().QueryData(sql);
    *active = query->Active();
    std::string text;
    if (*active) {
      std::vector<std::string> names = fields;
      if (names.empty())
        for (int i = 0; i < query->FieldCount(); ++i) names.push_back(query->Fields(i).FieldName());
      try {
        text = DataSetToCheckedXML(*query, names, false, "Data", well_formed, test::Params());
      } catch (const Exception& e) {
        text = "raised: " + e.Message();
      }
    }
    query->Close();
    return text;
  }

  // The text of the direct way, or the message of its failure.
  std::string Direct(const std::string& sql, const std::vector<std::string>& fields, bool* well_formed,
                     bool* active) {
    TWrittenRows rows;
    TMyAdoQuery* query = Controller().QueryDataXML(sql, nullptr, fields, "Data", rows, test::Params());
    *active = query->Active();
    if (*active) {
      EXPECT_EQ(query->RecordCount(), 0) << "no record is kept";
    }
    *well_formed = rows.WellFormed;
    std::string text = rows.Joined();
    size_t size = 0;
    for (const std::string& part : rows.Parts) size += part.size();
    EXPECT_EQ(size, rows.Size);
    if (rows.Failure != nullptr) {
      try {
        std::rethrow_exception(rows.Failure);
      } catch (const Exception& e) {
        text = "raised: " + e.Message();
      }
    }
    query->Close();
    return text;
  }

  void ExpectSame(const std::string& sql, const std::vector<std::string>& fields, const std::string& what) {
    bool wf_set = false, wf_direct = false, active_set = false, active_direct = false;
    const std::string expected = FromDataSet(sql, fields, &wf_set, &active_set);
    const std::string actual = Direct(sql, fields, &wf_direct, &active_direct);
    EXPECT_EQ(active_direct, active_set) << what;
    EXPECT_EQ(actual, expected) << what;
    EXPECT_EQ(wf_direct, wf_set) << what;
  }

  std::string saved_codepage_;
};

TEST_P(WrittenRowsTest, SameBytesAsTheDataSetWriterOnTheCorpus) {
  const std::vector<std::string> codepages = {"GBK", "GB18030", "UTF-8"};
  const std::vector<std::string> pictures = {"yyyy-mm-dd hh:nn:ss", "yy/m/d h:n:s.zzz", "c", "",
                                             "dddd, mmmm d ampm"};
  const std::vector<std::vector<std::string>> field_lists = {
      {}, {"DT", "s", "missing", "k", "s", "bl", "u", "d", "t"}};
  const std::vector<std::string> statements = {"select * from W order by k",
                                               "select * from W where k = 4", "select * from W where 1 = 0",
                                               "select k, s || n as joined, f * 2, null as nothing from W"};
  for (const std::string& cp : codepages) {
    codepage::SetSystemCodePage(cp);
    // Separators in the code page: one byte, one that values hold, several
    // bytes, none, and double-byte characters (one whose trail byte is "|").
    const std::vector<std::string> separators = {"|", ",", "&&", "", codepage::Local("、"),
                                                 codepage::Local("亅"), "\t"};
    for (const std::string& separator : separators)
      for (const std::string& picture : pictures)
        for (const auto& fields : field_lists)
          for (const std::string& sql : statements) {
            SetRequest(separator, picture);
            ExpectSame(sql, fields,
                       cp + " [" + separator + "] [" + picture + "] " + std::to_string(fields.size()) + " " + sql);
          }
  }
}

TEST_P(WrittenRowsTest, FailuresAreTheDataSetWays) {
  SetRequest("|", "yyyy-mm-dd hh:nn:ss");
  // A row that cannot be read in the middle of the rows: the query is
  // closed, nothing is written.
  ExpectSame("select * from BadDate order by k", {}, "unreadable date-time");
  bool well_formed = true, active = true;
  EXPECT_EQ(Direct("select * from BadDate order by k", {}, &well_formed, &active), "");
  EXPECT_FALSE(active);
  // The cells the response does not show are read all the same; so are the
  // rows after a value the writer refused.
  ExpectSame("select * from BadDate order by k", {"k"}, "unreadable date-time in a column not written");
  Direct("select e.k, e.s, b.dt from Escapes e join BadDate b on b.k = e.k order by e.k", {}, &well_formed,
         &active);
  EXPECT_FALSE(active) << "unreadable date-time after a refused value";
  // A value the writer refuses: the same error, raised for the text only;
  // the statement itself succeeded.
  ExpectSame("select * from Escapes order by k", {}, "separator escape in a value");
  EXPECT_EQ(Direct("select * from Escapes order by k", {}, &well_formed, &active).rfind("raised: ", 0), 0u);
  EXPECT_TRUE(active);
  // A statement the database rejects.
  ExpectSame("select * from NoSuchTable", {}, "rejected");
}

TEST_P(WrittenRowsTest, RowsAreNotKeptWhileTheyAreRead) {
  // Many rows of long texts go through one record: what the query holds
  // stays the size of one row.
  TMyAdoQuery* query = Controller().GetQuery(false);
  query->SetSQLText("select k, s from Wide order by k");
  size_t seen = 0, largest = 0;
  int64_t last = 0;
  bool in_order = true;
  query->OpenRows([] {},
                  [&] {
                    ++seen;
                    EXPECT_EQ(query->RecordCount(), 1);
                    const int64_t k = query->FieldByName("k").AsLargeInt();
                    in_order = in_order && k == last + 1;
                    last = k;
                    largest = std::max(largest, query->MemoryUsage());
                  });
  EXPECT_EQ(seen, 3000u);
  EXPECT_TRUE(in_order);
  EXPECT_LT(largest, 64u * 1024) << "the records were kept";
  EXPECT_TRUE(query->Active());
  EXPECT_TRUE(query->IsEmpty());
  query->Close();

  // Through the controller, the text is that of the data set.
  SetRequest("|", "");
  ExpectSame("select k, s from Wide order by k", {}, "3000 long rows");

  // Rows that outgrow the first block stay one text, with room for the
  // response around them: the response takes it over without a copy.
  if (SHIFT_FAST(ReservedRows)) {
    TWrittenRows rows;
    Controller().QueryDataXML("select k, s from Wide order by k", nullptr, {}, "Data", rows, test::Params())->Close();
    ASSERT_EQ(rows.Parts.size(), 1u);
    EXPECT_GT(rows.Size, 6000000u);
    EXPECT_GE(rows.Parts.front().capacity(), rows.Size + 64 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, WrittenRowsTest, ::testing::ValuesIn(test::kDrivers), test::DriverName);

}  // namespace
}  // namespace shift
