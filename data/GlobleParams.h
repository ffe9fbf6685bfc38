// The parameters of the current request and the library's load and unload.
//
// `GlobleParams` is the library's single TGlobleParams. It exists from
// LibraryInitialize() to LibraryFinalize() and is null outside that span.
// Every request document passes through its SetXML first; the parameter
// elements among the root's children then hold for the whole request, until
// the next request overwrites them. Nothing is locked: the library serves
// one request at a time. Each business object keeps its own request context
// as a TRequestParams, which a scope puts here for the length of each call
// (business/BusinessBase.h), so that business objects served by turns never
// run with each other's company or formats. The layers below read the
// parameters from the TRequestParams they are given, never from here.
#ifndef SHIFT_DATA_GLOBLEPARAMS_H_
#define SHIFT_DATA_GLOBLEPARAMS_H_

#include <memory>
#include <optional>
#include <string>

#include "data/RequestParams.h"
#include "platform/Xml.h"
#include "pools/BasePool.h"

namespace shift {

// The longest "DateFormat" and "Seperator" a request may give; SetXML
// refuses longer ones.
inline constexpr size_t kMaxRequestTextParamBytes = 256;


class TDataController;

class TGlobleParams : public TBasePool {
  SHIFT_POOL_CLASS(TGlobleParams, TBasePool);

  // True when the request's "IgnoreError" text is exactly "Y"; true after
  // construction.
  bool IgnoreError = true;
  // The date-time picture of data output; empty until a request sets it.
  std::string DateFormat;
  std::string User;
  // The separator of every value list; empty until a request sets it.
  std::string Seperator;
  // The company code; changed only through SetFactory.
  std::string Factory;
  std::string ObjectID;
  std::string Origin;
  // Owned; created by CreateDataController.
  std::unique_ptr<TDataController> DataController;
  // The gateway configuration's KeepLog, read at construction; it is the
  // trace switch while this object lives.
  bool KeepLog = false;
  // The truncation switch of the current request. Construction takes the
  // gateway configuration's AutoTrunc. Each request then decides it from
  // the attribute "AutoTrunc" of its root element: "Y", "1" or "true"
  // (ASCII case ignored, blanks trimmed) mean true, any other text false;
  // without the attribute the configuration's value applies again. No part
  // of the library acts on it.
  bool AutoTrunc = true;

  // Reloads the gateway configuration, copies KeepLog and AutoTrunc and
  // fixes the trace switch to KeepLog. Creates no data controller.
  TGlobleParams();
  // Destroys the data controller (its queries and its own connection), then
  // releases the trace switch.
  ~TGlobleParams() override;

  // Always empty: the parameters write nothing into a response.
  void ToXML(std::string& xml) override;
  // Reads the request parameters from the root's child elements. A text
  // without a root element changes nothing. Raises when the company lookup
  // cannot reach the database.
  void FromXML(const std::string& xml) override;

  // DataController := a new controller without a connection.
  virtual void CreateDataController();

  // Stores the company code and sets the controller's company database
  // name from the company table (empty when the code is blank, unknown or
  // the lookup statement fails). The same code twice runs no statement,
  // unless the lookup for it failed or could not connect: then the next
  // call with that code looks it up again. A connection failure raises;
  // Factory has changed by then.
  void SetFactory(const std::string& code);

  // SetXML, except that the company code of the request is only kept:
  // ApplyRequestFactory then passes it to SetFactory. A request that is
  // refused after its parameters were read thus runs no company lookup.
  // A text without a root element keeps no code.
  void SetXMLWithoutLookup(const std::string& xml);
  // SetXMLWithoutLookup of the request text `xml` whose root element `root`
  // the caller has parsed already, as ParseXMLDocument parses it (no node
  // when the text has no root element): the same trace entry, handlers and
  // parameters, read from `root` without parsing the text again when no
  // handler needs the text (OnBeforeSetXML and OnSetXML unset). The tree is
  // not changed.
  void SetRequestWithoutLookup(const std::string& xml, const xml::Node& root);
  // SetFactory with the code that the last SetXMLWithoutLookup kept, once;
  // nothing when it kept none.
  void ApplyRequestFactory();

 private:
  friend struct TRequestParams;
  // Set while SetXMLWithoutLookup runs.
  bool defer_lookup_ = false;
  // The code that SetXMLWithoutLookup kept.
  std::optional<std::string> pending_factory_;
  // True when the controller's database name is the answer of the company
  // table for Factory.
  bool factory_looked_up_ = true;
  // True when that answer was that the table has no company Factory (a code
  // that is not blank); it reaches the request context (TRequestParams).
  bool factory_unknown_ = false;

  // FromXML on the parsed root element, which it leaves unchanged.
  void ReadParams(const xml::Node& root);
};

// The text of the first child element of `element` named `name` (exact
// case), which is then removed from its parent; empty text when there is no
// such child.
std::string TakeParam(const xml::Node& element, const std::string& name);

// The library's parameters; null until LibraryInitialize().
extern TGlobleParams* GlobleParams;

// The data access unit's load sequence: deletes the previous trace file
// when the trace is on, creates GlobleParams and its data controller. The
// gateway configuration object must exist already. No database connection
// is made. A second call without LibraryFinalize() does nothing.
void LibraryInitialize();
// The unload sequence: destroys GlobleParams (its controller, queries and
// connection) and sets it to null. Does nothing when not initialised.
void LibraryFinalize();

}  // namespace shift

#endif  // SHIFT_DATA_GLOBLEPARAMS_H_
