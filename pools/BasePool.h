// What every pool shares: the pool interface, the pool base class with its
// fixed read and write sequence, pool classes as values, the pool list, the
// error record of an operation and the exception EXmlNode.
//
// A pool handles one section of a request or response document: it knows
// the element name of its section (`NodeName`), reads the section's XML text
// into typed data (`FromXML`) and writes its data back as XML text (`ToXML`).
// Callers never call ToXML or FromXML directly; they go through GetXML and
// SetXML, which add the handlers and the trace entries. The XML of a section
// is the serialised element including its own start and end tags, as byte
// text in the system code page.
//
// Pool classes. Every pool class has a class descriptor, a TPoolClass: its
// class name as text (used in error messages and trace entries), its parent
// class, and a function that creates an instance with the argument-less
// constructor. A caller that holds only a class (the pool factory, the
// operators) creates pools with `Create` and tests a pool with
// `InheritsFrom`. Each pool class declares its descriptor with one line at
// the top of its body:
//
//   class TConditionPool : public TBaseStrPool {
//     SHIFT_POOL_CLASS(TConditionPool, TBaseStrPool);
//    public:
//     TConditionPool() { NodeName = "Condition"; }
//     ...
//   };
//
// The macro defines `static const TPoolClass& ClassInfo()` and overrides
// `GetClass()`; it leaves the class body in the public section. The class
// name is the macro's first argument, spelt as in the source. A class
// without an argument-less constructor gets a descriptor whose Create is
// null.
//
// Lifetime. A pool lives with one owner (an operator, an owning TPoolList,
// the holder of the global parameters) and is destroyed by it. An IPool
// reference never owns the pool and cannot delete it.
#ifndef SHIFT_POOLS_BASEPOOL_H_
#define SHIFT_POOLS_BASEPOOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Error.h"
#include "platform/Xml.h"

namespace shift {

class TBasePool;
struct TRequestParams;

// The descriptor of a pool class. Descriptors are static objects that live
// for the whole process; compare them by address.
struct TPoolClass {
  // The class name, e.g. "TConditionPool".
  const char* Name;
  // The descriptor of the base class; null for TBasePool.
  const TPoolClass* Parent;
  // A new instance made by the argument-less constructor; null when the
  // class has none.
  std::unique_ptr<TBasePool> (*Create)();

  // True when this class is `other` or derives from it.
  bool InheritsFrom(const TPoolClass& other) const;

  template <class T>
  static std::unique_ptr<TBasePool> Make() {
    return std::make_unique<T>();
  }
  // &Make<T> when T can be made without arguments, else null.
  template <class T>
  static constexpr std::unique_ptr<TBasePool> (*MakerOf())() {
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
      return &Make<T>;
    else
      return nullptr;
  }
};

#define SHIFT_POOL_CLASS(Class, ParentClass)                                         \
 public:                                                                             \
  static const ::shift::TPoolClass& ClassInfo() {                                    \
    static const ::shift::TPoolClass info{#Class, &ParentClass::ClassInfo(),         \
                                          ::shift::TPoolClass::MakerOf<Class>()};    \
    return info;                                                                     \
  }                                                                                  \
  const ::shift::TPoolClass& GetClass() const override { return ClassInfo(); }       \
  static_assert(true, "")

// The pool interface through which the host reads and writes a pool's XML.
class IPool {
 public:
  // The pool's XML text.
  virtual std::string GetXML() = 0;
  // Reads `xml` into the pool, replacing its data.
  virtual void SetXML(const std::string& xml) = 0;

 protected:
  // An interface reference never destroys the pool.
  ~IPool() = default;
};

// The base of every pool.
class TBasePool : public IPool {
 public:
  // (sender, in/out XML text)
  using TGetXMLEvent = std::function<void(TBasePool& sender, std::string& xml)>;
  // (sender, XML text)
  using TSetXMLEvent = std::function<void(TBasePool& sender, const std::string& xml)>;
  // (sender)
  using TPoolNotifyEvent = std::function<void(TBasePool& sender)>;

  // When set, called by GetXML instead of ToXML.
  TGetXMLEvent OnGetXML;
  // When set, called by SetXML instead of FromXML.
  TSetXMLEvent OnSetXML;
  // The element name of the pool's section; empty after construction.
  std::string NodeName;
  // Called after the XML was produced; may change it.
  TGetXMLEvent OnAfterGetXML;
  // Called after the XML was read.
  TPoolNotifyEvent OnAfterSetXML;
  // Called first when XML is requested.
  TPoolNotifyEvent OnBeforeGetXML;
  // Called first when XML is given; may change the text that will be read.
  TGetXMLEvent OnBeforeSetXML;
  // The request parameters the pool reads and writes its section with (the
  // separator of its value lists), never owned: set by the buffer pool
  // that holds it before each of its calls, or by whoever uses the pool on
  // its own. None: no separator.
  const TRequestParams* Params = nullptr;

  // NodeName empty, handlers empty.
  TBasePool() = default;
  virtual ~TBasePool() = default;
  TBasePool(const TBasePool&) = delete;
  TBasePool& operator=(const TBasePool&) = delete;

  static const TPoolClass& ClassInfo();
  // The descriptor of the pool's run-time class.
  virtual const TPoolClass& GetClass() const { return ClassInfo(); }
  // The run-time class name, e.g. "TTextNodePool".
  const char* ClassName() const { return GetClass().Name; }
  // Params, or parameters without a separator or picture when there are
  // none; Separator() is their separator.
  const TRequestParams& RequestParams() const;
  const std::string& Separator() const;
  // True when the pool is an instance of `cls` or of a class derived from it.
  bool InheritsFrom(const TPoolClass& cls) const { return GetClass().InheritsFrom(cls); }

  // In this order: OnBeforeGetXML; OnGetXML or else ToXML into an empty
  // text; OnAfterGetXML; a trace entry (class name, "TBasePool", "GetXML",
  // "Result", the text). An exception of a handler or of ToXML passes to the
  // caller, and no trace entry is written.
  std::string GetXML() final;
  // In this order: a trace entry (class name, "TBasePool", "SetXML",
  // "Value", `xml` as received); OnBeforeSetXML with a modifiable copy, which
  // the next steps use; Clear; OnSetXML or else FromXML; OnAfterSetXML. An
  // exception passes to the caller; the pool then stays cleared or partly
  // filled.
  void SetXML(const std::string& xml) final;

  // SetXML of the element `node` of a document already parsed, with its
  // serialised XML as the text: the same trace entry, handlers and result.
  // When no handler needs the text (OnBeforeSetXML and OnSetXML unset), the
  // pool reads the element itself (FromNode) and the text is made only for
  // the trace entry, while the trace is on. The caller vouches that the
  // element's tree is what parsing its text gives (no namespace declaration
  // or document type of the document is involved).
  void SetNode(const xml::Node& node);

  // Writes the pool's data as XML. Here: raises the not-implemented error
  // (shift::Exception, code 0) for function "ToXML".
  virtual void ToXML(std::string& xml);
  // Reads the pool's data from XML; always runs on a cleared pool. Here:
  // raises the not-implemented error for function "FromXML".
  virtual void FromXML(const std::string& xml);
  // Empties the pool's data. Here: does nothing.
  virtual void Clear();

 protected:
  // What FromXML does with the serialised XML of the element `node`, done
  // on the element; always runs on a cleared pool. Here: FromXML(node.Xml()).
  // A class reads the element itself only when it is the pool's run-time
  // class, so that a derived class that reads its text in its own way keeps
  // doing so.
  virtual void FromNode(const xml::Node& node);

  // Raises "Please implement the function: [Class=<run-time class>,
  // function=<function>] !" (shift::Exception, code 0).
  [[noreturn]] void RaiseNotImplemented(const std::string& function) const;
};

// The list of pools of a buffer pool or an operator. A pool leaves the list
// by deletion (Delete, Remove, Clear, destruction of the list) or by
// extraction (Extract). A deletion destroys the pool when OwnsPools is true
// at that moment; an extraction never does. Entries may be null ("no pool").
class TPoolList {
 public:
  // When true, a pool deleted from the list is destroyed. True after
  // construction.
  bool OwnsPools = true;

  TPoolList() = default;
  // Clears the list (deleting every pool).
  ~TPoolList();
  TPoolList(const TPoolList&) = delete;
  TPoolList& operator=(const TPoolList&) = delete;

  // Appends the pool and returns its index. The list owns it when OwnsPools
  // is true.
  int Add(TBasePool* pool);
  // Appends a pool that the list then owns; raises EListError (and destroys
  // the pool) when OwnsPools is false.
  int Add(std::unique_ptr<TBasePool> pool);
  // Sets the pool's NodeName to `name`, then appends it.
  int AddPool(const std::string& name, TBasePool* pool);
  int AddPool(const std::string& name, std::unique_ptr<TBasePool> pool);

  // The first pool, by ascending index, whose NodeName equals `name` when
  // the ASCII letters a-z are compared without regard to case (every other
  // byte exactly); null when there is none. One pass over the list: NodeName
  // is the pools' own field and may change while they are listed, so no
  // index of the names is kept.
  TBasePool* FindPool(const std::string& name) const;
  // pool := FindPool(name); true when a pool was found.
  bool GetPool(const std::string& name, TBasePool*& pool) const;
  // GetPool, then true only if the found pool is an instance of `cls` or of
  // a class derived from it. `pool` holds the found pool even when the class
  // test fails.
  bool GetPoolOfClass(const std::string& name, const TPoolClass& cls, TBasePool*& pool) const;
  template <class T>
  bool GetPoolOfClass(const std::string& name, TBasePool*& pool) const {
    return GetPoolOfClass(name, T::ClassInfo(), pool);
  }

  // The pool at the 0-based index; EListError outside 0..Count()-1.
  TBasePool* Items(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  // The index of the pool, or -1.
  int IndexOf(const TBasePool* pool) const;

  // Deletes every pool, the last one first.
  void Clear();
  // Deletes the pool at the index; EListError outside the range.
  void Delete(int index);
  // Deletes the first entry that is `pool` and returns its former index;
  // -1 (and nothing happens) when the list does not hold it.
  int Remove(const TBasePool* pool);
  // Takes the first entry that is `pool` out of the list without destroying
  // it and returns it (the caller is then responsible for it); null when the
  // list does not hold it.
  TBasePool* Extract(const TBasePool* pool);

 private:
  // Called for every pool that leaves the list by deletion, after it left.
  void Deleted(TBasePool* pool);
  void CheckIndex(int index) const;

  std::vector<TBasePool*> items_;
};

// The error record of one operation: Code 0 and an empty Message mean no
// error.
struct TOperateError {
  int32_t Code = 0;
  std::string Message;
};

// A pool's section could not be written or read (code -9005: "the nodeName
// is required !").
SHIFT_DECLARE_ERROR(EXmlNode, Exception);

}  // namespace shift

#endif  // SHIFT_POOLS_BASEPOOL_H_
