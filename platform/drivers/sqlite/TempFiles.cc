// A VFS over the system's default one that bounds the engine's temporary
// files: the sizes of all temporary files of the process (sorting, temporary
// tables, DISTINCT and IN sets, statement journals) together stay within
// SqliteTempFileLimit(); a write past it fails with SQLITE_FULL. Every other file
// passes straight through.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Database.h"
#include "platform/drivers/sqlite/Backend.h"
#include "platform/ThreadAnnotations.h"

namespace shift::db::sqlite {

std::atomic<long long> g_temp_limit{256LL << 20};

namespace {

constexpr char kVfsName[] = "shift-capped";

std::atomic<long long> g_temp_bytes{0};

// Our file, with the real one behind it in the same allocation.
struct File {
  sqlite3_file base;
  bool temp;
  // The size this temporary file counts for in g_temp_bytes.
  long long counted;
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

sqlite3_vfs* RealOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Counts `size` for the file; false (and nothing counted) past the cap.
bool Grow(File* f, long long size) {
  if (!f->temp || size <= f->counted) return true;
  const long long more = size - f->counted;
  if (g_temp_bytes.fetch_add(more) + more > g_temp_limit.load()) {
    g_temp_bytes.fetch_sub(more);
    return false;
  }
  f->counted = size;
  return true;
}

void Shrink(File* f, long long size) {
  if (!f->temp || size >= f->counted) return;
  g_temp_bytes.fetch_sub(f->counted - size);
  f->counted = size;
}

int Close(sqlite3_file* file) {
  File* f = Of(file);
  Shrink(f, 0);
  return f->Real()->pMethods->xClose(f->Real());
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return Of(file)->Real()->pMethods->xRead(Of(file)->Real(), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  File* f = Of(file);
  if (!Grow(f, offset + amount)) return SQLITE_FULL;
  return f->Real()->pMethods->xWrite(f->Real(), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = Of(file);
  const int rc = f->Real()->pMethods->xTruncate(f->Real(), size);
  if (rc == SQLITE_OK) Shrink(f, size);
  return rc;
}
int Sync(sqlite3_file* file, int flags) { return Of(file)->Real()->pMethods->xSync(Of(file)->Real(), flags); }
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Of(file)->Real()->pMethods->xFileSize(Of(file)->Real(), size);
}
int Lock(sqlite3_file* file, int level) { return Of(file)->Real()->pMethods->xLock(Of(file)->Real(), level); }
int Unlock(sqlite3_file* file, int level) { return Of(file)->Real()->pMethods->xUnlock(Of(file)->Real(), level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Of(file)->Real()->pMethods->xCheckReservedLock(Of(file)->Real(), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  // A size hint would make the file larger without a write.
  if (op == SQLITE_FCNTL_SIZE_HINT && !Grow(Of(file), *static_cast<sqlite3_int64*>(arg))) return SQLITE_FULL;
  return Of(file)->Real()->pMethods->xFileControl(Of(file)->Real(), op, arg);
}
int SectorSize(sqlite3_file* file) { return Of(file)->Real()->pMethods->xSectorSize(Of(file)->Real()); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Of(file)->Real()->pMethods->xDeviceCharacteristics(Of(file)->Real());
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Of(file)->Real()->pMethods->xShmMap(Of(file)->Real(), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Of(file)->Real()->pMethods->xShmLock(Of(file)->Real(), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Of(file)->Real()->pMethods->xShmBarrier(Of(file)->Real()); }
int ShmUnmap(sqlite3_file* file, int remove) {
  return Of(file)->Real()->pMethods->xShmUnmap(Of(file)->Real(), remove);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Of(file)->Real()->pMethods->xFetch(Of(file)->Real(), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Of(file)->Real()->pMethods->xUnfetch(Of(file)->Real(), offset, page);
}

// One table of methods per version the real files may have (1 to 3).
sqlite3_io_methods g_methods[3];

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = Of(file);
  f->base.pMethods = nullptr;
  constexpr int kTemp = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                        SQLITE_OPEN_SUBJOURNAL;
  f->temp = name == nullptr || (flags & kTemp) != 0;
  f->counted = 0;
  sqlite3_vfs* real = RealOf(vfs);
  const int rc = real->xOpen(real, name, f->Real(), flags, out_flags);
  if (f->Real()->pMethods == nullptr) return rc;
  int version = f->Real()->pMethods->iVersion;
  if (version < 1) version = 1;
  if (version > 3) version = 3;
  f->base.pMethods = &g_methods[version - 1];
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync) { return RealOf(vfs)->xDelete(RealOf(vfs), name, sync); }
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return RealOf(vfs)->xAccess(RealOf(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return RealOf(vfs)->xFullPathname(RealOf(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void DlError(sqlite3_vfs*, int size, char* out) {
  if (size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", "extensions are not loaded");
}
void (*DlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void DlClose(sqlite3_vfs*, void*) {}
int Randomness(sqlite3_vfs* vfs, int size, char* out) { return RealOf(vfs)->xRandomness(RealOf(vfs), size, out); }
int Sleep(sqlite3_vfs* vfs, int microseconds) { return RealOf(vfs)->xSleep(RealOf(vfs), microseconds); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return RealOf(vfs)->xCurrentTime(RealOf(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = RealOf(vfs);
  return real->xGetLastError != nullptr ? real->xGetLastError(real, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = RealOf(vfs);
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr) return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

void FillMethods() {
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& m = g_methods[v - 1];
    m = sqlite3_io_methods{};
    m.iVersion = v;
    m.xClose = Close;
    m.xRead = Read;
    m.xWrite = Write;
    m.xTruncate = Truncate;
    m.xSync = Sync;
    m.xFileSize = FileSize;
    m.xLock = Lock;
    m.xUnlock = Unlock;
    m.xCheckReservedLock = CheckReservedLock;
    m.xFileControl = FileControl;
    m.xSectorSize = SectorSize;
    m.xDeviceCharacteristics = DeviceCharacteristics;
    if (v >= 2) {
      m.xShmMap = ShmMap;
      m.xShmLock = ShmLock;
      m.xShmBarrier = ShmBarrier;
      m.xShmUnmap = ShmUnmap;
    }
    if (v >= 3) {
      m.xFetch = Fetch;
      m.xUnfetch = Unfetch;
    }
  }
}

// One wrapper per VFS that was the default when a connection opened; they
// live as long as the process (connections may use them to its end).
struct Wrapper {
  sqlite3_vfs vfs;
  std::string name;
};
Mutex g_wrappers_lock;
// Never destroyed (the wrappers outlive every connection).
std::vector<Wrapper*>& g_wrappers SHIFT_GUARDED_BY(g_wrappers_lock) = *new std::vector<Wrapper*>();

// When the module is unloaded, its wrappers leave the engine's list of
// VFSs: the engine may outlive the module in the process, and a later
// lookup must not find methods that are gone. (The wrappers themselves stay
// allocated: a connection still open keeps working.)
struct Unregister {
  ~Unregister() {
    MutexLock<Mutex> lock(g_wrappers_lock);
    for (Wrapper* w : g_wrappers) sqlite3_vfs_unregister(&w->vfs);
  }
} g_unregister;


}  // namespace

const char* CappedVfs() {
  MutexLock<Mutex> lock(g_wrappers_lock);
  static std::once_flag once;
  std::call_once(once, FillMethods);
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return nullptr;
  for (Wrapper* w : g_wrappers) {
    if (&w->vfs == real) return w->name.c_str();
    if (w->vfs.pAppData == real) return w->name.c_str();
  }
  auto* w = new Wrapper;
  // Unique in the process, also when the module is loaded more than once.
  w->name = std::string(kVfsName) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&g_wrappers)) + "-" +
            std::to_string(g_wrappers.size());
  w->vfs = sqlite3_vfs{};
  w->vfs.iVersion = 2;
  w->vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  w->vfs.mxPathname = real->mxPathname;
  w->vfs.zName = w->name.c_str();
  w->vfs.pAppData = real;
  w->vfs.xOpen = Open;
  w->vfs.xDelete = Delete;
  w->vfs.xAccess = Access;
  w->vfs.xFullPathname = FullPathname;
  w->vfs.xDlOpen = DlOpen;
  w->vfs.xDlError = DlError;
  w->vfs.xDlSym = DlSym;
  w->vfs.xDlClose = DlClose;
  w->vfs.xRandomness = Randomness;
  w->vfs.xSleep = Sleep;
  w->vfs.xCurrentTime = CurrentTime;
  w->vfs.xGetLastError = GetLastError;
  w->vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  if (sqlite3_vfs_register(&w->vfs, 0) != SQLITE_OK) {
    delete w;
    return nullptr;
  }
  g_wrappers.push_back(w);
  return w->name.c_str();
}

long long TempFileBytes() { return g_temp_bytes.load(); }

}  // namespace shift::db::sqlite

namespace shift {
void SetSqliteTempFileLimit(long long bytes) { db::sqlite::g_temp_limit.store(bytes < 0 ? 0 : bytes); }
long long SqliteTempFileLimit() { return db::sqlite::g_temp_limit.load(); }
}  // namespace shift
