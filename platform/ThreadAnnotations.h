// Locks that Clang's thread-safety analysis (-Wthread-safety) can follow:
// which data a lock guards, which functions need it held, where it is taken
// and given back. Other compilers read the annotations as nothing.
//
// std::mutex carries no annotations in libstdc++, so the locks of the
// system are these thin wrappers: Mutex, RecursiveMutex (which also knows
// its owner, so that a function that needs it can check at run time that
// the calling thread holds it) and the scoped MutexLock.
#ifndef SHIFT_PLATFORM_THREADANNOTATIONS_H_
#define SHIFT_PLATFORM_THREADANNOTATIONS_H_

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define SHIFT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SHIFT_THREAD_ANNOTATION(x)
#endif

#define SHIFT_CAPABILITY(name) SHIFT_THREAD_ANNOTATION(capability(name))
#define SHIFT_SCOPED_CAPABILITY SHIFT_THREAD_ANNOTATION(scoped_lockable)
#define SHIFT_GUARDED_BY(lock) SHIFT_THREAD_ANNOTATION(guarded_by(lock))
#define SHIFT_PT_GUARDED_BY(lock) SHIFT_THREAD_ANNOTATION(pt_guarded_by(lock))
#define SHIFT_REQUIRES(...) SHIFT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SHIFT_ACQUIRE(...) SHIFT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SHIFT_RELEASE(...) SHIFT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SHIFT_EXCLUDES(...) SHIFT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SHIFT_ASSERT_CAPABILITY(lock) SHIFT_THREAD_ANNOTATION(assert_capability(lock))
#define SHIFT_RETURN_CAPABILITY(lock) SHIFT_THREAD_ANNOTATION(lock_returned(lock))

namespace shift {

class SHIFT_CAPABILITY("mutex") Mutex {
 public:
  void lock() SHIFT_ACQUIRE() { mutex_.lock(); }
  void unlock() SHIFT_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SHIFT_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() SHIFT_ACQUIRE() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() SHIFT_RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Tells the analysis that the calling thread holds the lock, and ends the
  // process when it does not (a call path that skipped the lock).
  void AssertHeld() const SHIFT_ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed only by the owner
};

// Holds `lock` for the life of the object.
template <class Lock>
class SHIFT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lock& lock) SHIFT_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~MutexLock() SHIFT_RELEASE() { lock_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lock& lock_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_THREADANNOTATIONS_H_
