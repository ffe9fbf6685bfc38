#include "business/BusinessBase.h"

#include "platform/Error.h"

namespace shift {
namespace {

bool SameTextAscii(const std::string& a, const std::string& b) {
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

// ---------------------------------------------------------------------------
// TBusinessOperaterList

TBusinessOperaterList::~TBusinessOperaterList() {
  // Release in reverse order of addition; an operator may outlive the list
  // when someone else still holds a reference.
  while (!items_.empty()) {
    IOperater* op = items_.back();
    items_.pop_back();
    op->Release();
  }
}

void TBusinessOperaterList::Add(IOperater* op) {
  if (op == nullptr) return;
  items_.reserve(items_.size() + 1);
  op->AddRef();
  items_.push_back(op);
}

IOperater* TBusinessOperaterList::Items(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}

IOperater* TBusinessOperaterList::OperaterByName(const std::string& name) const {
  for (IOperater* op : items_)
    if (SameTextAscii(op->GetName(), name)) return op;
  return nullptr;
}

bool TBusinessOperaterList::FindOperater(const std::string& name, IOperater*& op) const {
  op = OperaterByName(name);
  return op != nullptr;
}

}  // namespace shift
