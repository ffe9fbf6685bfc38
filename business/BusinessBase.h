// The business object base, the operators, the operator pools, the pool
// factory and the help generator.
//
// Interfaces. `IBusiness` and `IOperater` are the library's internal C++
// interfaces; the binary interface for hosts (include/ShiftPlugin.h) is a
// thin adapter over them. Ownership rules:
//   - A business object is not reference-counted. GetOperaters() hands out
//     a new one and keeps no reference; whoever holds it may destroy it
//     through the virtual destructor (nothing in the library does).
//   - Operators are reference-counted. AddRef() and Release() return the
//     new count; Release() destroys the operator when the count reaches 0.
//     A new operator starts at 0; the operator list takes one reference.
//   - Pools returned by GetInputPool() and GetOutputPool(), the operator
//     list returned by GetOperaterList() and the object returned by
//     GetOperater() stay owned by the library; callers must not free them.
//   - Failures are exceptions derived from shift::Exception, except inside
//     IOperater::Execute(), which reports them in the response (see
//     TBaseOperater). An exception of another kind (std::bad_alloc, say)
//     passes out of every operation; the binary adapter must stop it.
#ifndef SHIFT_BUSINESS_BUSINESSBASE_H_
#define SHIFT_BUSINESS_BUSINESSBASE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace shift {

class IPool;
class TBaseOperater;
class TBusinessOperaterList;

// One named service of a business object ("GetData", "Help").
class IOperater {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  // The operator's name.
  virtual std::string GetName() = 0;
  // The pool that receives the request document; created on first call,
  // the same object afterwards. Owned by the operator.
  virtual IPool* GetInputPool() = 0;
  // The pool from which the response document is read; as above.
  virtual IPool* GetOutputPool() = 0;
  // Called by the business object with its parameter text. Returns 0.
  virtual int32_t Initialize(const std::string& params) = 0;
  // Runs the operator once on what the input pool holds; the outcome is
  // only in the output pool's "Error" and "Status" sections.
  virtual void Execute() = 0;
  // The object that implements this interface.
  virtual TBaseOperater* GetOperater() = 0;

 protected:
  // Operators are destroyed by Release() only.
  virtual ~IOperater() = default;
};

// A business object as the host sees it.
class IBusiness {
 public:
  virtual ~IBusiness() = default;

  // The operators of the object, in registration order. Owned by the
  // business object.
  virtual TBusinessOperaterList& GetOperaterList() = 0;
  // Records the parameter text, applies its "Factory" code, initialises
  // every operator and loads the object definition file. Returns 0.
  // Failures of the company lookup or of the definition file raise.
  virtual int32_t Initialize(const std::string& params) = 0;
};

// The operator list of a business object. It holds one counted reference
// to each operator, in the order they were added, and releases them when it
// is destroyed.
class TBusinessOperaterList {
 public:
  TBusinessOperaterList() = default;
  ~TBusinessOperaterList();
  TBusinessOperaterList(const TBusinessOperaterList&) = delete;
  TBusinessOperaterList& operator=(const TBusinessOperaterList&) = delete;

  // Appends the operator and takes one reference to it. A null operator is
  // ignored.
  void Add(IOperater* op);
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // The operator at a 0-based index, without a new reference. Raises
  // EListError outside 0..Count()-1.
  IOperater* Items(int32_t index) const;
  // The first operator whose name equals `name` with ASCII letter case
  // ignored, or null. No new reference.
  IOperater* OperaterByName(const std::string& name) const;
  // op := OperaterByName(name); true when it is not null.
  bool FindOperater(const std::string& name, IOperater*& op) const;

 private:
  std::vector<IOperater*> items_;
};

}  // namespace shift

#endif  // SHIFT_BUSINESS_BUSINESSBASE_H_
