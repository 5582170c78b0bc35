// The operator's structured logger: one logfmt line per entry on a shared sink.
//   ts=2024-03-05T07:08:09Z level=info logger=setup caller=operator/manager.cc:42 msg="starting manager"
// Fields come in the order ts, level, logger, caller, msg, context pairs, call pairs, stacktrace.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kl::log {

// A source location captured at the call site (works with both g++ and clang).
struct SourceLoc {
  const char* file = "";
  int line = 0;
  static constexpr SourceLoc Current(const char* f = __builtin_FILE(), int l = __builtin_LINE()) {
    return {f, l};
  }
};

struct Seconds {
  double value;
};

class Value {
 public:
  using Storage =
      std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Seconds, std::vector<std::string>>;
  Value(std::string v) : v_(std::move(v)) {}              // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}            // NOLINT(google-explicit-constructor)
  Value(int v) : v_(std::int64_t{v}) {}                   // NOLINT(google-explicit-constructor)
  Value(long v) : v_(std::int64_t{v}) {}                  // NOLINT(google-explicit-constructor)
  Value(long long v) : v_(std::int64_t{v}) {}             // NOLINT(google-explicit-constructor)
  Value(unsigned v) : v_(std::uint64_t{v}) {}             // NOLINT(google-explicit-constructor)
  Value(unsigned long v) : v_(std::uint64_t{v}) {}        // NOLINT(google-explicit-constructor)
  Value(unsigned long long v) : v_(std::uint64_t{v}) {}   // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                              // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                                // NOLINT(google-explicit-constructor)
  Value(Seconds v) : v_(v) {}                             // NOLINT(google-explicit-constructor)
  Value(std::vector<std::string> v) : v_(std::move(v)) {} // NOLINT(google-explicit-constructor)
  [[nodiscard]] const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

enum class Level : std::int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// Where lines go. Thread-safe: every line is written whole with one call of the writer. Calls of a
// writer of the caller's never overlap; standard error takes lines of up to PIPE_BUF bytes from
// several threads at once, since the kernel writes each of those whole.
class Sink {
 public:
  struct Options {
    // Entries of verbosity up to this level are written; development mode writes V(1) as debug.
    int max_verbosity = 1;
    // Warnings and errors carry a stack trace.
    bool stacktraces = true;
    std::function<void(std::string_view)> write;  // default: standard error
    std::function<std::time_t()> now;             // default: the system clock
  };
  explicit Sink(Options options);
  void Emit(std::string_view line) const;
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  Options options_;
  bool kernel_writes_short_lines_whole_ = false;  // the writer is standard error's
  std::shared_ptr<void> mutex_;                  // a std::shared_mutex
};

class Logger {
 public:
  Logger();  // writes nothing
  explicit Logger(std::shared_ptr<const Sink> sink);

  [[nodiscard]] Logger WithName(std::string_view name) const;
  [[nodiscard]] Logger WithValues(Fields fields) const;
  [[nodiscard]] Logger V(int level) const;
  [[nodiscard]] bool Enabled() const;

  void Info(std::string_view msg, const Fields& kv = {}, SourceLoc loc = SourceLoc::Current()) const;
  void Warn(std::string_view msg, const Fields& kv = {}, SourceLoc loc = SourceLoc::Current()) const;
  void Error(const kl::Error& err, std::string_view msg, const Fields& kv = {},
             SourceLoc loc = SourceLoc::Current()) const;
  // An error entry that carries no error value.
  void Error(std::string_view msg, const Fields& kv = {}, SourceLoc loc = SourceLoc::Current()) const;

 private:
  void Write(Level level, std::string_view msg, const Fields& kv, const kl::Error* err, SourceLoc loc) const;

  std::shared_ptr<const Sink> sink_;
  std::string name_;
  Fields context_;
  int verbosity_ = 0;
};

// The development-mode sink on standard error that the operator installs.
std::shared_ptr<const Sink> DevelopmentSink();

// The process-wide logger; set once at start (by the manager command), a no-op logger before.
void SetProcessLogger(Logger logger);
const Logger& ProcessLogger();

// Encoding helpers, exposed for tests.
std::string EncodeValue(const Value& v);
std::string ShortCaller(std::string_view file, int line);

}  // namespace kl::log
