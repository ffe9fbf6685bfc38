/*
 * Runs a set of worker processes and passes each request frame to one of them over a socket pair.
 * Submit gives a frame to an idle worker or queues it; OnEvent writes and reads the sockets, and a
 * finished worker takes the next queued job. Tick applies the deadlines, collects ended processes
 * and starts or retires workers, so it has to be called regularly. Answers are first gathered in
 * pending_ and handed out by DeliverPending at the end of a call, when the slots are consistent
 * again. There is no locking: all calls belong on one thread.
 */
#include "host/serve/Pool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "host/serve/Frame.h"

extern char** environ;

namespace shift::serve {
namespace {

// The largest answer frame a worker may send: its response document is
// bounded by the module's own limits well below this.
constexpr size_t kMaxReplyFrame = size_t{1} << 30;
// A buffer grown past this for one large answer is given back afterwards.
constexpr size_t kKeptBuffer = size_t{1} << 20;
constexpr size_t kReadChunk = 64u << 10;

}  // namespace

// One worker process and its socket. slots_ owns it, while idle_ holds plain pointers, so a slot
// has to leave idle_ before it is destroyed. Epoll events carry the id instead of a pointer, so a
// late event for a removed slot finds nothing.
struct Pool::Slot {
  uint64_t id = 0;
  pid_t pid = -1;
  int fd = -1;
  unsigned generation = 0;
  bool ready = false;
  bool busy = false;    // holds a request
  bool retire = false;  // replaced: ends once it is free
  bool broken = false;  // its socket failed, it timed out or never became ready
  bool exited = false;
  // Set as soon as waitpid has returned the pid, before exited, so that a Break in between sends
  // no signal to it.
  bool reaped = false;
  Clock::time_point started;
  // The request it holds (one at a time).
  struct Held {
    uint64_t connection = 0;
    bool orphan = false;  // its connection has gone: the answer is dropped
  };
  std::optional<Held> held;
  Clock::time_point sent;  // when the request it holds was sent
  std::string out;  // frame bytes not yet written
  size_t out_begin = 0;
  std::string in;  // bytes read and not yet taken as frames
};

// Starts no worker; that happens in Tick. The loop and the metrics are borrowed and have to
// outlive the pool.
Pool::Pool(Loop* loop, std::string program, std::string module, int size, Clock::duration request_deadline,
           Clock::duration queue_timeout, Metrics* metrics, Deliver deliver)
    : loop_(loop),
      program_(std::move(program)),
      module_(std::move(module)),
      size_(size),
      request_deadline_(request_deadline),
      queue_timeout_(queue_timeout),
      metrics_(metrics),
      deliver_(std::move(deliver)),
      read_buffer_(kReadChunk, '\0') {}

// Closes the sockets but neither waits for the processes nor kills them; Stop does that
// beforehand.
Pool::~Pool() {
  for (auto& slot : slots_)
    if (slot->fd >= 0) close(slot->fd);
}

bool Pool::Active(const Slot& slot) { return !slot.retire && !slot.broken && !slot.exited; }

bool Pool::Usable(const Slot& slot) const {
  return Active(slot) && slot.ready && !slot.held && slot.fd >= 0;
}

int Pool::ReadyCount() const {
  int n = 0;
  for (const auto& slot : slots_)
    if (Active(*slot) && slot->ready) ++n;
  return n;
}

int Pool::FreeCount() const {
  int n = 0;
  for (const Slot* slot : idle_)
    if (Usable(*slot)) ++n;
  return n;
}

std::vector<pid_t> Pool::ReadyPids() const {
  std::vector<pid_t> pids;
  for (const auto& slot : slots_)
    if (Active(*slot) && slot->ready) pids.push_back(slot->pid);
  return pids;
}

// A request whose client has gone does not count, so a drain need not wait for an answer that
// nobody will get.
bool Pool::Quiet() const {
  if (!queue_.empty()) return false;
  for (const auto& slot : slots_)
    if (slot->held && !slot->held->orphan) return false;
  return true;
}

Pool::Slot* Pool::Find(uint64_t id) {
  for (auto& slot : slots_)
    if (slot->id == id) return slot.get();
  return nullptr;
}

void Pool::Submit(uint64_t connection, std::string frame) {
  while (!idle_.empty()) {
    Slot* slot = idle_.back();
    idle_.pop_back();
    if (!Usable(*slot)) continue;
    Send(slot, connection, std::move(frame));
    // Send can fail at once and leave a 502 in pending_; without this call it would wait there for
    // the next event or tick.
    DeliverPending();
    return;
  }
  queue_.push_back({connection, std::move(frame), Clock::now()});
}

void Pool::Cancel(uint64_t connection) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (it->connection == connection) {
      queue_.erase(it);
      return;
    }
  // A frame already sent cannot be recalled. The worker stays busy until it answers or is broken,
  // and only the answer is dropped.
  for (auto& slot : slots_)
    if (slot->held && slot->held->connection == connection) slot->held->orphan = true;
}

void Pool::Send(Slot* slot, uint64_t connection, std::string frame) {

  slot->sent = Clock::now();
  slot->out = std::move(frame);
  slot->out_begin = 0;
  slot->held = Slot::Held{connection, false};
  slot->busy = true;
  Flush(slot);
}

// Writes as much as the socket takes. The registration is edge-triggered, so the loop has to go on
// until EAGAIN; stopping earlier would leave no edge to resume on.
void Pool::Flush(Slot* slot) {
  while (slot->fd >= 0 && slot->out_begin < slot->out.size()) {
    ssize_t n = send(slot->fd, slot->out.data() + slot->out_begin, slot->out.size() - slot->out_begin, MSG_NOSIGNAL);
    if (n > 0) {
      slot->out_begin += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // EPOLLOUT resumes
    Break(slot, 502, "the worker serving the request ended before it answered");
    return;
  }
  if (slot->out_begin >= slot->out.size()) {
    if (slot->out.capacity() > kKeptBuffer) std::string().swap(slot->out);
    slot->out.clear();
    slot->out_begin = 0;
  }
}

void Pool::OnEvent(uint64_t id, uint32_t events) {
  Slot* slot = Find(id);
  if (slot == nullptr || slot->fd < 0) return;
  if (events & EPOLLOUT) Flush(slot);
  if (slot->fd >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
    Read(slot, (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0);
  DeliverPending();
}

// Reads what the socket holds, then takes the complete frames from it; a partial frame stays in
// slot->in for the next event. The end of the stream is acted on last, so an answer that arrived
// together with it is still delivered.
void Pool::Read(Slot* slot, bool to_the_end) {
  bool ended = false;
  for (;;) {
    // Into a buffer of the pool first: the slot's keeps only what came.
    ssize_t n = read(slot->fd, read_buffer_.data(), read_buffer_.size());
    if (n > 0) slot->in.append(read_buffer_.data(), static_cast<size_t>(n));
    // A short read took all there was (later bytes raise a new edge).
    if (n > 0 && static_cast<size_t>(n) < read_buffer_.size() && !to_the_end) break;
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  size_t begin = 0;
  std::vector<std::string_view> fields;
  for (;;) {
    size_t used = 0;
    bool bad = false;
    if (!TakeFrame(std::string_view(slot->in).substr(begin), kMaxReplyFrame, &used, &fields, &bad)) {
      if (bad) {
        Break(slot, 502, "the worker serving the request sent a malformed answer");
        return;
      }
      break;
    }
    begin += used;
    OnFrame(slot, fields);
    // OnFrame can close the slot's socket, even through the next job it sends; what is left in the
    // buffer is then of no use.
    if (slot->fd < 0) return;
  }
  slot->in.erase(0, begin);
  if (slot->in.empty() && slot->in.capacity() > kKeptBuffer) std::string().swap(slot->in);
  if (ended) {
    if (!slot->ready) fprintf(stderr, "gateway serve: worker %d failed: it ended while loading the module\n", slot->pid);
    Break(slot, 502, "the worker serving the request ended before it answered");
  }
}

void Pool::OnFrame(Slot* slot, const std::vector<std::string_view>& fields) {
  if (!slot->ready) {
    if (fields.size() == 2 && fields[0] == "ready") {
      slot->ready = true;
      // The first ready worker fills the list and later ones leave it as it is. Empty lines
      // between names are skipped.
      if (operators_.empty()) {
        std::string_view names = fields[1];
        while (!names.empty()) {
          size_t end = names.find('\n');
          if (end > 0) operators_.emplace_back(names.substr(0, end));
          if (end == std::string_view::npos) break;
          names.remove_prefix(end + 1);
        }
      }
      Freed(slot);
    } else {
      std::string reason = fields.size() == 2 ? std::string(fields[1]) : "it sent no ready frame";
      fprintf(stderr, "gateway serve: worker %d failed: %s\n", static_cast<int>(slot->pid), reason.c_str());
      // Holds off the next start for a second; a module that reports a failed load would otherwise
      // be retried on every tick.
      next_spawn_ = Clock::now() + std::chrono::seconds(1);
      Break(slot, 502, reason);
    }
    return;
  }
  if (!slot->held || fields.size() != 5 || fields[0] != "done") {
    Break(slot, 502, "the worker serving the request sent a malformed answer");
    return;
  }
  Reply reply;
  reply.http_status = std::atoi(std::string(fields[1]).c_str());
  reply.status.assign(fields[2]);
  reply.body.assign(fields[3]);
  reply.company.assign(fields[4]);
  // Copied and cleared before Freed, which may send the next job and fill held again.
  const Slot::Held done = *slot->held;
  slot->held.reset();
  if (!done.orphan) Answer(done.connection, std::move(reply));
  slot->busy = false;
  Freed(slot);
}

// The worker is of no more use: its request (if any) is answered
// `http_status`, its socket closed (a worker ends when its socket closes),
// and it is killed when it has not ended.
void Pool::Break(Slot* slot, int http_status, const std::string& reason) {
  if (slot->held && !slot->held->orphan) Answer(slot->held->connection, {http_status, "", reason, "", false});
  slot->held.reset();
  if (slot->ready && !slot->retire && !slot->exited) metrics_->restarts++;
  slot->busy = false;
  slot->broken = true;
  if (slot->fd >= 0) {
    close(slot->fd);
    slot->fd = -1;
  }
  if (!slot->exited && !slot->reaped) kill(slot->pid, SIGKILL);
  std::erase(idle_, slot);
}

// A worker is free: it takes the oldest waiting request, or goes idle.
void Pool::Freed(Slot* slot) {
  // A retired worker that has just answered ends up here: closing its socket tells it to end.
  if (!Usable(*slot)) {
    if (slot->retire && slot->fd >= 0 && !slot->busy) {
      close(slot->fd);
      slot->fd = -1;
    }
    return;
  }
  if (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    Send(slot, job.connection, std::move(job.frame));
    return;
  }
  idle_.push_back(slot);
}

void Pool::Answer(uint64_t connection, Reply reply) { pending_.emplace_back(connection, std::move(reply)); }

// The callback may call Submit, which leads back here. The guard turns that inner call into a
// no-op, and the outer loop picks up whatever it added. Swapping the list out first keeps the
// iteration valid while pending_ grows.
void Pool::DeliverPending() {
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty()) {
    std::vector<std::pair<uint64_t, Reply>> answers;
    answers.swap(pending_);
    for (auto& [connection, reply] : answers) deliver_(connection, std::move(reply));
  }
  delivering_ = false;
}

void Pool::Tick(bool stopping) {
  const auto now = Clock::now();
  while (!queue_.empty() && now - queue_.front().queued >= queue_timeout_) {
    metrics_->queue_timeouts++;
    Answer(queue_.front().connection, {503, "", "no worker was free within the queue timeout", "", true});
    queue_.pop_front();
  }
  for (auto& slot : slots_) {
    // Time counts from the sending, not from the queueing. A worker whose client has gone is held
    // to the same limit, since it would otherwise block its place in the pool.
    if (slot->busy && slot->fd >= 0 && now - slot->sent >= request_deadline_) {
      fprintf(stderr, "gateway serve: worker %d did not answer within the request deadline; replacing it\n",
              static_cast<int>(slot->pid));
      metrics_->worker_timeouts++;
      Break(slot.get(), 504, "the worker did not answer within the request deadline");
    }
    if (!slot->ready && !slot->broken && !slot->exited && now - slot->started > std::chrono::seconds(60)) {
      fprintf(stderr, "gateway serve: worker %d did not load the module within 60 s\n", static_cast<int>(slot->pid));
      next_spawn_ = now + std::chrono::seconds(1);
      Break(slot.get(), 502, "the worker did not start");
    }
  }
  int status = 0;
  pid_t pid;
  // Several exits can stand behind one SIGCHLD, so this goes on until no ended child is left.
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (auto& slot : slots_) {
      if (slot->pid != pid) continue;
      slot->reaped = true;  // never signalled again: the pid may be reused
      const bool expected = slot->retire || slot->broken || stopping;
      if (expected) {
        slot->exited = true;
        continue;
      }
      if (WIFSIGNALED(status))
        fprintf(stderr, "gateway serve: worker %d ended by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
      else
        fprintf(stderr, "gateway serve: worker %d exited with status %d\n", static_cast<int>(pid), WEXITSTATUS(status));
      if (!slot->ready) next_spawn_ = now + std::chrono::seconds(1);
      // Its socket's end is read as well, but the exit may be seen first.
      if (slot->fd >= 0) Break(slot.get(), 502, "the worker serving the request ended before it answered");
      // Set after Break, which counts a restart only while exited is false.
      slot->exited = true;
    }
  }
  Maintain(stopping);
  DeliverPending();
}

void Pool::Maintain(bool stopping) {
  const auto now = Clock::now();
  std::erase_if(slots_, [this](const std::unique_ptr<Slot>& slot) {
    // An exited worker that still holds a request is kept: its last answer may be unread in the
    // socket, and OnEvent settles it.
    if (!slot->exited || slot->busy) return false;
    if (slot->fd >= 0) close(slot->fd);
    std::erase(idle_, slot.get());
    return true;
  });
  if (stopping) return;
  // A replaced worker retires once a worker of the current program is
  // ready in its place, so that the pool never has fewer ready workers.
  while (ReadyCount() > size_) {
    Slot* stale = nullptr;
    // Prefers an older worker without a request; a busy one is chosen only when all older ones are
    // busy, and then keeps its socket until it has answered.
    for (auto& slot : slots_)
      if (Active(*slot) && slot->ready && slot->generation != generation_ && (stale == nullptr || !slot->busy))
        stale = slot.get();
    if (stale == nullptr) break;
    stale->retire = true;
    std::erase(idle_, stale);
    if (!stale->busy && stale->fd >= 0) {
      close(stale->fd);
      stale->fd = -1;
    }
  }
  int active = 0;
  int stale = 0;
  int fresh_starting = 0;
  for (const auto& slot : slots_) {
    if (!Active(*slot)) continue;
    ++active;
    if (slot->generation != generation_)
      ++stale;
    else if (!slot->ready)
      ++fresh_starting;
  }
  if (now < next_spawn_) return;
  // Fills the pool up to size_, and replaces older workers one at a time. With a size of 4 and 4
  // older workers, one new worker starts (active 5, fresh_starting 1) and the loop ends; when it
  // is ready, one older worker retires and the next start follows.
  while (active < size_ || (stale > 0 && fresh_starting == 0)) {
    if (!Spawn()) {
      next_spawn_ = now + std::chrono::seconds(1);
      return;
    }
    ++active;
    ++fresh_starting;
  }
}

bool Pool::Spawn() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    fprintf(stderr, "gateway serve: cannot make a socket pair: %s\n", strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Has to come before the closing of everything from 4 up, which would otherwise take sv[1] with
  // it. The copy on 3 also lacks the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  // The worker inherits nothing else: no client connection, no listening
  // socket, no other worker's socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals are inherited by a new process, so the worker is given an empty
  // mask and default actions.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {program_, "serve", "--worker", module_};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The environment passes as it stands, including the SHIFT_KEEP_TRACE=1 that LoadModule sets.
  int rc = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With a copy of the worker's end still open here, the worker's exit would not show as the end
  // of the stream.
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    fprintf(stderr, "gateway serve: cannot start a worker: %s\n", strerror(rc));
    return false;
  }
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  auto slot = std::make_unique<Slot>();
  slot->id = next_id_++;
  slot->pid = pid;
  slot->fd = sv[0];
  slot->generation = generation_;
  slot->started = Clock::now();
  if (!loop_->Add(slot->fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, Tag(Source::kWorker, slot->id))) {
    fprintf(stderr, "gateway serve: cannot watch a worker's socket: %s\n", strerror(errno));
    close(sv[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  slots_.push_back(std::move(slot));
  return true;
}

// Blocks the caller for up to about grace. Closing the sockets asks the workers to end; those
// still running at the deadline are killed. Requests still held get no answer from here.
void Pool::Stop(std::chrono::milliseconds grace) {
  std::vector<pid_t> pids;
  for (auto& slot : slots_) {
    if (slot->fd >= 0) close(slot->fd);
    slot->fd = -1;
    if (!slot->exited) pids.push_back(slot->pid);
  }
  const auto deadline = Clock::now() + grace;
  while (!pids.empty()) {
    // A result of -1 counts as gone too, since there is then no such child to wait for.
    std::erase_if(pids, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
    if (pids.empty()) break;
    if (Clock::now() > deadline) {
      for (pid_t pid : pids) kill(pid, SIGKILL);
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace shift::serve
