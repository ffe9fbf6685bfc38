// The installation every database test of this folder runs in, once per
// driver: SQLite reached directly and SQLite reached through unixODBC with
// the SQLite ODBC driver.
//
//   Data/master.db   the company table KVTMB ("01" -> CO01, "O'B" -> CO02,
//                    "02" -> no database name) and a PALNO of its own
//   Data/CO01.db     the company database with PALNO and PALNP
#ifndef SHIFT_TESTS_DATA_DRIVER_FIXTURE_H_
#define SHIFT_TESTS_DATA_DRIVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "data/DataController.h"
#include "data/GlobleParams.h"
#include "support/GatewayConfigU.h"
#include "tests/common/LibraryScope.h"

namespace shift::test {

struct DriverCase {
  const char* name;
  // The connection text for the configuration, given the installation root
  // and the scrambled password to carry.
  std::string (*connection)(const std::string& root, const std::string& scrambled);
};

inline std::string SqliteConnection(const std::string&, const std::string& scrambled) {
  return "Provider=SQLite;Data Source=Data/master.db;User ID=sa;Password=" + scrambled;
}

inline std::string OdbcConnection(const std::string& root, const std::string& scrambled) {
  return "Driver=SQLite3;Database=" + root + "Data/master.db;Password=" + scrambled;
}

inline const DriverCase kDrivers[] = {
    {"Sqlite", &SqliteConnection},
    {"Odbc", &OdbcConnection},
};

// The plain password of the test installation; it must never reach a log.
inline constexpr const char kPlainPassword[] = "Pa55word";

inline const char kMasterScript[] = R"(
create table KVTMB(MB001 varchar(10), MB002 varchar(40), MB003 varchar(20));
insert into KVTMB values('01', 'Head office', 'CO01');
insert into KVTMB values('O''B', 'Quote corp', 'CO02');
insert into KVTMB values('02', 'No database', '');
create table PALNO(NO001 varchar(10), NO002 varchar(40));
insert into PALNO values('M1', 'master');
)";

inline const char kCompanyScript[] = R"(
create table PALNO(NO001 varchar(10), NO002 varchar(40), NO003 datetime);
insert into PALNO values('01', 'Day', '2004-03-01 08:30:00');
insert into PALNO values('02', 'Night', null);
insert into PALNO values('03', 'Late', '2004-03-02 00:00:00');
create table PALNP(NP001 varchar(10), NP002 integer);
insert into PALNP values('01', 8);
insert into PALNP values('02', 10);
)";

class DriverTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  DriverTest() : lib_(test::LibraryOptions().NoInitialize()) {
    lib_.CreateDatabase("Data/master.db", kMasterScript);
    lib_.CreateDatabase("Data/CO01.db", kCompanyScript);
    connection_text_ = GetParam().connection(lib_.Root(), EncodePassword(kPlainPassword));
    lib_.WriteConfig(test::LibraryOptions().Connection(connection_text_));
    LibraryInitialize();
  }

  TDataController& Controller() { return *GlobleParams->DataController; }

  LibraryScope lib_;
  std::string connection_text_;
};

inline void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

inline std::string DriverName(const ::testing::TestParamInfo<DriverCase>& info) {
  return info.param.name;
}

}  // namespace shift::test

#endif  // SHIFT_TESTS_DATA_DRIVER_FIXTURE_H_
