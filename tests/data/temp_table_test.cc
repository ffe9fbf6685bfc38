// The temporary-table output over both drivers: distinct rows, filter and
// order, and nothing left behind whether the call succeeds or fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "platform/DateTime.h"
#include "tests/data/driver_fixture.h"

namespace shift {
namespace {

// The table name the fixed test clock gives.
constexpr const char kTable[] = "##WS_20040301080509123";

// The base constructor has created both databases and run LibraryInitialize before this body sets
// the separator and date format, so the settings reach the initialised library.
class TempTableTest : public test::DriverTest {
 protected:
  TempTableTest() {
    GlobleParams->Seperator = ",";
    GlobleParams->DateFormat = "yyyy-mm-dd";
  }

  // Four records, two of them equal; (NO001, NO002, NO003, NP002).
  std::unique_ptr<TDataSet> Shifts() {
    auto ds = std::make_unique<TDataSet>();
    ds->AddField("NO001", fkString, 10);
    ds->AddField("NO002", fkString, 20);
    ds->AddField("NO003", fkDateTime);
    ds->AddField("NP002", fkInteger);
    ds->CreateDataSet();
    struct Row {
      const char *no001, *no002;
      bool date;
      int np002;
    };
    // The first and third rows are equal and must collapse into one. Where date is false NO003
    // stays null; the others share a time of 08:30, which the date format drops.
    for (const Row& r : {Row{"01", "Day", true, 8}, Row{"02", "Night", false, 10},
                         Row{"01", "Day", true, 8}, Row{"01", "Early", true, 6}}) {
      ds->Append();
      ds->FieldByName("NO001").SetAsString(r.no001);
      ds->FieldByName("NO002").SetAsString(r.no002);
      if (r.date) ds->FieldByName("NO003").SetAsDateTime(EncodeDateTime(2004, 3, 1, 8, 30));
      ds->FieldByName("NP002").SetAsInteger(r.np002);
      ds->Post();
    }
    return ds;
  }

  // The table is gone and no transaction is open, seen from the
  // controller's own connection and from a separate one.
  void ExpectNothingLeft() {
    // A failed ASSERT leaves only this helper, which is enough to keep the next lines from using a
    // null connection.
    ASSERT_NE(Controller().Connection, nullptr);
    EXPECT_FALSE(Controller().Connection->InTransaction());
    TMyAdoQuery* q = Controller().QueryData(
        "select count(*) from sqlite_master where name like '##WS%'");
    ASSERT_TRUE(q->Active());
    EXPECT_EQ(q->Fields(0).AsString(), "0");
    // The query belongs to the controller, so it is closed here and not deleted.
    // FailuresLeaveNothingBehind runs this helper several times and then expects a single query in
    // the list.
    q->Close();
    EXPECT_EQ(lib_.QueryDatabase("Data/master.db",
                                 "select count(*) from sqlite_master where name like '##WS%'"),
              "0");
  }
};

TEST_P(TempTableTest, DistinctRows) {
  auto ds = Shifts();
  // The null date has gone through the table and back and still prints as the zero day, the same
  // text the direct writer gives.
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NO001", "NO002", "NO003", "NP002"}, "",
                                        "NO001, NO002", "Data", test::Params()),
            "<Data><DataSet Field=\"NO001,NO002,NO003,NP002\">"
            "<Row Data=\"01,Day,2004-03-01,8\"/><Row Data=\"01,Early,2004-03-01,6\"/>"
            "<Row Data=\"02,Night,1899-12-30,10\"/></DataSet></Data>");
  EXPECT_TRUE(ds->Eof());
  ExpectNothingLeft();

  // The set stands after its last record from the first call, so the rows must be read again from
  // the start. Distinct applies to the columns asked for: the three "01" records become one row. A
  // filter of one blank counts as no filter.
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NO001"}, " ", "NO001", "Out", test::Params()),
            "<Out><DataSet Field=\"NO001\"><Row Data=\"01\"/><Row Data=\"02\"/></DataSet></Out>");
  ExpectNothingLeft();
}

TEST_P(TempTableTest, FilterAndOrder) {
  auto ds = Shifts();
  // Of the NP002 values 8, 10, 8 and 6 the filter drops 10, distinct joins the two 8s, and the
  // descending order gives 8, 6.
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NO001", "NP002"}, "NO001 > '00' and NP002 < 10",
                                        "NP002 desc", "Data", test::Params()),
            "<Data><DataSet Field=\"NO001,NP002\"><Row Data=\"01,8\"/><Row Data=\"01,6\"/>"
            "</DataSet></Data>");
  const std::string alert = lib_.AlertLogText();
  // The table takes all four fields of the data set, although only two are asked for; the select
  // below names just those two.
  EXPECT_NE(alert.find(std::string(" Query.SQL.Text :create table ") + kTable +
                       "( NO001 varchar(10), NO002 varchar(20), NO003 datetime, NP002 integer,)"),
            std::string::npos)
      << alert;
  EXPECT_NE(alert.find(std::string(" Query.SQL.Text :select distinct NO001,NP002 from ") + kTable +
                       " where NO001 > '00' and NP002 < 10 Order by NP002 desc\r\n"),
            std::string::npos)
      << alert;
  EXPECT_EQ(alert.find("insert into"), std::string::npos) << "the insert is not logged";

  // Blank texts are kept as they are.
  Controller().TempTableToXML(*ds, {"NO001"}, "", "", "Data", test::Params());
  // The select ends in a blank, the filter, another blank, the order and a line end. Two empty
  // texts therefore leave two blanks; " " and "\t" leave three blanks and a tab.
  EXPECT_NE(lib_.AlertLogText().find(std::string(":select distinct NO001 from ") + kTable + "  \r\n"),
            std::string::npos);
  Controller().TempTableToXML(*ds, {"NO001"}, " ", "\t", "Data", test::Params());
  EXPECT_NE(lib_.AlertLogText().find(std::string(":select distinct NO001 from ") + kTable + "   \t\r\n"),
            std::string::npos);
  ExpectNothingLeft();
}

TEST_P(TempTableTest, EmptyDataSet) {
  auto ds = Shifts();
  while (!ds->IsEmpty()) ds->Delete();
  // With no records to insert the select still runs and gives the header with the columns asked
  // for.
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NO001", "NP002"}, "", "", "Data", test::Params()),
            "<Data><DataSet Field=\"NO001,NP002\"/></Data>");
  ExpectNothingLeft();
}

TEST_P(TempTableTest, FailuresLeaveNothingBehind) {
  auto ds = Shifts();
  // A select the database rejects: empty text, no error.
  EXPECT_EQ(Controller().TempTableToXML(*ds, {}, "", "", "Data", test::Params()), "");
  ExpectNothingLeft();
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NOSUCH"}, "", "", "Data", test::Params()), "");
  ExpectNothingLeft();
  EXPECT_EQ(Controller().TempTableToXML(*ds, {"NO001"}, "NO001 = ", "", "Data", test::Params()), "");
  ExpectNothingLeft();

  // A field without a column type: the insert names a column the table
  // lacks.
  TDataSet flags;
  flags.AddField("NO001", fkString, 10);
  // FLAG is not among the fields asked for but still breaks the call, because the insert covers
  // the whole data set. A failing insert raises, whereas a failing select returns an empty text.
  flags.AddField("FLAG", fkBoolean);
  flags.CreateDataSet();
  flags.Append();
  flags.FieldByName("NO001").SetAsString("01");
  flags.FieldByName("FLAG").SetAsBoolean(true);
  flags.Post();
  EXPECT_THROW(Controller().TempTableToXML(flags, {"NO001"}, "", "", "Data", test::Params()), EDatabaseError);
  ExpectNothingLeft();
  // Counted after one raised error and several rejected selects: had one of them kept its query in
  // use, a further one would have been needed.
  EXPECT_EQ(Controller().Queries.size(), 1u) << "every query is free again";
  EXPECT_FALSE(Controller().Queries[0]->Prepared());
}

TEST_P(TempTableTest, ArgumentsCheckedBeforeTheTransaction) {
  auto ds = Shifts();
  try {
    Controller().TempTableToXML(*ds, {"NO001"}, "", "", "", test::Params());
    ADD_FAILURE() << "an empty node name must raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), -9009);
  }
  // Field names go into the SQL text as they are, so each must be refused before any statement is
  // built. The valid NO001 in front shows that the check does not stop at the first name.
  for (const std::string bad : {"", "NO001;drop table KVTMB", "NO 001", "a-b", "NO001)--"}) {
    // EDatabaseError is caught first, because the handler for Exception would take it as well and
    // hide that the name had reached the database.
    try {
      Controller().TempTableToXML(*ds, {"NO001", bad}, "", "", "Data", test::Params());
      ADD_FAILURE() << "accepted [" << bad << "]";
    } catch (const EDatabaseError&) {
      ADD_FAILURE() << "reached the database with [" << bad << "]";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Code(), 0);
      // The message quotes the refused name, so the empty one must appear as two quotes with
      // nothing between.
      EXPECT_NE(e.Message().find("'" + bad + "'"), std::string::npos) << e.Message();
    }
  }
  EXPECT_EQ(lib_.AlertLogText().find("create table"), std::string::npos);
  // The master script inserts three companies; the count shows that the "drop table" text was
  // never run.
  EXPECT_EQ(lib_.QueryDatabase("Data/master.db", "select count(*) from KVTMB"), "3");
  ds->Close();
  EXPECT_THROW(Controller().TempTableToXML(*ds, {"NO001"}, "", "", "Data", test::Params()), EDatabaseError);
}

// Each test above runs once per driver, with the driver's name as the last part of the test name,
// such as DistinctRows/Odbc.
INSTANTIATE_TEST_SUITE_P(Drivers, TempTableTest, ::testing::ValuesIn(test::kDrivers),
                         test::DriverName);

}  // namespace
}  // namespace shift
