// API errors as the simulated server reports them, and their Status bodies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kl::kubesim {

using json = nlohmann::json;

struct ApiError {
  int code = 500;
  std::string reason;  // empty for a reason-less Status
  std::string message;
  json details;        // null when absent
  std::string list_continue;  // metadata.continue of the Status (an expired list's way on); empty: none
};

template <class T = json>
using Outcome = tl::expected<T, ApiError>;

inline tl::unexpected<ApiError> Err(ApiError e) { return tl::unexpected<ApiError>(std::move(e)); }

json StatusBody(const ApiError& e);
json SuccessStatus(const json& details);

// `<resource>[.<group>]` as it appears in messages.
std::string QualifiedResource(const std::string& resource, const std::string& group);

ApiError NotFound(const std::string& resource, const std::string& group, const std::string& name);
ApiError AlreadyExists(const std::string& resource, const std::string& group, const std::string& name);
ApiError Conflict(const std::string& resource, const std::string& group, const std::string& name,
                  const std::string& why = "the object has been modified; please apply your changes to the latest "
                                           "version and try again");
// 422 on `<Kind>[.<group>] "<name>" is invalid: <field>: <type>: <detail>`.
ApiError Invalid(const std::string& kind, const std::string& group, const std::string& name, const std::string& field,
                 const std::string& cause_reason, const std::string& cause_message);
// One field error of a 422: reason e.g. FieldValueInvalid, message e.g. `Invalid value: "x": …`.
struct FieldError {
  std::string field;
  std::string reason;
  std::string message;
};
// 422 listing several field errors (`… is invalid: [f1: m1, f2: m2]`).
ApiError Invalid(const std::string& kind, const std::string& group, const std::string& name,
                 const std::vector<FieldError>& errors);
ApiError BadRequest(const std::string& message);
ApiError Forbidden(const std::string& resource, const std::string& group, const std::string& name,
                   const std::string& why);
ApiError InternalError(const std::string& message);
ApiError MethodNotSupported(const std::string& verb, const std::string& resource, const std::string& group);
ApiError Expired(const std::string& message);
ApiError UnsupportedMediaType();
ApiError Unauthorized();
ApiError TooLarge(std::size_t limit);

}  // namespace kl::kubesim
