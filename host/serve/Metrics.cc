/*
 * Gathers counts per answered request and renders them as one text page. Record feeds the private
 * request table and histogram, while the public counters and gauges are changed directly by their
 * owners, such as the worker pool. Text only reads this state, so the values last as long as the
 * object and a scrape resets nothing.
 */
#include "host/serve/Metrics.h"

#include <cstdio>

namespace shift::serve {

void Metrics::Record(const std::string& operater, int http_status, double seconds) {
  // A pair seen for the first time starts at zero, so a series appears with its first request.
  ++requests_[{operater, http_status}];
  if (operater == "-") return;
  // Buckets are cumulative, as the format wants: 0.003 s raises the bucket for 0.005 and the ten
  // above it. A request over 10 s raises none and shows only in the count and the sum.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++buckets_[i];
  ++count_;
  sum_ += seconds;
}

std::string Metrics::Text(int workers_ready) const {
  std::string out;
  auto counter = [&](const char* name, const char* type, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
           "\n";
  };
  out += "# HELP shift_requests_total Requests answered, by operator and HTTP status.\n";
  out += "# TYPE shift_requests_total counter\n";
  for (const auto& [key, count] : requests_)
    out += "shift_requests_total{operator=\"" + key.first + "\",code=\"" + std::to_string(key.second) + "\"} " +
           std::to_string(count) + "\n";
  out += "# HELP shift_request_duration_seconds Time from a request's first byte to its answer, operator requests.\n";
  out += "# TYPE shift_request_duration_seconds histogram\n";
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    char le[32];
    snprintf(le, sizeof le, "%g", kBuckets[i]);
    out += "shift_request_duration_seconds_bucket{le=\"" + std::string(le) + "\"} " + std::to_string(buckets_[i]) +
           "\n";
  }
  // The unbounded bucket has to equal the count, so it is written from count_ and needs no array
  // slot.
  out += "shift_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
  char sum[64];
  snprintf(sum, sizeof sum, "%.6f", sum_);
  out += "shift_request_duration_seconds_sum " + std::string(sum) + "\n";
  out += "shift_request_duration_seconds_count " + std::to_string(count_) + "\n";
  counter("shift_worker_restarts_total", "counter", "Workers replaced after they ended unexpectedly or timed out.",
          std::to_string(restarts));
  counter("shift_worker_timeouts_total", "counter", "Requests answered 504: the worker did not answer in time.",
          std::to_string(worker_timeouts));
  counter("shift_queue_timeouts_total", "counter", "Requests answered 503: no worker was free in time.",
          std::to_string(queue_timeouts));
  counter("shift_connections_refused_total", "counter",
          "Connections refused over a connection limit or for want of descriptors.",
          std::to_string(connections_refused));
  counter("shift_connections_open", "gauge", "Client connections open.", std::to_string(connections));
  counter("shift_requests_in_flight", "gauge", "Operator requests waiting for or at a worker.",
          std::to_string(in_flight));
  counter("shift_workers_ready", "gauge", "Workers that have loaded the module and take requests.",
          std::to_string(workers_ready));
  return out;
}

}  // namespace shift::serve
