// Errors are values. An Error is an immutable chain of nodes: the innermost node is the cause
// (a plain error with its call stack, an API status, or a kind-tagged error), and each Wrap adds a
// context prefix. Classification looks through every prefix to the innermost node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

enum class ErrorKind : std::uint8_t {
  kUnknown,
  // Kubernetes API classes, from the status reason or, failing that, the status code.
  kNotFound,
  kAlreadyExists,
  kConflict,
  kForbidden,
  kUnauthorized,
  kGone,
  kInvalid,
  kBadRequest,
  kMethodNotAllowed,
  kNotAcceptable,
  kUnsupportedMediaType,
  kRequestEntityTooLarge,
  kTooManyRequests,
  kTimeout,
  kServerTimeout,
  kInternalError,
  kServiceUnavailable,
  // Kinds of this layer.
  kCancelled,    // the process-wide cancellation error
  kPollTimeout,  // a poller ran out of time
  // Failures outside the API's own answers.
  kTransport,    // the request never got an HTTP answer (connection, TLS, time-out, broken stream)
  kDecode,       // an answer or document could not be decoded
  kConfig,       // the connection configuration could not be loaded or is invalid
  kEmptyConfig,  // no configuration at all (the case that falls back to in-cluster)
  // Kinds from here on belong to the layers above, each defining its own as LayerKind(n) next to
  // the errors that carry them; base never names them.
  kFirstLayerKind = 64,
};

// The n-th kind a layer above base reserves for itself.
constexpr ErrorKind LayerKind(std::uint8_t n) {
  return static_cast<ErrorKind>(static_cast<std::uint8_t>(ErrorKind::kFirstLayerKind) + n);
}

// The decoded form of a Kubernetes Status body.
struct ApiStatus {
  int code = 0;
  std::string reason;
  std::string message;
};

// Maps a status reason (preferred) or an HTTP status code to an API class.
ErrorKind KindFromStatus(int code, std::string_view reason);

class Error {
 public:
  // A plain error; captures the caller's stack (shown only by Verbose()).
  static Error New(std::string message);
  // An error of a given kind (annotation errors, poll time-outs, ...); also captures the stack.
  static Error OfKind(ErrorKind kind, std::string message);
  // An API error decoded from a server's Status; the message is the server's message.
  static Error FromStatus(ApiStatus status);
  // The process-wide cancellation error. CheckError recognises it by identity only.
  static const Error& Cancelled();

  // "context: cause".
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // The same message, classified as `kind` unless a deeper cause already has a kind of its own.
  [[nodiscard]] Error Tagged(ErrorKind kind) const;
  // The same error (message, kind and status unchanged) that also keeps `other`: a second failure
  // that led to the same outcome, as when both ways of finding a configuration failed.
  [[nodiscard]] Error Also(const Error& other) const;
  // The failures kept with Also, the most recently added first.
  [[nodiscard]] std::vector<Error> Others() const;
  // The same error, marked as terminal: retrying cannot help, so a controller logs it and forgets
  // the request instead of requeueing it. The mark survives any number of wraps.
  [[nodiscard]] Error AsTerminal() const;
  [[nodiscard]] bool IsTerminal() const;

  [[nodiscard]] std::string Message() const;
  // Kind of the innermost cause, or of the innermost tag when the cause itself has none.
  [[nodiscard]] ErrorKind Kind() const;
  // The innermost API status, if the cause came from a server.
  [[nodiscard]] const ApiStatus* Status() const;
  // True only for the bare cancellation error itself, not for a wrapped one.
  [[nodiscard]] bool IsCancellationItself() const;
  // Message followed by the call stack captured where the cause was created.
  [[nodiscard]] std::string Verbose() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  [[nodiscard]] const Node& Root() const;
  std::shared_ptr<const Node> node_;
};

inline bool IsKind(const Error& e, ErrorKind k) { return e.Kind() == k; }
inline bool IsNotFound(const Error& e) { return e.Kind() == ErrorKind::kNotFound; }
inline bool IsAlreadyExists(const Error& e) { return e.Kind() == ErrorKind::kAlreadyExists; }
inline bool IsConflict(const Error& e) { return e.Kind() == ErrorKind::kConflict; }
inline bool IsForbidden(const Error& e) { return e.Kind() == ErrorKind::kForbidden; }
inline bool IsUnauthorized(const Error& e) { return e.Kind() == ErrorKind::kUnauthorized; }
inline bool IsGone(const Error& e) { return e.Kind() == ErrorKind::kGone; }
inline bool IsInvalid(const Error& e) { return e.Kind() == ErrorKind::kInvalid; }

}  // namespace kl
