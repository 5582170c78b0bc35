/*
 * Builds errors as chains of shared, immutable nodes. A factory makes the root, and each wrapper,
 * tag or mark makes a new head node whose cause is the old head, so existing Error values never
 * change and many of them can share one tail. The readers walk from the head towards the root,
 * each picking the field it needs, and only `cause` links are followed on that walk.
 */
#include "base/error.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace kl {

struct Error::Node {
  std::string text;                    // message of a root, context of a wrapper
  std::shared_ptr<const Node> cause;   // null for a root
  ErrorKind kind = ErrorKind::kUnknown;
  std::optional<ApiStatus> status;
  std::vector<void*> stack;
  bool transparent = false;  // a tag, terminal mark or kept failure: adds nothing to the message
  bool terminal = false;
  std::shared_ptr<const Node> also;  // a failure kept alongside (Also)
};

namespace {

std::vector<void*> CaptureStack() {
  std::array<void*, 32> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // Skip this function and the Error factory that called it.
  int skip = n > 2 ? 2 : 0;
  return {frames.begin() + skip, frames.begin() + n};
}

}  // namespace

ErrorKind KindFromStatus(int code, std::string_view reason) {
  struct Entry {
    std::string_view reason;
    ErrorKind kind;
  };
  static constexpr std::array<Entry, 16> kReasons{{
      {"NotFound", ErrorKind::kNotFound},
      {"AlreadyExists", ErrorKind::kAlreadyExists},
      {"Conflict", ErrorKind::kConflict},
      {"Forbidden", ErrorKind::kForbidden},
      {"Unauthorized", ErrorKind::kUnauthorized},
      {"Gone", ErrorKind::kGone},
      {"Expired", ErrorKind::kGone},
      {"Invalid", ErrorKind::kInvalid},
      {"BadRequest", ErrorKind::kBadRequest},
      {"MethodNotAllowed", ErrorKind::kMethodNotAllowed},
      {"NotAcceptable", ErrorKind::kNotAcceptable},
      {"UnsupportedMediaType", ErrorKind::kUnsupportedMediaType},
      {"RequestEntityTooLarge", ErrorKind::kRequestEntityTooLarge},
      {"TooManyRequests", ErrorKind::kTooManyRequests},
      {"Timeout", ErrorKind::kTimeout},
      {"ServiceUnavailable", ErrorKind::kServiceUnavailable},
  }};
  // A known reason beats the code: 409 with "AlreadyExists" becomes kAlreadyExists, while 409 with
  // an empty or unlisted reason falls through to the switch and becomes kConflict.
  for (const auto& e : kReasons) {
    if (e.reason == reason) return e.kind;
  }
  if (reason == "ServerTimeout") return ErrorKind::kServerTimeout;
  if (reason == "InternalError") return ErrorKind::kInternalError;
  switch (code) {
    case 400: return ErrorKind::kBadRequest;
    case 401: return ErrorKind::kUnauthorized;
    case 403: return ErrorKind::kForbidden;
    case 404: return ErrorKind::kNotFound;
    case 405: return ErrorKind::kMethodNotAllowed;
    case 406: return ErrorKind::kNotAcceptable;
    case 409: return ErrorKind::kConflict;
    case 410: return ErrorKind::kGone;
    case 413: return ErrorKind::kRequestEntityTooLarge;
    case 415: return ErrorKind::kUnsupportedMediaType;
    case 422: return ErrorKind::kInvalid;
    case 429: return ErrorKind::kTooManyRequests;
    case 500: return ErrorKind::kInternalError;
    case 503: return ErrorKind::kServiceUnavailable;
    case 504: return ErrorKind::kServerTimeout;
    default: return ErrorKind::kUnknown;
  }
}

Error Error::New(std::string message) { return OfKind(ErrorKind::kUnknown, std::move(message)); }

Error Error::OfKind(ErrorKind kind, std::string message) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node->kind = kind;
  node->stack = CaptureStack();
  return Error(std::move(node));
}

Error Error::FromStatus(ApiStatus status) {
  auto node = std::make_shared<Node>();
  node->text = status.message;
  node->kind = KindFromStatus(status.code, status.reason);
  // The move comes after the text and kind have been read from `status`; done earlier, it could
  // leave them built from emptied strings.
  node->status = std::move(status);
  node->stack = CaptureStack();
  return Error(std::move(node));
}

const Error& Error::Cancelled() {
  // Created once, on the first call, and thread-safe as a function-local static.
  // IsCancellationItself compares node pointers, so another error with the same text and kind does
  // not match. No stack is captured, so Verbose gives just the message.
  static const Error kCancelled = [] {
    auto node = std::make_shared<Node>();
    node->text = "context canceled";
    node->kind = ErrorKind::kCancelled;
    return Error(std::move(node));
  }();
  return kCancelled;
}

Error Error::Wrap(std::string_view context) const {
  auto node = std::make_shared<Node>();
  node->text = std::string(context);
  // The new node's kind stays kUnknown, so Kind() passes over it to the cause. A wrapped
  // Cancelled() therefore still has kind kCancelled but a different head node, and CheckError
  // prints it.
  node->cause = node_;
  return Error(std::move(node));
}

Error Error::Tagged(ErrorKind kind) const {
  auto node = std::make_shared<Node>();
  node->cause = node_;
  // Because Kind() lets the deepest known kind win, tagging a kNotFound error as kDecode leaves it
  // kNotFound, and a second tag on a plain error does not displace the first.
  node->kind = kind;
  node->transparent = true;
  return Error(std::move(node));
}

Error Error::Also(const Error& other) const {
  auto node = std::make_shared<Node>();
  node->cause = node_;
  node->transparent = true;
  // Kept outside the cause chain, so the message, kind and terminal mark of `other` have no effect
  // on this error; Others() is the way to reach it.
  node->also = other.node_;
  return Error(std::move(node));
}

// Failures nested inside a kept failure are not flattened into the result; call Others() on the
// returned errors to reach them.
std::vector<Error> Error::Others() const {
  std::vector<Error> out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->also) out.push_back(Error(n->also));
  }
  return out;
}

Error Error::AsTerminal() const {
  auto node = std::make_shared<Node>();
  node->cause = node_;
  node->transparent = true;
  node->terminal = true;
  return Error(std::move(node));
}

bool Error::IsTerminal() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->terminal) return true;
  }
  return false;
}

const Error::Node& Error::Root() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  return *n;
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // A transparent node has a cause, so a separator already written is still followed by text:
    // "load" around a tag around "no file" gives "load: no file".
    if (n->transparent) continue;
    out += n->text;
    if (n->cause) out += ": ";
  }
  return out;
}

ErrorKind Error::Kind() const {
  // The innermost node with a kind decides: the cause's own kind first, then the nearest tag.
  ErrorKind kind = ErrorKind::kUnknown;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != ErrorKind::kUnknown) kind = n->kind;
  }
  return kind;
}

// The pointer refers into the shared root node, so it stays valid only while some Error still
// holds that chain.
const ApiStatus* Error::Status() const {
  const auto& root = Root();
  return root.status ? &*root.status : nullptr;
}

bool Error::IsCancellationItself() const { return node_ == Cancelled().node_; }

std::string Error::Verbose() const {
  std::string out = Message();
  const auto& stack = Root().stack;
  if (stack.empty()) return out;
  char** symbols = ::backtrace_symbols(stack.data(), static_cast<int>(stack.size()));
  // Null means the symbol text could not be allocated; the message alone is still useful.
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < stack.size(); ++i) {
    out += "\n\t";
    out += symbols[i];
  }
  // One call releases everything, since the strings share a block with the pointer array and must
  // not be freed singly.
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return out;
}

}  // namespace kl
