// Test controls of the simulated server: authorisation deny rules, fault injection and the request
// log with per-verb/resource counters. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kl::kubesim {

// What a request addresses, as authorisation, faults and the log see it.
struct RequestAttributes {
  std::string user;
  std::vector<std::string> groups;
  std::string verb;  // get, list, watch, create, update, patch, delete, deletecollection; or the HTTP method
  std::string api_group;
  std::string api_version;
  std::string resource;
  std::string subresource;
  std::string ns;
  std::string name;
  bool resource_request = false;
  std::string path;
};

// Empty fields match anything.
struct DenyRule {
  std::string user;
  std::string verb;
  std::string group;
  std::string resource;
  std::string ns;
};

struct FaultRule {
  std::string user;   // empty = any identity
  std::string verb;
  std::string group;  // "*" or empty = any; use "core" for the core group
  std::string resource;
  std::string ns;
  std::string name;
  int count = 1;       // requests to affect; negative = unlimited
  int status = 0;      // 0 = no error (delay only)
  std::chrono::milliseconds delay{0};
  std::string message; // default: a generic message per status
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string verb;
  std::string group;
  std::string resource;
  std::string subresource;
  std::string ns;
  std::string name;
  std::string user;
  int code = 0;
  std::string accept;  // the Accept header as sent
  std::string content_type;  // the body's Content-Type as sent
};

class Controls {
 public:
  void AddDeny(DenyRule rule);
  void ClearDeny();
  [[nodiscard]] bool Denied(const RequestAttributes& a) const;

  void AddFault(FaultRule rule);
  void ClearFaults();
  // Consumes one use of the first matching rule.
  std::optional<FaultRule> TakeFault(const RequestAttributes& a);

  void Record(RequestRecord r);
  [[nodiscard]] std::vector<RequestRecord> Requests() const;
  // Requests with this verb (and resource, when given) recorded so far.
  [[nodiscard]] int Count(const std::string& verb, const std::string& resource = "") const;
  // Requests whose verb is create, update, patch, delete or deletecollection.
  [[nodiscard]] int Writes(const std::string& resource = "") const;
  void ClearLog();

 private:
  mutable std::mutex mu_;
  std::vector<DenyRule> deny_;
  std::vector<FaultRule> faults_;
  std::vector<RequestRecord> log_;
};

nlohmann::json ToJson(const RequestRecord& r);
FaultRule FaultFromJson(const nlohmann::json& j);
DenyRule DenyFromJson(const nlohmann::json& j);

}  // namespace kl::kubesim
