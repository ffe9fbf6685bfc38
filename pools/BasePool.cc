/*
 * Runs the fixed read and write sequences around a pool's XML and keeps the list that holds the
 * pools. GetXML and SetXML are the outer steps: they call the handlers, write the trace and hand
 * the conversion to the virtual ToXML, FromXML and Clear of the derived class. SetNode joins the
 * same path with an element already parsed. In the list, deletions all pass through Delete, which
 * takes the entry out and then lets OwnsPools decide whether the pool is destroyed.
 */
#include "pools/BasePool.h"

#include "data/RequestParams.h"
#include "data/Trace.h"
#include "support/Resources.h"

namespace shift {

// The fallback is one static object shared by all pools without Params, so the returned reference
// stays valid either way as long as Params itself does.
const TRequestParams& TBasePool::RequestParams() const {
  static const TRequestParams kNone;
  return Params != nullptr ? *Params : kNone;
}

const std::string& TBasePool::Separator() const { return RequestParams().Seperator; }

bool TPoolClass::InheritsFrom(const TPoolClass& other) const {
  for (const TPoolClass* c = this; c != nullptr; c = c->Parent)
    if (c == &other) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TBasePool

const TPoolClass& TBasePool::ClassInfo() {
  static const TPoolClass info{"TBasePool", nullptr, TPoolClass::MakerOf<TBasePool>()};
  return info;
}

std::string TBasePool::GetXML() {
  if (OnBeforeGetXML) OnBeforeGetXML(*this);
  std::string result;
  if (OnGetXML)
    OnGetXML(*this, result);
  else
    ToXML(result);
  if (OnAfterGetXML) OnAfterGetXML(*this, result);
  WriteTrace(ClassName(), "TBasePool", "GetXML", "Result", result);
  return result;
}

void TBasePool::SetXML(const std::string& xml) {
  WriteTrace(ClassName(), "TBasePool", "SetXML", "Value", xml);
  std::string text = xml;
  if (OnBeforeSetXML) OnBeforeSetXML(*this, text);
  // The old data is still there while OnBeforeSetXML runs, and it survives if that handler throws.
  Clear();
  if (OnSetXML)
    OnSetXML(*this, text);
  else
    FromXML(text);
  if (OnAfterSetXML) OnAfterSetXML(*this);
}

void TBasePool::SetNode(const xml::Node& node) {
  if (OnBeforeSetXML || OnSetXML) {
    SetXML(node.Xml());
    return;
  }
  // The test avoids serialising the element when no trace entry would be written.
  if (TraceEnabled()) WriteTrace(ClassName(), "TBasePool", "SetXML", "Value", node.Xml());
  Clear();
  FromNode(node);
  if (OnAfterSetXML) OnAfterSetXML(*this);
}

// Going through the text lets a class that overrides only FromXML work with SetNode too.
void TBasePool::FromNode(const xml::Node& node) { FromXML(node.Xml()); }

// Raising instead of being pure virtual keeps TBasePool creatable, and a pool with OnGetXML set
// never gets here.
void TBasePool::ToXML(std::string&) { RaiseNotImplemented("ToXML"); }

void TBasePool::FromXML(const std::string&) { RaiseNotImplemented("FromXML"); }

void TBasePool::Clear() {}

void TBasePool::RaiseNotImplemented(const std::string& function) const {
  throw Exception(NotImplementedMessage(ClassName(), function), 0);
}

// ---------------------------------------------------------------------------
// TPoolList

namespace {

// Folds only A-Z, whatever the locale: "Data" equals "DATA", while bytes above 127 must match
// exactly.
bool SameNameAsciiNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TPoolList::~TPoolList() { Clear(); }

int TPoolList::Add(TBasePool* pool) {
  items_.push_back(pool);
  return Count() - 1;
}

int TPoolList::Add(std::unique_ptr<TBasePool> pool) {
  if (!OwnsPools) throw EListError("A pool list that does not own its pools cannot take one over");
  return Add(pool.release());
}

int TPoolList::AddPool(const std::string& name, TBasePool* pool) {
  if (pool != nullptr) pool->NodeName = name;
  return Add(pool);
}

int TPoolList::AddPool(const std::string& name, std::unique_ptr<TBasePool> pool) {
  if (pool != nullptr) pool->NodeName = name;
  return Add(std::move(pool));
}

TBasePool* TPoolList::FindPool(const std::string& name) const {
  for (TBasePool* pool : items_)
    if (pool != nullptr && SameNameAsciiNoCase(pool->NodeName, name)) return pool;
  return nullptr;
}

bool TPoolList::GetPool(const std::string& name, TBasePool*& pool) const {
  pool = FindPool(name);
  return pool != nullptr;
}

// The class test runs only after a pool was found, so a null pool is never dereferenced.
bool TPoolList::GetPoolOfClass(const std::string& name, const TPoolClass& cls,
                               TBasePool*& pool) const {
  return GetPool(name, pool) && pool->InheritsFrom(cls);
}

void TPoolList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

TBasePool* TPoolList::Items(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

// A null argument finds the first null entry, so Remove(nullptr) takes out one "no pool" entry.
int TPoolList::IndexOf(const TBasePool* pool) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == pool) return static_cast<int>(i);
  return -1;
}

void TPoolList::Clear() {
  while (!items_.empty()) Delete(Count() - 1);
}

void TPoolList::Delete(int index) {
  CheckIndex(index);
  TBasePool* pool = items_[static_cast<size_t>(index)];
  // The entry goes before the pool is destroyed, so the list never holds a pointer to a pool it
  // has already deleted.
  items_.erase(items_.begin() + index);
  Deleted(pool);
}

int TPoolList::Remove(const TBasePool* pool) {
  int index = IndexOf(pool);
  if (index >= 0) Delete(index);
  return index;
}

TBasePool* TPoolList::Extract(const TBasePool* pool) {
  int index = IndexOf(pool);
  if (index < 0) return nullptr;
  TBasePool* found = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  return found;
}

void TPoolList::Deleted(TBasePool* pool) {
  // Null entries need no test, as deleting a null pointer does nothing.
  if (OwnsPools) delete pool;
}

}  // namespace shift
