// The service's counters, given in Prometheus' text format by /metrics.
// The event loop's thread alone touches them.
#ifndef SHIFT_HOST_SERVE_METRICS_H_
#define SHIFT_HOST_SERVE_METRICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace shift::serve {

class Metrics {
 public:
  static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  // One answered request: its operator ("-" when it named none that
  // exists), HTTP status and time from its first byte to its answer. The
  // histogram counts the requests that named an operator.
  void Record(const std::string& operater, int http_status, double seconds);

  std::string Text(int workers_ready) const;

  uint64_t restarts = 0;           // workers replaced after they ended or timed out
  uint64_t worker_timeouts = 0;    // requests answered 504
  uint64_t queue_timeouts = 0;     // requests answered 503 for want of a worker
  uint64_t connections_refused = 0;
  int64_t in_flight = 0;           // operator requests waiting for or at a worker
  int64_t connections = 0;         // open client connections

 private:
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::array<uint64_t, kBuckets.size()> buckets_{};
  uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_METRICS_H_
