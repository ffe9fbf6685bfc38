/*
 * A host written in C against the C view of ShiftPlugin.h.
 *
 *   c_client                 prints the size of every function table
 *   c_client MODULE [TEXT]   loads MODULE, initialises a business object,
 *                            lists its operators and runs "Help" on the
 *                            request TEXT (default: an empty request),
 *                            printing the response
 *
 * Exits with 0 when every call succeeded, the identity and reference rules
 * held and the response reports status 0; 1 otherwise (with the reason on
 * standard error).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "ShiftPlugin.h"

static int failures = 0;

/* Business objects are never destroyed; the pointer kept here keeps the
 * object reachable for leak checkers until the process ends. */
static IBusiness* volatile kept_business = NULL;

static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "c_client: %s\n", what);
    ++failures;
  }
}

static int check(IBusiness* business, ShiftHRESULT hr, const char* what) {
  int32_t code = 0;
  const char* message = "";
  if (SHIFT_SUCCEEDED(hr)) return 1;
  business->lpVtbl->GetLastError(business, &code, &message);
  fprintf(stderr, "c_client: %s failed (0x%08X): %s [code %d]\n", what, (unsigned)hr, message,
          (int)code);
  ++failures;
  return 0;
}

static void print_sizes(void) {
  printf("IInterfaceVtbl    %3u bytes, %u slots\n", (unsigned)sizeof(IInterfaceVtbl),
         (unsigned)(sizeof(IInterfaceVtbl) / sizeof(void (*)(void))));
  printf("IBusinessVtbl     %3u bytes, %u slots\n", (unsigned)sizeof(IBusinessVtbl),
         (unsigned)(sizeof(IBusinessVtbl) / sizeof(void (*)(void))));
  printf("IOperaterListVtbl %3u bytes, %u slots\n", (unsigned)sizeof(IOperaterListVtbl),
         (unsigned)(sizeof(IOperaterListVtbl) / sizeof(void (*)(void))));
  printf("IOperaterVtbl     %3u bytes, %u slots\n", (unsigned)sizeof(IOperaterVtbl),
         (unsigned)(sizeof(IOperaterVtbl) / sizeof(void (*)(void))));
  printf("IPoolVtbl         %3u bytes, %u slots\n", (unsigned)sizeof(IPoolVtbl),
         (unsigned)(sizeof(IPoolVtbl) / sizeof(void (*)(void))));
  printf("ShiftGUID         %3u bytes\n", (unsigned)sizeof(ShiftGUID));
}

/* Lists the operators through Items and releases every reference taken. */
static void list_operaters(IBusiness* business, IOperaterList* list) {
  int32_t count = 0, i;
  if (!check(business, list->lpVtbl->Count(list, &count), "Count")) return;
  for (i = 0; i < count; ++i) {
    IOperater* op = NULL;
    const char* name = NULL;
    if (!check(business, list->lpVtbl->Items(list, i, &op), "Items")) return;
    if (check(business, op->lpVtbl->GetName(op, &name), "GetName")) printf("operator %d: %s\n", (int)i, name);
    op->lpVtbl->Release(op);
  }
  {
    IOperater sentinel;
    IOperater* op = &sentinel; /* must be overwritten with null */
    expect(SHIFT_FAILED(list->lpVtbl->Items(list, count, &op)), "Items past the end succeeded");
    expect(op == NULL, "Items past the end left its out pointer set");
  }
}

static void run_help(IBusiness* business, IOperaterList* list, const char* request) {
  IOperater* op = NULL;
  IPool* pool = NULL;
  const char* xml = NULL;
  void* same = NULL;
  int32_t found = 0;
  if (!check(business, list->lpVtbl->FindOperater(list, "help", &op, &found), "FindOperater")) return;
  if (!found || op == NULL) {
    expect(0, "no operator named Help");
    return;
  }
  expect(SHIFT_SUCCEEDED(op->lpVtbl->QueryInterface(op, &IID_IOperater, &same)) && same == op,
         "the operator does not answer IID_IOperater with itself");
  if (same != NULL) op->lpVtbl->Release(op);
  if (check(business, op->lpVtbl->GetInputPool(op, &pool), "GetInputPool")) {
    void* as_pool = NULL;
    expect(SHIFT_SUCCEEDED(pool->lpVtbl->QueryInterface(pool, &IID_IPool, &as_pool)) && as_pool == pool,
           "the input pool does not answer IID_IPool with itself");
    check(business, pool->lpVtbl->SetXML(pool, request), "SetXML");
  }
  check(business, op->lpVtbl->Execute(op), "Execute");
  if (check(business, op->lpVtbl->GetOutputPool(op, &pool), "GetOutputPool") &&
      check(business, pool->lpVtbl->GetXML(pool, &xml), "GetXML")) {
    int32_t status = -1;
    printf("%s\n", xml);
    expect(strstr(xml, "<Status>0</Status>") != NULL, "the Help response does not report status 0");
    /* Slot 11 of the table, revision 4. */
    if (check(business, op->lpVtbl->GetStatus(op, &status), "GetStatus"))
      expect(status == 0, "GetStatus does not give the response's status 0");
  }
  op->lpVtbl->Release(op);
}

int main(int argc, char** argv) {
  void* handle;
  GetOperatersFunc get_operaters;
  IBusiness* business = NULL;
  IOperaterList* list = NULL;
  void* out = NULL;
  int32_t result = -1;

  print_sizes();
  if (argc < 2) return 0;

  handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "c_client: cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  *(void**)(&get_operaters) = dlsym(handle, "GetOperaters");
  if (get_operaters == NULL) {
    fprintf(stderr, "c_client: %s does not export GetOperaters\n", argv[1]);
    return 1;
  }
  get_operaters(&business);
  if (business == NULL) {
    fprintf(stderr, "c_client: GetOperaters gave no business object\n");
    return 1;
  }
  kept_business = business;

  expect(SHIFT_SUCCEEDED(business->lpVtbl->QueryInterface(business, &IID_IBusiness, &out)) &&
             out == business,
         "the business object does not answer IID_IBusiness with itself");
  expect(business->lpVtbl->QueryInterface(business, &IID_IPool, &out) == SHIFT_E_NOINTERFACE &&
             out == NULL,
         "the business object answers IID_IPool");
  expect(business->lpVtbl->GetOperaterList(business, NULL) == SHIFT_E_POINTER,
         "a null out pointer is not SHIFT_E_POINTER");

  if (check(business, business->lpVtbl->Initialize(business, NULL, &result), "Initialize"))
    expect(result == 0, "Initialize did not give 0");
  {
    /* Slots 6 and 7 of the table, revision 4. */
    const char* code_page = NULL;
    int32_t seconds = -1;
    if (check(business, business->lpVtbl->GetCodePage(business, &code_page), "GetCodePage"))
      expect(code_page != NULL && code_page[0] != '\0', "GetCodePage names no code page");
    if (check(business, business->lpVtbl->GetStatementDeadline(business, &seconds), "GetStatementDeadline"))
      expect(seconds >= 0, "GetStatementDeadline gives a negative deadline");
  }
  if (check(business, business->lpVtbl->GetOperaterList(business, &list), "GetOperaterList")) {
    list_operaters(business, list);
    run_help(business, list, argc > 2 ? argv[2] : "<Request/>");
  }
  /* The business object is not counted: releasing it changes nothing. */
  business->lpVtbl->Release(business);
  business->lpVtbl->Release(business);
  expect(SHIFT_SUCCEEDED(business->lpVtbl->GetOperaterList(business, &list)),
         "the business object did not survive Release");
  return failures == 0 ? 0 : 1;
}
