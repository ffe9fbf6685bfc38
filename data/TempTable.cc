// The temporary-table output of the data controller: a data set's distinct
// rows, filtered and sorted by the database.
#include <string>
#include <vector>

#include "data/DataController.h"
#include "platform/DateTime.h"
#include "platform/Env.h"
#include "support/Resources.h"

namespace shift {

namespace {

bool IsBlank(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

// A column name taken from a request: not empty, ASCII letters, digits,
// underscores and dots only. Anything else could change the statement.
void CheckColumnName(const std::string& name) {
  bool ok = !name.empty();
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.')
      continue;
    ok = false;
    break;
  }
  if (!ok) throw Exception("Invalid column name: '" + name + "'", 0);
}

// The column text of a field in the create statement, or empty text when
// its kind has no column type. Memos are blobs too, so they are tested
// before the blobs.
std::string ColumnText(const TField& field) {
  const std::string& name = field.FieldName();
  if (field.IsA(fkString)) return name + " varchar(" + std::to_string(field.Size()) + "),";
  if (field.IsA(fkBCD) || field.IsA(fkFloat)) return name + " numeric,";
  if (field.IsA(fkInteger)) return name + " integer,";
  if (field.IsA(fkDateTime)) return name + " datetime,";
  if (field.IsA(fkMemo)) return name + " text,";
  if (field.IsA(fkBlob)) return name + " image,";
  return std::string();
}

}  // namespace

void TDataController::CreateTempTable(const std::vector<TField*>& fields,
                                      const std::string& table_name) {
  std::string columns;
  for (const TField* field : fields) {
    std::string text = ColumnText(*field);
    if (text.empty()) continue;
    columns += ' ';
    columns += text;
  }
  ExecuteSQL("create table " + table_name + "(" + columns + ")");
}

std::string TDataController::TempTableToXML(TDataSet& data_set,
                                            const std::vector<std::string>& field_list,
                                            const std::string& filter,
                                            const std::string& order_by,
                                            const std::string& node_name,
                                            const TRequestParams& params) {
  if (node_name.empty()) throw Exception(LoadResString(TResString::NodeNameInvalid), -9009);
  data_set.CheckBrowseMode();
  std::string select_list;
  for (const std::string& name : field_list) {
    CheckColumnName(name);
    AppendSep(select_list, ",", name);
  }

  EnsureConnection();
  Connection->BeginTrans();
  std::string result;
  try {
    const std::string table =
        "##WS_" + FormatDateTime("YYYYMMDDHHNNSSZZZ", Env::Default()->Now());

    std::vector<TField*> fields;
    fields.reserve(data_set.FieldCount());
    for (int i = 0; i < data_set.FieldCount(); ++i) fields.push_back(&data_set.Fields(i));
    CreateTempTable(fields, table);

    std::string column_text, parameter_text;
    for (const TField* field : fields) {
      column_text += ", " + field->FieldName();
      parameter_text += ",:" + field->FieldName();
    }
    if (!column_text.empty()) column_text.erase(0, 1);
    if (!parameter_text.empty()) parameter_text.erase(0, 1);
    const std::string insert = ReplacePrefix(
        "insert into " + table + " (" + column_text + ") values(" + parameter_text + ")", Database);

    // One prepared statement, executed once per record; it writes no log.
    TMyAdoQuery* query = GetQuery(false);
    query->SetSQLText(insert);
    query->SetPrepared(true);
    try {
      TParameters& values = query->Parameters();
      data_set.First();
      while (!data_set.Eof()) {
        for (size_t i = 0; i < fields.size() && static_cast<int>(i) < values.Count(); ++i)
          values[static_cast<int>(i)].SetValue(fields[i]->AsVariant());
        query->ExecSQL();
        data_set.Next();
      }
    } catch (...) {
      query->SetPrepared(false);
      throw;
    }
    query->SetPrepared(false);

    const std::string where = IsBlank(filter) ? filter : "where " + filter;
    const std::string order = IsBlank(order_by) ? order_by : "Order by " + order_by;
    // The filter and the order come from the request: the select may read
    // this table and nothing else.
    TReadPolicy policy;
    policy.tables.push_back(table);
    TMyAdoQuery* rows = QueryData(
        "select distinct " + select_list + " from " + table + " " + where + " " + order, &policy);
    if (rows->Active()) {
      // Once written, the rows are text: the query goes back to the pool.
      try {
        result = DataSetToXML(*rows, false, node_name, params);
      } catch (...) {
        rows->Close();
        throw;
      }
      rows->Close();
    }
  } catch (...) {
    try {
      if (Connection->InTransaction()) Connection->RollbackTrans();
    } catch (...) {
    }
    throw;
  }
  Connection->RollbackTrans();
  return result;
}

}  // namespace shift
