/*
 * Turns each log call into one line of key=value pairs and hands it to a sink. Info, Warn and both
 * forms of Error end in Logger::Write, which filters the call, builds the whole line in memory and
 * passes it to Sink::Emit, where locking and output happen. WithName, WithValues and V return
 * altered copies and leave the logger they are called on unchanged. A logger without a sink writes
 * nothing. One process-wide logger sits in a static slot that SetProcessLogger replaces.
 */
#include "base/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "base/gofmt.h"

namespace kl::log {

namespace {

// write(2) may take only part of the line, so the loop goes on from where it stopped. An error or
// a zero return drops the rest, and the caller is not told.
void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Printable ASCII other than '=', '"' and '\\' stands for itself, quoted or not: the common case,
// taken without decoding runes.
bool Plain(char c) { return c > 0x20 && c < 0x7F && c != '=' && c != '"' && c != '\\'; }

// U+FFFD forces quotes whether it was in the text or stands for a bad byte. Other runes beyond
// ASCII do not, nor does a backslash, which AppendEscaped doubles anyway. Empty text stays
// unquoted.
bool NeedsQuotes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (Plain(s[i])) {
      ++i;
      continue;
    }
    auto r = gofmt::DecodeRune(s, i);
    if (r.value <= 0x20 || r.value == '=' || r.value == '"' || r.value == 0xFFFD || r.value == 0x7F) return true;
    i += static_cast<size_t>(r.width);
  }
  return false;
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // '=' joins the run here because it calls for quotes but no escape. A space ends the run and
    // is copied by the last branch below.
    size_t run = i;
    while (run < s.size() && (Plain(s[run]) || s[run] == '=')) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    i = run;
    auto r = gofmt::DecodeRune(s, i);
    // Width 1 means a bad byte; a real U+FFFD has width 3 and is copied unchanged.
    if (r.value == 0xFFFD && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == '\\' || r.value == '"') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (r.value == '\n') {
      out += "\\n";
    } else if (r.value == '\r') {
      out += "\\r";
    } else if (r.value == '\t') {
      out += "\\t";
    } else if (r.value < 0x20) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(r.value));
      out += buf.data();
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
}

// Quoting is decided on the raw text, before escapes are added: a line break yields "\n" within
// quotes.
void AppendText(std::string& out, std::string_view s) {
  bool quoted = NeedsQuotes(s);
  if (quoted) out += '"';
  AppendEscaped(out, s);
  if (quoted) out += '"';
}

// NaN is the one value unequal to itself, and the two bounds are the largest finite doubles. Fixed
// notation avoids exponents, so 1e21 is written with 22 digits; the buffer has room for the 309
// digits of the largest double.
std::string Number(double v) {
  if (v != v) return "NaN";
  if (v > 1.7976931348623157e308) return "+Inf";
  if (v < -1.7976931348623157e308) return "-Inf";
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return {buf.data(), res.ptr};
}

// Must be called straight from Write: the three frames left out are meant to be this function,
// Write and the public method. At most 32 frames are captured. backtrace_symbols returns a single
// block, so one free releases the strings too, after they are copied.
std::string CallerStack() {
  std::array<void*, 32> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = ::backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 3; i < n; ++i) {  // skip the logger's own frames
    if (!out.empty()) out += '\n';
    out += symbols[i];
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

// A field's value as it goes into the line, appended in place.
void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += Number(x);
        } else if constexpr (std::is_same_v<T, Seconds>) {
          out += Number(x.value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // Joined first and quoted as a whole: {"a", "b c"} becomes "[a,b c]" in quotes, with no
          // quotes around single items.
          std::string joined = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) joined += ',';
            joined += x[i];
          }
          joined += ']';
          AppendText(out, joined);
        } else {
          // Takes the remaining alternatives of Value; a new one must suit std::to_string or get
          // its own branch above.
          out += std::to_string(x);
        }
      },
      v.storage());
}

}  // namespace

std::string EncodeValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

namespace {

// The last directory and the file: "base/logger.cc".
std::string_view ShortFile(std::string_view file) {
  // In "src/base/logger.cc" last is 8 and prev is 3, which leaves "base/logger.cc". The test last
  // > 0 keeps last - 1 from wrapping round. The result views the caller's text.
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  return file;
}

}  // namespace

std::string ShortCaller(std::string_view file, int line) {
  return std::string(ShortFile(file)) + ":" + std::to_string(line);
}

// Emit casts mutex_ back to std::shared_mutex, so the type made here and the type named there must
// agree. The flag is set only for the built-in writer, as nothing is known of how a supplied one
// writes.
Sink::Sink(Options options) : options_(std::move(options)), mutex_(std::make_shared<std::shared_mutex>()) {
  if (!options_.write) {
    options_.write = WriteStderr;
    kernel_writes_short_lines_whole_ = true;
  }
  if (!options_.now) options_.now = [] { return std::time(nullptr); };
}

void Sink::Emit(std::string_view line) const {
  auto& mu = *static_cast<std::shared_mutex*>(mutex_.get());
  // One write(2) of up to PIPE_BUF bytes reaches a pipe whole, and a regular file or a terminal takes
  // every write whole, so short lines need not wait for each other: on a busy webhook, two threads
  // taking turns at a lock for every line cost more than the writes. A longer line may reach a pipe in
  // pieces, so it waits until no other line is being written, and holds off the rest until it is.
  if (kernel_writes_short_lines_whole_ && line.size() <= PIPE_BUF) {
    std::shared_lock lock(mu);
    options_.write(line);
    return;
  }
  // The mutex is held during the write and is not recursive, so a write function must not log
  // through the same sink.
  std::lock_guard lock(mu);
  options_.write(line);
}

Logger::Logger() = default;
Logger::Logger(std::shared_ptr<const Sink> sink) : sink_(std::move(sink)) {}

// Names nest with dots: "a" and then "b" gives "a.b".
Logger Logger::WithName(std::string_view name) const {
  Logger child = *this;
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

// New fields follow the inherited ones. Duplicate keys are not merged, so both are written.
Logger Logger::WithValues(Fields fields) const {
  Logger child = *this;
  for (auto& f : fields) child.context_.push_back(std::move(f));
  return child;
}

// Levels add up: V(1).V(2) has verbosity 3 when the start is 0.
Logger Logger::V(int level) const {
  Logger child = *this;
  child.verbosity_ += level;
  return child;
}

bool Logger::Enabled() const { return sink_ && verbosity_ <= sink_->options().max_verbosity; }

void Logger::Info(std::string_view msg, const Fields& kv, SourceLoc loc) const {
  Write(verbosity_ > 0 ? Level::kDebug : Level::kInfo, msg, kv, nullptr, loc);
}

void Logger::Warn(std::string_view msg, const Fields& kv, SourceLoc loc) const {
  Write(Level::kWarn, msg, kv, nullptr, loc);
}

void Logger::Error(const kl::Error& err, std::string_view msg, const Fields& kv, SourceLoc loc) const {
  Write(Level::kError, msg, kv, &err, loc);
}

void Logger::Error(std::string_view msg, const Fields& kv, SourceLoc loc) const {
  Write(Level::kError, msg, kv, nullptr, loc);
}

void Logger::Write(Level level, std::string_view msg, const Fields& kv, const kl::Error* err,
                   SourceLoc loc) const {
  if (!sink_) return;
  // Relies on Level being ordered from debug to error. Warnings and errors skip the verbosity
  // test, so V does not silence them.
  if (level < Level::kWarn && !Enabled()) return;
  const auto& opts = sink_->options();
  std::string line;
  line.reserve(256);
  line += "ts=";
  gofmt::AppendRfc3339(line, opts.now());
  line += " level=";
  line += LevelName(level);
  if (!name_.empty()) {
    line += " logger=";
    AppendText(line, name_);
  }
  line += " caller=";
  // Built on the stack: a caller is written on every line.
  std::array<char, 160> caller{};
  std::string_view file = ShortFile(loc.file);
  // Twelve bytes hold the colon and eleven characters of line number, the length of -2147483648,
  // so to_chars has room. Longer names take the heap path below, with the same text.
  if (file.size() + 12 <= caller.size()) {
    std::memcpy(caller.data(), file.data(), file.size());
    char* end = caller.data() + file.size();
    *end++ = ':';
    end = std::to_chars(end, caller.data() + caller.size(), loc.line).ptr;
    AppendText(line, std::string_view(caller.data(), static_cast<std::size_t>(end - caller.data())));
  } else {
    AppendText(line, ShortCaller(loc.file, loc.line));
  }
  line += " msg=";
  AppendText(line, msg);
  auto append = [&line](const Field& f) {
    line += ' ';
    AppendEscaped(line, f.key);
    line += '=';
    AppendValue(line, f.value);
  };
  for (const auto& f : context_) append(f);
  for (const auto& f : kv) append(f);
  if (err != nullptr) append(Field{"error", err->Message()});
  if (level >= Level::kWarn && opts.stacktraces) append(Field{"stacktrace", CallerStack()});
  // Added before Emit so that the line and its end go out in one call.
  line += '\n';
  sink_->Emit(line);
}

// Each call makes a sink with its own mutex, so lines sent through two of them do not wait for
// each other.
std::shared_ptr<const Sink> DevelopmentSink() { return std::make_shared<const Sink>(Sink::Options{}); }

namespace {
// Built on first use, so it can be reached from other static initialisers.
Logger& ProcessLoggerSlot() {
  static Logger logger;
  return logger;
}
}  // namespace

// Set it before other threads log: the slot is assigned without a lock, and references from
// ProcessLogger see the new logger.
void SetProcessLogger(Logger logger) { ProcessLoggerSlot() = std::move(logger); }
const Logger& ProcessLogger() { return ProcessLoggerSlot(); }

}  // namespace kl::log
