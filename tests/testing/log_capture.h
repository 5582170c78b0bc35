// A logger whose lines tests can read back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace kl::testing {

// Keeps log lines in memory for tests: the sink behind each logger appends to one vector, and the
// readers return copies of it. One mutex guards both sides, so reading while other threads log is
// fine.
class LogCapture {
 public:
  log::Logger Logger() {
    log::Sink::Options o;
    o.stacktraces = false;
    // The callback holds a plain this, so the capture must outlive its loggers.
    o.write = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    return log::Logger(std::make_shared<const log::Sink>(o));
  }
  // Lines containing `part`.
  std::vector<std::string> With(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kl::testing
