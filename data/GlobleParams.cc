#include "data/GlobleParams.h"

#include <string_view>

#include "data/ConditionSQL.h"
#include "data/DataController.h"
#include "data/Trace.h"
#include "platform/FastPath.h"
#include "platform/Xml.h"
#include "support/GatewayConfigU.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

TGlobleParams* GlobleParams = nullptr;

namespace {

// The company lookup reads the company table and nothing else, judged as
// a request statement is: its code is request text, quoted by the rule of
// the condition values (SQLQuotedStr), which is one literal on every session
// of the library (PostgreSQL sessions keep standard_conforming_strings on).
const TReadPolicy& CompanyTable() {
  static const TReadPolicy policy{"", {"KVTMB"}};
  return policy;
}

}  // namespace

std::string TakeParam(const xml::Node& element, const std::string& name) {
  for (xml::Node child = element.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() != xml::NodeType::Element || child.Name() != name) continue;
    std::string text = child.Text();
    element.RemoveChild(child);
    return text;
  }
  return std::string();
}

TGlobleParams::TGlobleParams() {
  GatewayConfig->LoadFromFile(GatewayConfigFileName());
  KeepLog = GatewayConfig->KeepLog;
  AutoTrunc = GatewayConfig->AutoTrunc;
  FixTraceSwitch(KeepLog);
}

TGlobleParams::~TGlobleParams() {
  DataController.reset();
  ReleaseTraceSwitch();
}

void TGlobleParams::ToXML(std::string& xml) { xml.clear(); }

void TGlobleParams::FromXML(const std::string& xml) {
  xml::Document doc = ParseXMLDocument(xml);
  xml::Node root = doc.DocumentElement();
  if (!root) return;
  ReadParams(root);
}

void TGlobleParams::ReadParams(const xml::Node& root) {
  // The first child element of each name, as TakeParam takes them one name
  // after another (taking one name's element leaves the others in place),
  // found in one pass and left in the tree.
  enum { kObjectID, kDateFormat, kSeperator, kIgnoreError, kUser, kOrigin, kFactory, kCount };
  static constexpr std::string_view kNames[kCount] = {"ObjectID", "DateFormat", "Seperator", "IgnoreError",
                                                      "User",     "Origin",     "Factory"};
  xml::Node found[kCount];
  int missing = kCount;
  for (xml::Node child = root.FirstChild(); child && missing > 0; child = child.NextSibling()) {
    if (child.Type() != xml::NodeType::Element) continue;
    const std::string name = child.Name();
    for (int k = 0; k < kCount; ++k) {
      if (!found[k] && name == kNames[k]) {
        found[k] = child;
        --missing;
        break;
      }
    }
  }
  ObjectID = found[kObjectID].Text();
  DateFormat = found[kDateFormat].Text();
  Seperator = found[kSeperator].Text();
  // Both are written into every row (the picture once per date): longer
  // ones are refused.
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"DateFormat", &DateFormat},
                                   {"Seperator", &Seperator}})
    if (text->size() > kMaxRequestTextParamBytes)
      throw Exception("The request cannot be read: the " + std::string(name) + " has " +
                      std::to_string(text->size()) + " bytes, more than the limit of " +
                      std::to_string(kMaxRequestTextParamBytes));
  IgnoreError = found[kIgnoreError].Text() == "Y";
  User = found[kUser].Text();
  Origin = found[kOrigin].Text();
  std::string factory = found[kFactory].Text();
  if (defer_lookup_)
    pending_factory_ = std::move(factory);
  else
    SetFactory(factory);
  // The request may decide AutoTrunc through an attribute of its root;
  // without one the configuration's value holds.
  xml::Node auto_trunc = root.Attribute("AutoTrunc");
  if (auto_trunc) {
    const std::string value = Trim(auto_trunc.Value());
    AutoTrunc = SameText(value, "Y") || value == "1" || SameText(value, "true");
  } else {
    AutoTrunc = GatewayConfig->AutoTrunc;
  }
}

void TGlobleParams::SetXMLWithoutLookup(const std::string& xml) {
  pending_factory_.reset();
  defer_lookup_ = true;
  try {
    SetXML(xml);
  } catch (...) {
    defer_lookup_ = false;
    pending_factory_.reset();
    throw;
  }
  defer_lookup_ = false;
}

void TGlobleParams::SetRequestWithoutLookup(const std::string& xml, const xml::Node& root) {
  if (!SHIFT_FAST(ParamsFromTree) || OnBeforeSetXML || OnSetXML) {
    SetXMLWithoutLookup(xml);
    return;
  }
  pending_factory_.reset();
  defer_lookup_ = true;
  try {
    WriteTrace(ClassName(), "TBasePool", "SetXML", "Value", xml);
    Clear();
    if (root) ReadParams(root);
    if (OnAfterSetXML) OnAfterSetXML(*this);
  } catch (...) {
    defer_lookup_ = false;
    pending_factory_.reset();
    throw;
  }
  defer_lookup_ = false;
}

void TGlobleParams::ApplyRequestFactory() {
  if (!pending_factory_) return;
  const std::string code = std::move(*pending_factory_);
  pending_factory_.reset();
  SetFactory(code);
}

void TGlobleParams::CreateDataController() {
  DataController = std::make_unique<TDataController>();
}

void TGlobleParams::SetFactory(const std::string& code) {
  if (code == Factory && factory_looked_up_) return;
  Factory = code;
  // Until the lookup below has answered, the same code looks up again: a
  // database that could not be reached must not leave every later request
  // of this company without its database name.
  factory_looked_up_ = false;
  factory_unknown_ = false;
  if (DataController == nullptr) return;
  if (Trim(code).empty()) {
    DataController->Database.clear();
    factory_looked_up_ = true;
    return;
  }
  TMyAdoQuery* lookup =
      DataController->QueryData("select MB003 from KVTMB where MB001 = " + SQLQuotedStr(code), &CompanyTable());
  std::string database;
  if (lookup->Active()) {
    if (!lookup->IsEmpty())
      database = lookup->FieldByName("MB003").AsString();
    else
      factory_unknown_ = true;
    // The name is read; the query goes back to the pool.
    lookup->Close();
    factory_looked_up_ = true;
  }
  DataController->Database = database;
}

TRequestParams TRequestParams::Initial() {
  TRequestParams initial;
  initial.AutoTrunc = GatewayConfig->AutoTrunc;
  return initial;
}

TRequestParams TRequestParams::Save(const TGlobleParams& params) {
  TRequestParams saved;
  saved.IgnoreError = params.IgnoreError;
  saved.DateFormat = params.DateFormat;
  saved.User = params.User;
  saved.Seperator = params.Seperator;
  saved.Factory = params.Factory;
  saved.ObjectID = params.ObjectID;
  saved.Origin = params.Origin;
  saved.AutoTrunc = params.AutoTrunc;
  if (params.DataController != nullptr) saved.Database = params.DataController->Database;
  saved.FactoryLookedUp = params.factory_looked_up_;
  saved.FactoryUnknown = params.factory_unknown_;
  return saved;
}

void TRequestParams::Restore(TGlobleParams& params) const {
  params.IgnoreError = IgnoreError;
  params.DateFormat = DateFormat;
  params.User = User;
  params.Seperator = Seperator;
  params.Factory = Factory;
  params.ObjectID = ObjectID;
  params.Origin = Origin;
  params.AutoTrunc = AutoTrunc;
  if (params.DataController != nullptr) params.DataController->Database = Database;
  params.factory_looked_up_ = FactoryLookedUp;
  params.factory_unknown_ = FactoryUnknown;
}

void LibraryInitialize() {
  if (GlobleParams != nullptr) return;
  // GlobleParams does not exist yet, so the trace switch comes from the
  // configuration file here.
  DeleteTraceFile();
  GlobleParams = new TGlobleParams();
  GlobleParams->CreateDataController();
}

void LibraryFinalize() {
  delete GlobleParams;
  GlobleParams = nullptr;
}

}  // namespace shift
