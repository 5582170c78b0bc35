/*
 * Builds the classified error for a request the API server refused. The body is parsed first: a
 * Kubernetes Status object that doesn't say "Success" supplies code, reason and message directly.
 * Otherwise the HTTP status selects a reason and message through a switch, part of the body is
 * quoted for some codes, and the request's verb, resource and name are appended. Both paths end in
 * Error::FromStatus, so callers can classify either kind in the same way.
 */
#include "kube/api_error.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_parse.h"
#include "kube/go_json.h"

namespace kl::kube {

Error ErrorFromResponse(long http_status, std::string_view body, const RequestInfo& info) {
  auto parsed = ParseJson(body);
  // Unparsable text becomes a JSON null, which fails the is_object test and so takes the HTTP
  // status path.
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  if (j.is_object() && StringOr(j, "kind") == "Status" && StringOr(j, "status") != "Success") {
    ApiStatus st;
    st.code = static_cast<int>(j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : 0);
    // A code that is absent, not an integer or zero gives way to the HTTP status, so the error
    // doesn't carry 0 while the transport knew better.
    if (st.code == 0) st.code = static_cast<int>(http_status);
    st.reason = StringOr(j, "reason");
    st.message = StringOr(j, "message");
    return Error::FromStatus(std::move(st));
  }

  std::string verb = info.verb;
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
  // At most 1024 bytes of the body reach a message; trailing line ends are stripped after the cut
  // so the text can be embedded in one line.
  std::string server_message(body.substr(0, 1024));
  while (!server_message.empty() && (server_message.back() == '\n' || server_message.back() == '\r')) {
    server_message.pop_back();
  }
  std::string reason = "Unknown";
  std::string message = "the server responded with the status code " + std::to_string(http_status) +
                        " but did not return more information";
  switch (http_status) {
    case 409:
      // Compares the verb as the caller gave it, not the lower-cased copy, so it must arrive as
      // upper-case "POST" for a 409 to mean AlreadyExists.
      reason = info.verb == "POST" ? "AlreadyExists" : "Conflict";
      message = "the server reported a conflict";
      break;
    case 404:
      reason = "NotFound";
      message = "the server could not find the requested resource";
      break;
    case 400:
      reason = "BadRequest";
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      reason = "Unauthorized";
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      reason = "Forbidden";
      message = server_message;
      break;
    case 405:
      reason = "MethodNotAllowed";
      message = "the server does not allow this method on the requested resource";
      break;
    case 406:
      reason = "NotAcceptable";
      message = server_message;
      break;
    case 415:
      reason = "UnsupportedMediaType";
      message = server_message;
      break;
    case 422:
      reason = "Invalid";
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      reason = "TooManyRequests";
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      reason = "ServiceUnavailable";
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      reason = "Timeout";
      message =
          "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    default:
      // Codes without a case of their own: 500 or 502 becomes InternalError with the body quoted,
      // while 418 keeps "Unknown" and the generic message set above.
      if (http_status >= 500) {
        reason = "InternalError";
        message =
            "an error on the server (" + gofmt::Quote(server_message) + ") has prevented the request from succeeding";
      }
  }
  // For GET, group "apps", resource "deployments" and name "web" this adds " (get deployments.apps
  // web)"; the core group has no suffix, and an empty resource adds nothing.
  if (!info.resource.empty()) {
    std::string res = info.group.empty() ? info.resource : info.resource + "." + info.group;
    message += " (" + verb + " " + res + (info.name.empty() ? "" : " " + info.name) + ")";
  }
  return Error::FromStatus({static_cast<int>(http_status), reason, message});
}

}  // namespace kl::kube
