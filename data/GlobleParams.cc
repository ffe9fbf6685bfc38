#include "data/GlobleParams.h"

#include <string_view>

#include "data/DataController.h"
#include "data/Trace.h"
#include "platform/Xml.h"
#include "support/GatewayConfigU.h"
#include "support/StrUtils.h"
#include "support/XmlUtils.h"

namespace shift {

TGlobleParams* GlobleParams = nullptr;

namespace {

// `text` as an SQL string literal: in single quotes, each quote doubled.
std::string QuotedLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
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
  ObjectID = TakeParam(root, "ObjectID");
  DateFormat = TakeParam(root, "DateFormat");
  Seperator = TakeParam(root, "Seperator");
  IgnoreError = TakeParam(root, "IgnoreError") == "Y";
  User = TakeParam(root, "User");
  Origin = TakeParam(root, "Origin");
  SetFactory(TakeParam(root, "Factory"));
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
  if (DataController == nullptr) return;
  if (Trim(code).empty()) {
    DataController->Database.clear();
    factory_looked_up_ = true;
    return;
  }
  TMyAdoQuery* lookup =
      DataController->QueryData("select MB003 from KVTMB where MB001 = " + QuotedLiteral(code));
  std::string database;
  if (lookup->Active()) {
    if (!lookup->IsEmpty()) database = lookup->FieldByName("MB003").AsString();
    // The name is read; the query goes back to the pool.
    lookup->Close();
    factory_looked_up_ = true;
  }
  DataController->Database = database;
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
