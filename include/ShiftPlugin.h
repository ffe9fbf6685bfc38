/*
 * ShiftPlugin.h: the binary interface of a Shift business module.
 *
 * A gateway host loads a business module (the shared object "Shift.so")
 * with dlopen, looks up the one function it exports, GetOperaters, and
 * drives the module through the interfaces declared here and nothing else:
 * host and module share no C++ type, no allocator and no run-time library.
 * The header is C (C99) and C++ (C++11 and later).
 *
 * Rules of the boundary
 *
 * Entry
 *   The module exports exactly one symbol, GetOperaters, with C linkage.
 *   GetOperaters(&business) creates a new business object and stores its
 *   IBusiness pointer into *business. The pointer that *business held before
 *   is released first when it is not null (a no-op for business objects,
 *   see Reference counts). Every call creates a new object with its own
 *   operators; the module keeps no reference to the objects it hands out and
 *   never destroys them.
 *
 * Objects and function tables
 *   Every interface pointer points at an object whose first member points at
 *   the object's function table. C code calls through the table and passes
 *   the object first:
 *       business->lpVtbl->Initialize(business, params, &result);
 *   C++ code sees the same objects as classes whose virtual functions are the
 *   table's slots in the same order (the Itanium C++ ABI of GCC and Clang lays
 *   such a class out exactly like the C view):
 *       business->Initialize(params, &result);
 *   C++ code that defines SHIFT_C_INTERFACE before including this header
 *   gets the C view instead. Functions use the platform's C calling convention.
 *   Slots 0 to 2 of IBusiness, IOperater and IPool are those of IInterface
 *   (QueryInterface, AddRef, Release); the operator list IOperaterList has no
 *   such slots: it is a plain object with a function table of its own.
 *   Function tables grow only by appending slots at the end; no slot is ever
 *   moved, removed or changed. Each group of slots is marked with the
 *   revision (SHIFT_PLUGIN_REVISION) that added it: revision 1 holds the
 *   original operations, revision 2 added IBusiness.GetLastError, revision 3
 *   IOperater.ResetPools and IOperater.GetFactory. The module calls no slot
 *   of a host's operator (IOperaterList.Add) beyond revision 1.
 *   Revision 4 added the module's answers to what a host would otherwise
 *   read from the module's files or texts: IBusiness.GetCodePage and
 *   IBusiness.GetStatementDeadline, and IOperater.GetStatus.
 *   A host learns a module's revision by asking its business object: the
 *   business object of a module that implements every slot of revision 4
 *   (its own, and those of its operators and their pools) answers
 *   QueryInterface for IID_IShiftRevision4 with itself. A host that calls a
 *   slot of revision 3 or 4 asks first and refuses, with a message, a module
 *   that does not answer: calling a slot the module's tables lack would
 *   read past their end.
 *
 * Identities
 *   ShiftGUID has the layout of a COM GUID. QueryInterface(self, iid, &out)
 *   stores the object itself into *out for IID_IInterface and for the
 *   object's own identity (IID_IBusiness, IID_IOperater, IID_IPool); for any
 *   other identity it stores null and returns SHIFT_E_NOINTERFACE. A
 *   successful QueryInterface on an operator adds a reference, as AddRef
 *   does.
 *
 * Results
 *   QueryInterface and every interface operation return a ShiftHRESULT:
 *   SHIFT_S_OK (0) on success, SHIFT_E_POINTER when an out pointer (or the
 *   identity, or the operator to add) is null, SHIFT_E_FAIL when the
 *   operation failed inside the module, SHIFT_E_NOINTERFACE as above. The
 *   result of an operation goes to its last parameters, which are out
 *   pointers. On failure every out pointer that is not null receives null
 *   or 0. AddRef and Release return a reference count instead.
 *
 * Errors
 *   No exception of any kind crosses the boundary. Every failure (a status
 *   other than SHIFT_S_OK) records its message and code for the calling
 *   thread; IBusiness.GetLastError reads that record: the message of the
 *   last failure on the calling thread and its code (the module's own error
 *   code, or 0 when the failure carried none). Successful calls leave the
 *   record unchanged; before any failure the code is 0 and the message "".
 *   Failures of a request (an unknown column, a rejected condition, a
 *   database error) are no failure of an operation: Execute returns
 *   SHIFT_S_OK and the response's "Error" and "Status" sections report them.
 *   Execute fails only when the response itself cannot be written or an
 *   error of a kind that the run does not capture (out of memory) occurs.
 *
 * Reference counts
 *   Operators are counted. The operator list holds one reference to each of
 *   its operators; an operator handed out by Items, OperaterByName or
 *   FindOperater carries one more, which the host releases. AddRef and
 *   Release return the new count; the operator is destroyed when the count
 *   reaches 0. A host releases no more references than it took.
 *   Business objects and pools are not counted: AddRef and Release do
 *   nothing and return 0xFFFFFFFF, and no reference destroys them. The
 *   operator list, pools and the object of GetOperater are plain pointers
 *   owned by the module; the host never frees them.
 *
 * Texts
 *   Texts are NUL-terminated byte strings in the system code page of the
 *   module (GBK unless the installation names another in the environment
 *   variable SHIFT_CODEPAGE). Wherever a text
 *   is passed in, null means empty text (for Initialize: the empty
 *   parameter), and the module copies what it keeps. Texts handed out stay
 *   owned by the module and are never freed by the host:
 *     - a pool's XML (GetXML) until the next GetXML or SetXML of that pool;
 *     - an operator's name (GetName) as long as the operator lives;
 *     - an error message (GetLastError) until the next failure on the
 *       calling thread.
 *
 * Threads
 *   The module starts no threads. All business objects of one module share
 *   the database connection, so a host makes one call at a time. Calls made
 *   from several threads at once are still served one after the other: every
 *   operation except GetLastError takes one lock of the module (recursive, so
 *   that an operator the host added to a list may call back into the module).
 *   Each business object has its own request parameters (company,
 *   separator, date format and the others): those of the last Initialize or
 *   successful SetXML of any of its operators' input pools, so that
 *   business objects served by turns never see each other's parameters, and
 *   each thread reads its own error record. A response is written with the
 *   parameters of the run that made it. A host that shares one operator
 *   between threads must still keep each request's SetXML, Execute and
 *   GetXML together (under a lock of its own): they are three calls, and
 *   another thread's SetXML in between replaces the request.
 *
 * Refused requests
 *   SetXML of an operator's input pool fails (SHIFT_E_FAIL, with the reason
 *   in GetLastError) when the request cannot be read (not well-formed, a NUL
 *   byte, over a limit of the gateway configuration) or is rejected (a
 *   condition that cannot be translated, a failed company lookup). The
 *   operator then refuses: each Execute runs nothing and reports that
 *   failure in the response's "Error" and "Status" (the failure's code, or
 *   -1), until a SetXML succeeds. An empty request text has no sections and
 *   no parameters; it is not refused.
 *
 * Loading the module
 *   Each load of the module (dlopen of a process that has not loaded it)
 *   starts its trace afresh: the trace file is deleted when the trace is on
 *   ([Options] KeepLog of the installation's GatewayConfig.ini). With the
 *   environment variable SHIFT_KEEP_TRACE set to "1" the load keeps the
 *   file: a host that loads the module in several processes loads it once
 *   without the variable, then starts the others with it.
 *
 * Serving one request
 *   list := GetOperaterList; op := OperaterByName(list, "GetData");
 *   pool := GetInputPool(op); SetXML(pool, request); Execute(op);
 *   pool := GetOutputPool(op); GetXML(pool, &response); Release(op).
 *   The response is a "Service" document whose "Status" section holds 0 on
 *   success and the error code otherwise, and whose "Error" section holds
 *   the error message.
 */
#ifndef SHIFT_PLUGIN_H_
#define SHIFT_PLUGIN_H_

#include <stdint.h>

#if defined(__cplusplus) && !defined(SHIFT_C_INTERFACE)
#define SHIFT_CPP_INTERFACE 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types -------------------------------------------------------- */

/* The revision of the interfaces that this header describes. */
#define SHIFT_PLUGIN_REVISION 4

typedef int32_t ShiftHRESULT;

#define SHIFT_S_OK ((ShiftHRESULT)0)
#define SHIFT_E_NOINTERFACE ((ShiftHRESULT)0x80004002UL)
#define SHIFT_E_POINTER ((ShiftHRESULT)0x80004003UL)
#define SHIFT_E_FAIL ((ShiftHRESULT)0x80004005UL)
#define SHIFT_SUCCEEDED(hr) ((ShiftHRESULT)(hr) >= 0)
#define SHIFT_FAILED(hr) ((ShiftHRESULT)(hr) < 0)

/* What AddRef and Release of an object that is not counted return. */
#define SHIFT_NOT_COUNTED ((uint32_t)0xFFFFFFFFUL)

typedef struct ShiftGUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} ShiftGUID;

/* {00000000-0000-0000-C000-000000000046}: every object answers it. */
static const ShiftGUID IID_IInterface = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* {2922EA73-E1EA-414D-B3E5-50F5FCCD0608} */
static const ShiftGUID IID_IBusiness = {
    0x2922EA73, 0xE1EA, 0x414D, {0xB3, 0xE5, 0x50, 0xF5, 0xFC, 0xCD, 0x06, 0x08}};
/* {2C9EE14E-E75B-469F-802F-A4705008E235} */
static const ShiftGUID IID_IOperater = {
    0x2C9EE14E, 0xE75B, 0x469F, {0x80, 0x2F, 0xA4, 0x70, 0x50, 0x08, 0xE2, 0x35}};
/* {A29C8EC0-76AD-4B30-B2A5-717CCABAA362} */
static const ShiftGUID IID_IPool = {
    0xA29C8EC0, 0x76AD, 0x4B30, {0xB2, 0xA5, 0x71, 0x7C, 0xCA, 0xBA, 0xA3, 0x62}};

/* {6F0B5C2E-8D41-4A7B-9E53-2C1D7A94B6E8}: answered by the business object of
 * a module of revision 4 or later (see Identities). */
static const ShiftGUID IID_IShiftRevision4 = {
    0x6F0B5C2E, 0x8D41, 0x4A7B, {0x9E, 0x53, 0x2C, 0x1D, 0x7A, 0x94, 0xB6, 0xE8}};

/* Nonzero when both identities are the same. */
static inline int ShiftIsEqualGUID(const ShiftGUID* a, const ShiftGUID* b) {
  int i;
  if (a->Data1 != b->Data1 || a->Data2 != b->Data2 || a->Data3 != b->Data3) return 0;
  for (i = 0; i < 8; ++i)
    if (a->Data4[i] != b->Data4[i]) return 0;
  return 1;
}

#ifdef SHIFT_CPP_INTERFACE
} /* extern "C" */

/* ---- C++ view ----------------------------------------------------------- */
/* The same objects and slots as the C view below; see "Objects and function
 * tables". The destructors are protected: objects are never deleted through
 * these classes. */

struct IOperater;
struct IPool;

/* Slots 0-2 of every interface. */
struct IInterface {
  virtual ShiftHRESULT QueryInterface(const ShiftGUID* iid, void** out) noexcept = 0;
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;

 protected:
  ~IInterface() = default;
};

/* The operator list of a business object (no IInterface slots). */
struct IOperaterList {
  /* Slots 0-4, revision 1. */
  /* The number of operators. */
  virtual ShiftHRESULT Count(int32_t* count) noexcept = 0;
  /* The operator at a 0-based index, with a reference for the caller. An
   * index outside 0..count-1 fails (SHIFT_E_FAIL). */
  virtual ShiftHRESULT Items(int32_t index, IOperater** op) noexcept = 0;
  /* The first operator whose name equals `name` with ASCII letter case
   * ignored, with a reference for the caller; null (and SHIFT_S_OK) when no
   * operator has that name. */
  virtual ShiftHRESULT OperaterByName(const char* name, IOperater** op) noexcept = 0;
  /* As OperaterByName; *found := 1 when an operator was found, else 0. */
  virtual ShiftHRESULT FindOperater(const char* name, IOperater** op,
                                    int32_t* found) noexcept = 0;
  /* Appends an operator; the list takes a reference to it. */
  virtual ShiftHRESULT Add(IOperater* op) noexcept = 0;

 protected:
  ~IOperaterList() = default;
};

/* A business object: IID_IBusiness. Not counted. */
struct IBusiness : IInterface {
  /* Slots 3-4, revision 1. */
  /* The object's operator list, owned by the object. */
  virtual ShiftHRESULT GetOperaterList(IOperaterList** list) noexcept = 0;
  /* Initialises the object with its parameter text (an XML text whose
   * "Factory" element names the company); null is the empty parameter.
   * *result := 0. Fails when the company lookup or the object definition
   * file fails. */
  virtual ShiftHRESULT Initialize(const char* params, int32_t* result) noexcept = 0;
  /* Slot 5, revision 2. */
  /* The code and message of the last failure on the calling thread (see
   * "Errors"). */
  virtual ShiftHRESULT GetLastError(int32_t* code, const char** message) noexcept = 0;
  /* Slots 6-7, revision 4. */
  /* The iconv name of the code page of every text that the module takes
   * and gives (see "Texts"). The text stays valid until the next call of
   * this slot on the object. */
  virtual ShiftHRESULT GetCodePage(const char** name) noexcept = 0;
  /* The seconds that one statement of the module may take before the
   * module cancels it ([Options] CommandTimeout of the installation, as
   * the module reads it now); 0: no limit. */
  virtual ShiftHRESULT GetStatementDeadline(int32_t* seconds) noexcept = 0;

 protected:
  ~IBusiness() = default;
};

/* One named service of a business object: IID_IOperater. Counted. */
struct IOperater : IInterface {
  /* Slots 3-8, revision 1. */
  /* The operator's name ("GetData", "Help"). */
  virtual ShiftHRESULT GetName(const char** name) noexcept = 0;
  /* The pool that takes the request document. */
  virtual ShiftHRESULT GetInputPool(IPool** pool) noexcept = 0;
  /* The pool that gives the response document. */
  virtual ShiftHRESULT GetOutputPool(IPool** pool) noexcept = 0;
  /* Called with the business object's parameter text; *result := 0. */
  virtual ShiftHRESULT Initialize(const char* params, int32_t* result) noexcept = 0;
  /* Runs the operator once on what its input pool holds. */
  virtual ShiftHRESULT Execute() noexcept = 0;
  /* The module's own object behind this interface, opaque to the host. */
  virtual ShiftHRESULT GetOperater(void** object) noexcept = 0;
  /* Slots 9-10, revision 3. */
  /* Gives the operator the state of a new one: its input pool holds no
   * section of an earlier request, its output pool no section of an
   * earlier response, its business object's request parameters are those
   * its last Initialize left (a new object's, with that company) and it
   * refuses nothing. The pools stay the same objects. A host that
   * serves unrelated requests with one operator calls it before each, so
   * that no request sees what an earlier one left. */
  virtual ShiftHRESULT ResetPools() noexcept = 0;
  /* The company code that the operator's next run uses: that of its
   * business object's last Initialize or successful SetXML; "" when
   * neither names one. The text stays valid until the
   * next call of this slot on the operator. */
  virtual ShiftHRESULT GetFactory(const char** code) noexcept = 0;
  /* Slot 11, revision 4. */
  /* The "Status" that the operator's output pool gives: 0 when its last
   * run succeeded, else the error code of the run or of the refused
   * request (see "Refused requests"), as GetXML writes it. Fails
   * (SHIFT_E_FAIL) when the output pool holds no Status: the operator has
   * not run, nor refused a request, since it was made or reset, or the
   * output pool's GetXML since its last run gave no text (a response that
   * could not be written). */
  virtual ShiftHRESULT GetStatus(int32_t* status) noexcept = 0;

 protected:
  ~IOperater() = default;
};

/* A request or response document: IID_IPool. Not counted. */
struct IPool : IInterface {
  /* Slots 3-4, revision 1. */
  /* The pool's XML text. */
  virtual ShiftHRESULT GetXML(const char** xml) noexcept = 0;
  /* Replaces the pool's content with what the XML text says. */
  virtual ShiftHRESULT SetXML(const char* xml) noexcept = 0;

 protected:
  ~IPool() = default;
};

extern "C" {

#else /* C view */

/* ---- C view ------------------------------------------------------------- */

typedef struct IInterface IInterface;
typedef struct IOperaterList IOperaterList;
typedef struct IBusiness IBusiness;
typedef struct IOperater IOperater;
typedef struct IPool IPool;

typedef struct IInterfaceVtbl {
  ShiftHRESULT (*QueryInterface)(IInterface* self, const ShiftGUID* iid, void** out);
  uint32_t (*AddRef)(IInterface* self);
  uint32_t (*Release)(IInterface* self);
} IInterfaceVtbl;

struct IInterface {
  const IInterfaceVtbl* lpVtbl;
};

/* The operator list; the operations are described in the C++ view. */
typedef struct IOperaterListVtbl {
  /* Slots 0-4, revision 1. */
  ShiftHRESULT (*Count)(IOperaterList* self, int32_t* count);
  ShiftHRESULT (*Items)(IOperaterList* self, int32_t index, IOperater** op);
  ShiftHRESULT (*OperaterByName)(IOperaterList* self, const char* name, IOperater** op);
  ShiftHRESULT (*FindOperater)(IOperaterList* self, const char* name, IOperater** op,
                               int32_t* found);
  ShiftHRESULT (*Add)(IOperaterList* self, IOperater* op);
} IOperaterListVtbl;

struct IOperaterList {
  const IOperaterListVtbl* lpVtbl;
};

typedef struct IBusinessVtbl {
  ShiftHRESULT (*QueryInterface)(IBusiness* self, const ShiftGUID* iid, void** out);
  uint32_t (*AddRef)(IBusiness* self);
  uint32_t (*Release)(IBusiness* self);
  /* Slots 3-4, revision 1. */
  ShiftHRESULT (*GetOperaterList)(IBusiness* self, IOperaterList** list);
  ShiftHRESULT (*Initialize)(IBusiness* self, const char* params, int32_t* result);
  /* Slot 5, revision 2. */
  ShiftHRESULT (*GetLastError)(IBusiness* self, int32_t* code, const char** message);
  /* Slots 6-7, revision 4. */
  ShiftHRESULT (*GetCodePage)(IBusiness* self, const char** name);
  ShiftHRESULT (*GetStatementDeadline)(IBusiness* self, int32_t* seconds);
} IBusinessVtbl;

struct IBusiness {
  const IBusinessVtbl* lpVtbl;
};

typedef struct IOperaterVtbl {
  ShiftHRESULT (*QueryInterface)(IOperater* self, const ShiftGUID* iid, void** out);
  uint32_t (*AddRef)(IOperater* self);
  uint32_t (*Release)(IOperater* self);
  /* Slots 3-8, revision 1. */
  ShiftHRESULT (*GetName)(IOperater* self, const char** name);
  ShiftHRESULT (*GetInputPool)(IOperater* self, IPool** pool);
  ShiftHRESULT (*GetOutputPool)(IOperater* self, IPool** pool);
  ShiftHRESULT (*Initialize)(IOperater* self, const char* params, int32_t* result);
  ShiftHRESULT (*Execute)(IOperater* self);
  ShiftHRESULT (*GetOperater)(IOperater* self, void** object);
  /* Slots 9-10, revision 3. */
  ShiftHRESULT (*ResetPools)(IOperater* self);
  ShiftHRESULT (*GetFactory)(IOperater* self, const char** code);
  /* Slot 11, revision 4. */
  ShiftHRESULT (*GetStatus)(IOperater* self, int32_t* status);
} IOperaterVtbl;

struct IOperater {
  const IOperaterVtbl* lpVtbl;
};

typedef struct IPoolVtbl {
  ShiftHRESULT (*QueryInterface)(IPool* self, const ShiftGUID* iid, void** out);
  uint32_t (*AddRef)(IPool* self);
  uint32_t (*Release)(IPool* self);
  /* Slots 3-4, revision 1. */
  ShiftHRESULT (*GetXML)(IPool* self, const char** xml);
  ShiftHRESULT (*SetXML)(IPool* self, const char* xml);
} IPoolVtbl;

struct IPool {
  const IPoolVtbl* lpVtbl;
};

#endif /* SHIFT_CPP_INTERFACE */

/* ---- Entry -------------------------------------------------------------- */

/* Gives the entry default visibility in a module built with hidden
 * visibility; for hosts the declaration is an ordinary one. */
#ifndef SHIFT_PLUGIN_EXPORT
#define SHIFT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The module's only export; see "Entry". Hosts find it with
 * dlsym(handle, "GetOperaters") and call it through GetOperatersFunc. */
SHIFT_PLUGIN_EXPORT void GetOperaters(IBusiness** business);
typedef void (*GetOperatersFunc)(IBusiness** business);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SHIFT_PLUGIN_H_ */
