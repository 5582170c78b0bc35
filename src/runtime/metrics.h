// Metrics in the Prometheus text exposition format (version 0.0.4): counters, gauges and
// histograms in labelled families, kept in a Registry that renders every family sorted by name.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kl::runtime::metrics {

class Counter {
 public:
  void Inc(double v = 1);
  // For counters collected from elsewhere (CPU time read from /proc).
  void Set(double v);
  [[nodiscard]] double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v); }
  void Add(double v);
  [[nodiscard]] double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  [[nodiscard]] Snapshot Take() const;

 private:
  const std::vector<double>* bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its label names; children are created on first use of a label set.
template <class M>
class Family;

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Type type)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), type_(type) {}
  virtual ~FamilyBase() = default;
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] Type type() const { return type_; }
  virtual void Render(std::string& out) const = 0;

 protected:
  std::string LabelText(const std::vector<std::string>& values, std::string_view extra_key = {},
                        std::string_view extra_value = {}) const;
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  Type type_;
  mutable std::mutex mu_;
};

template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels, Type type,
         std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), std::move(labels), type), bounds_(std::move(bounds)) {}
  // The child for these label values (in the order of the label names); stable for the family's life.
  M& With(const std::vector<std::string>& values);
  void Render(std::string& out) const override;
  [[nodiscard]] const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

class Registry {
 public:
  // Returns the family of that name, creating it on first call (later calls ignore help and labels).
  CounterFamily& Counters(const std::string& name, const std::string& help, std::vector<std::string> labels);
  GaugeFamily& Gauges(const std::string& name, const std::string& help, std::vector<std::string> labels);
  HistogramFamily& Histograms(const std::string& name, const std::string& help, std::vector<std::string> labels,
                              std::vector<double> bounds);
  // Runs before every Render (e.g. to refresh process figures).
  void AddCollectHook(std::function<void()> hook);
  [[nodiscard]] std::string Render() const;

 private:
  template <class M>
  Family<M>& Get(const std::string& name, const std::string& help, std::vector<std::string> labels, Type type,
                 std::vector<double> bounds);
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FamilyBase>> families_;
  std::vector<std::function<void()>> hooks_;
};

// Shortest round-trip form as Go's strconv.FormatFloat(v, 'g', -1, 64) prints it ("1e-08", "0.005",
// "1", "+Inf").
std::string FormatValue(double v);
std::string EscapeLabelValue(std::string_view v);

// 1e-08 ... 1000, ten times apart (the queue and webhook latency buckets).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// The content type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Reads resident memory and CPU time of this process from /proc/self.
struct ProcessStats {
  double resident_memory_bytes = 0;
  double cpu_seconds = 0;
  double virtual_memory_bytes = 0;
  double open_fds = 0;
  double start_time_seconds = 0;
};
ProcessStats ReadProcessStats();
// Adds process_resident_memory_bytes, process_cpu_seconds_total and friends to a registry.
void RegisterProcessMetrics(Registry& registry);

}  // namespace kl::runtime::metrics
