// The pools of the condition sections. They read a "Condition" (or
// "GroupCondition") element and hold the equivalent SQL condition text,
// ready to stand after "where"; they never write XML. The translation and
// its checks are those of data/ConditionSQL.h: a section that names an
// operator, column or connector that is not allowed makes SetXML raise
// (code 0), and Value stays empty.
#ifndef SHIFT_POOLS_CONDITIONPOOLS_H_
#define SHIFT_POOLS_CONDITIONPOOLS_H_

#include "data/ConditionSQL.h"
#include "pools/StrPools.h"

namespace shift {

class TConditionPool : public TBaseStrPool {
  SHIFT_POOL_CLASS(TConditionPool, TBaseStrPool);

  TConditionPool() { NodeName = "Condition"; }

  // Always empty text: the pool writes no XML.
  void ToXML(std::string& xml) override;
  // Value := ConditionToSQL of the section after
  // TConditionTypeConverter::Convert (done on one parsed copy of the text).
  void FromXML(const std::string& xml) override;

 protected:
  // The same on a copy of the element: the conversion rewrites the tree it
  // is given, and the document of `node` is not the pool's to change.
  void FromNode(const xml::Node& node) override;

 private:
  // Value := the SQL of the section element `root`, whose document is the
  // pool's own (converted in place).
  void Translate(const xml::Node& root);
};

// The same for a "GroupCondition" section.
class TGroupConditionPool : public TConditionPool {
  SHIFT_POOL_CLASS(TGroupConditionPool, TConditionPool);

  TGroupConditionPool() { NodeName = "GroupCondition"; }
};

}  // namespace shift

#endif  // SHIFT_POOLS_CONDITIONPOOLS_H_
