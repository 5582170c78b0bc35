/*
 * Stores metric values and writes them out as Prometheus text. A registry finds or creates a
 * family by name, the family finds or creates a child by label values, and callers update that
 * child through the returned reference, with atomics for counters and gauges and a mutex for
 * histograms. Rendering runs the collect hooks first, then walks the families and their children
 * into one string. Locks are taken from registry to family to histogram, so code holding an inner
 * one must not call back outwards. Process figures from /proc enter through a hook.
 */
#include "runtime/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kl::runtime::metrics {

namespace {

void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load();
  // A failed exchange loads the current value into cur, so the next try adds v to the newest total
  // and no concurrent update is lost.
  while (!a.compare_exchange_weak(cur, cur + v)) {
  }
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Double quotes stay as they are, since help text is not quoted in the output; a raw newline would
// end the comment line early.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Counter::Inc(double v) { AtomicAdd(value_, v); }
void Counter::Set(double v) { value_.store(v); }
void Gauge::Add(double v) { AtomicAdd(value_, v); }

// The bounds are borrowed, not copied, so they must outlive the histogram. The extra slot counts
// values above the last bound.
Histogram::Histogram(const std::vector<double>* bounds) : bounds_(bounds), counts_(bounds->size() + 1, 0) {}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
  // bounds 1 and 5, the value 1 goes to slot 0, 3 to slot 1 and 9 to slot 2. This needs the bounds
  // in ascending order.
  auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);
  size_t idx = static_cast<size_t>(it - bounds_->begin());
  std::lock_guard<std::mutex> l(mu_);
  counts_[idx]++;
  sum_ += v;
  count_++;
}

Histogram::Snapshot Histogram::Take() const {
  std::lock_guard<std::mutex> l(mu_);
  Snapshot s;
  // Turns per-bucket counts into running totals: 2, 0, 1 becomes 2, 2, 3. The lock is held
  // throughout, so the totals agree with sum and count.
  std::uint64_t acc = 0;
  for (auto c : counts_) {
    acc += c;
    s.cumulative.push_back(acc);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits that read back as v, then Go's layout: exponent form when exp < -4 || exp >= 21.
  char buf[64];
  // Precision 16 means 17 significant digits, which is enough to read back any double, so the loop
  // leaves a usable text even without the break. For 0.1 it stops at once with "1e-01".
  for (int prec = 0; prec <= 16; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  // 0.005 arrives as digit "5" with exponent -3, so two zeros go after the point.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  auto int_len = static_cast<size_t>(exp + 1);
  // Digits shorter than the integer part are padded: 1000 is "1" with exponent 3 and gains three
  // zeros. Otherwise the point is inserted, so "25" with exponent 0 becomes "2.5".
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Unlike help text, label values stand between double quotes, so the quote is escaped too.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A start of 1, a factor of 10 and a count of 3 give 1, 10, 100. The start must be positive and
// the factor above 1 for the ascending order that Observe relies on; a count of zero or less gives
// an empty list.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i) {
    b.push_back(v);
    v *= factor;
  }
  return b;
}

// Pairs label names with values by position and puts the extra pair last, which is how histogram
// buckets get their "le". Without labels or an extra key there are no braces at all. The extra
// value is written unescaped, so pass only text that needs no escaping.
std::string FamilyBase::LabelText(const std::vector<std::string>& values, std::string_view extra_key,
                                  std::string_view extra_value) const {
  if (labels_.empty() && extra_key.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (size_t i = 0; i < labels_.size() && i < values.size(); ++i) {
    if (!first) out += ",";
    first = false;
    out += labels_[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extra_key.empty()) {
    if (!first) out += ",";
    out += std::string(extra_key) + "=\"" + std::string(extra_value) + "\"";
  }
  out += "}";
  return out;
}

template <class M>
M& Family<M>::With(const std::vector<std::string>& values) {
  std::vector<std::string> key = values;
  // Missing values become empty strings and surplus ones are dropped, so with two labels {"a"} and
  // {"a", ""} name the same child.
  key.resize(labels_.size());
  std::lock_guard<std::mutex> l(mu_);
  auto it = children_.find(key);
  if (it != children_.end()) return *it->second;
  std::unique_ptr<M> child;
  if constexpr (std::is_same_v<M, Histogram>) {
    // The child points at this family's own bounds_, which must therefore keep its address while
    // the child lives.
    child = std::make_unique<M>(&bounds_);
  } else {
    child = std::make_unique<M>();
  }
  return *children_.emplace(std::move(key), std::move(child)).first->second;
}

template <class M>
void Family<M>::Render(std::string& out) const {
  std::lock_guard<std::mutex> l(mu_);
  // A family without children prints nothing, not even its HELP and TYPE lines.
  if (children_.empty()) return;
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + TypeName(type_) + "\n";
  for (const auto& [values, child] : children_) {
    if constexpr (std::is_same_v<M, Histogram>) {
      // One snapshot feeds all the lines of this child, so buckets, sum and count agree even while
      // other threads observe values.
      auto snap = child->Take();
      for (size_t i = 0; i < bounds_.size(); ++i) {
        out += name_ + "_bucket" + LabelText(values, "le", FormatValue(bounds_[i])) + " " +
               std::to_string(snap.cumulative[i]) + "\n";
      }
      out += name_ + "_bucket" + LabelText(values, "le", "+Inf") + " " + std::to_string(snap.cumulative.back()) +
             "\n";
      out += name_ + "_sum" + LabelText(values) + " " + FormatValue(snap.sum) + "\n";
      out += name_ + "_count" + LabelText(values) + " " + std::to_string(snap.count) + "\n";
    } else {
      out += name_ + LabelText(values) + " " + FormatValue(child->Value()) + "\n";
    }
  }
}

// The member bodies are in this source file, so other sources link against these instantiations; a
// new metric class needs its own line here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class M>
Family<M>& Registry::Get(const std::string& name, const std::string& help, std::vector<std::string> labels,
                         Type type, std::vector<double> bounds) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) {
    // The cast succeeds only if the existing family holds the same metric class.
    auto* f = dynamic_cast<Family<M>*>(it->second.get());
    if (f != nullptr) return *f;
    // A name reused with another type: keep the first; hand out a detached family so callers still work.
  }
  auto fam = std::make_unique<Family<M>>(name, help, std::move(labels), type, std::move(bounds));
  auto* raw = fam.get();
  if (it == families_.end()) {
    families_.emplace(name, std::move(fam));
  } else {
    // The \x01 marks the key so that Render skips it. The map grows with each insertion and
    // nothing is removed, so its size makes the suffix unique.
    families_.emplace(name + "\x01" + std::to_string(families_.size()), std::move(fam));
  }
  return *raw;
}

CounterFamily& Registry::Counters(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels) {
  return Get<Counter>(name, help, std::move(labels), Type::kCounter, {});
}
GaugeFamily& Registry::Gauges(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Get<Gauge>(name, help, std::move(labels), Type::kGauge, {});
}
HistogramFamily& Registry::Histograms(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels, std::vector<double> bounds) {
  return Get<Histogram>(name, help, std::move(labels), Type::kHistogram, std::move(bounds));
}

void Registry::AddCollectHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hooks_.push_back(std::move(hook));
}

std::string Registry::Render() const {
  // Hooks run from a copy, without the lock, because a hook may look up a family, and that takes
  // the same non-recursive mutex.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(mu_);
    hooks = hooks_;
  }
  for (auto& h : hooks) h();
  std::string out;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [name, fam] : families_) {
    if (name.find('\x01') != std::string::npos) continue;
    fam->Render(out);
  }
  return out;
}

// Figures whose source cannot be opened stay at zero.
ProcessStats ReadProcessStats() {
  ProcessStats s;
  long page = sysconf(_SC_PAGESIZE);
  long ticks = sysconf(_SC_CLK_TCK);
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the parenthesised command name; utime is field 14, stime 15, starttime 22, vsize 23,
    // rss 24 (1-based, counting the pid as field 1).
    auto close = line.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first token is field 3 and utime,
      // field 14, is at index 11. The search runs from the right because a command name may itself
      // contain ')'.
      std::istringstream is(line.substr(close + 2));
      std::vector<std::string> f;
      std::string tok;
      while (is >> tok) f.push_back(tok);
      auto field = [&](int n) -> double {  // n is the 1-based field number
        size_t idx = static_cast<size_t>(n - 3);
        return idx < f.size() ? std::stod(f[idx]) : 0.0;
      };
      s.cpu_seconds = (field(14) + field(15)) / static_cast<double>(ticks);
      s.virtual_memory_bytes = field(23);
      s.resident_memory_bytes = field(24) * static_cast<double>(page);
      double boot = 0;
      std::ifstream st("/proc/stat");
      std::string key;
      while (st >> key) {
        if (key == "btime") {
          st >> boot;
          break;
        }
      }
      // starttime counts ticks since boot, while btime is the boot time in epoch seconds. At 100
      // ticks a second, 5000 ticks mean 50 seconds after boot.
      s.start_time_seconds = boot + field(22) / static_cast<double>(ticks);
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    s.open_fds = n - 1;  // the directory handle itself
  }
  return s;
}

void RegisterProcessMetrics(Registry& registry) {
  auto& rss = registry.Gauges("process_resident_memory_bytes", "Resident memory size in bytes.", {}).With({});
  auto& vms = registry.Gauges("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}).With({});
  auto& cpu =
      registry.Counters("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}).With({});
  auto& fds = registry.Gauges("process_open_fds", "Number of open file descriptors.", {}).With({});
  auto& start = registry
                    .Gauges("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", {})
                    .With({});
  // The references name children owned by the registry, which also stores this hook, so they stay
  // valid after this function returns.
  registry.AddCollectHook([&rss, &vms, &cpu, &fds, &start] {
    auto s = ReadProcessStats();
    rss.Set(s.resident_memory_bytes);
    vms.Set(s.virtual_memory_bytes);
    // The figure read is already a total; Inc would add the whole of it again at every render.
    cpu.Set(s.cpu_seconds);
    fds.Set(s.open_fds);
    start.Set(s.start_time_seconds);
  });
}

}  // namespace kl::runtime::metrics
