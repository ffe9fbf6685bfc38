// The pool of worker processes, driven by the event loop. Each worker
// loads the module once and runs one request at a time; the pool hands
// each request (a frame, Frame.h) to a free worker, or queues it, oldest
// first, and delivers each answer to the connection that asked.
//
// Every request has a deadline in both places: one that waits longer than
// the queue timeout for a free worker is answered 503 (with Retry-After);
// one that its worker has not answered within the request deadline is
// answered 504, and the worker is killed and replaced. A worker that ends
// while it holds a request gets that request answered 502.
//
// A worker holds one request at a time. (Letting a worker whose request
// began less than 1 ms ago take one more into its socket was measured:
// it gained nothing here, and a small request held behind a slow one
// waited for it, which raised the small requests' p99 27-fold beside two
// connections looping a 56 ms GetData.)
#ifndef SHIFT_HOST_SERVE_POOL_H_
#define SHIFT_HOST_SERVE_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/serve/Loop.h"
#include "host/serve/Metrics.h"

namespace shift::serve {

struct Reply {
  int http_status = 0;
  std::string status;   // the response's Status; empty when it has none
  std::string body;     // the response document, or a one-line reason
  std::string company;  // the company code the module served the request with
  bool retry_after = false;
};

class Pool {
 public:
  using Deliver = std::function<void(uint64_t connection, Reply reply)>;

  Pool(Loop* loop, std::string program, std::string module, int size, Clock::duration request_deadline,
       Clock::duration queue_timeout, Metrics* metrics, Deliver deliver);
  ~Pool();

  // Runs the request `frame` for `connection`; the answer comes through
  // the Deliver callback, never from within this call.
  void Submit(uint64_t connection, std::string frame);
  // The connection has gone: its request is dropped from the queue, or its
  // answer discarded when it comes.
  void Cancel(uint64_t connection);

  void OnEvent(uint64_t id, uint32_t events);
  // Deadlines, ended workers, new workers; called at least every 100 ms.
  void Tick(bool stopping);
  // Replaces every worker, one at a time (SIGHUP).
  void Renew() { ++generation_; }
  // Closes every worker's socket and waits for them to end, at most
  // `grace`; the rest are killed.
  void Stop(std::chrono::milliseconds grace);

  int size() const { return size_; }
  int ReadyCount() const;
  int FreeCount() const;
  std::vector<pid_t> ReadyPids() const;
  // No request waits or runs.
  bool Quiet() const;
  // The operators' names, as the first worker reported them (none before).
  const std::vector<std::string>& Operators() const { return operators_; }

 private:
  struct Slot;

  static bool Active(const Slot& slot);
  bool Usable(const Slot& slot) const;
  void Send(Slot* slot, uint64_t connection, std::string frame);
  void Flush(Slot* slot);
  // Reads what the worker sent; until EAGAIN or its end when `to_the_end`.
  void Read(Slot* slot, bool to_the_end);
  void OnFrame(Slot* slot, const std::vector<std::string_view>& fields);
  void Break(Slot* slot, int http_status, const std::string& reason);
  void Freed(Slot* slot);
  void Answer(uint64_t connection, Reply reply);
  void DeliverPending();
  void Maintain(bool stopping);
  bool Spawn();
  Slot* Find(uint64_t id);

  struct Job {
    uint64_t connection;
    std::string frame;
    Clock::time_point queued;
  };

  Loop* loop_;
  const std::string program_;
  const std::string module_;
  const int size_;
  const Clock::duration request_deadline_;
  const Clock::duration queue_timeout_;
  Metrics* metrics_;
  Deliver deliver_;
  std::string read_buffer_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;  // ready, free workers; the last freed at the back
  std::deque<Job> queue_;    // requests waiting for a worker, oldest first
  std::vector<std::pair<uint64_t, Reply>> pending_;  // answers not yet delivered
  bool delivering_ = false;
  std::vector<std::string> operators_;
  unsigned generation_ = 0;
  uint64_t next_id_ = 1;
  Clock::time_point next_spawn_{};
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_POOL_H_
