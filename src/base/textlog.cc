/*
 * Builds one key=value line per warning and hands it to an installed writer or, when none is set,
 * to standard error; one mutex guards both the write and a change of writer.
 */
#include "base/textlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/gofmt.h"

namespace kl::textlog {

namespace {

std::mutex& WriterMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Writer() {
  static std::function<void(std::string_view)> w;
  return w;
}

bool IsBare(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    // A colon is not in this set, so an RFC 3339 time such as 2024-05-01T10:00:00Z gets quoted,
    // while v1.16.0 stays bare.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string Value(std::string_view s) { return IsBare(s) ? std::string(s) : gofmt::Quote(s); }

}  // namespace

std::string FormatEntry(std::string_view time, std::string_view level, std::string_view msg) {
  return "time=" + Value(time) + " level=" + std::string(level) + " msg=" + Value(msg) + "\n";
}

void Warn(std::string_view msg) {
  std::string line = FormatEntry(gofmt::Rfc3339(std::time(nullptr)), "warning", msg);
  std::lock_guard lock(WriterMutex());
  if (Writer()) {
    // Called with the mutex held, and std::mutex is not recursive, so a writer must not call Warn
    // itself.
    Writer()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetWriterForTest(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(WriterMutex());
  Writer() = std::move(writer);
}

}  // namespace kl::textlog
