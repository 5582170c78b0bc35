/*
 * Reads and edits the parts of an object that many callers need (metadata, finalizers, conditions)
 * and makes the ids, timestamps and base64 text that go into them. The readers take absent fields
 * as empty. NewUid and RandomSuffix share one random engine behind a mutex; the other functions
 * hold no shared state. SetCondition edits the object it is given, whereas WithVersion returns a
 * changed copy.
 */
#include "kubesim/object_meta.h"

#include <ctime>
#include <mutex>
#include <random>

#include "base/gofmt.h"

namespace kl::kubesim {
namespace {
// Guards the engine, whose state changes with every draw. Rng() does not lock, so its callers must
// hold this mutex.
std::mutex rng_mu;
std::mt19937_64& Rng() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng;
}
}  // namespace

// Absent metadata or uid gives an empty string. Metadata that is present must be an object and uid
// a string, since json::value throws on other types.
std::string Uid(const nlohmann::json& object) {
  if (!object.contains("metadata")) return "";
  return object["metadata"].value("uid", "");
}

std::string StringField(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string NewUid() {
  std::lock_guard lock(rng_mu);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    unsigned v = static_cast<unsigned>(Rng()() & 15);
    // Makes a random (version 4) UUID: digit 12 is fixed at 4 and digit 16 carries the variant in
    // its top two bits, leaving 8, 9, a or b. A draw of 13 there becomes 8 | 1 = 9.
    if (i == 12) v = 4;
    if (i == 16) v = 8 | (v & 3);
    out.push_back(hex[v]);
  }
  return out;
}

std::string NowRfc3339() { return kl::gofmt::Rfc3339(std::time(nullptr)); }

// Five draws from 27 characters give 14,348,907 possible suffixes, so two calls can return the
// same one; uniqueness is not promised here.
std::string RandomSuffix() {
  static const std::string alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::lock_guard lock(rng_mu);
  std::string out;
  for (int i = 0; i < 5; ++i) out.push_back(alphabet[Rng()() % alphabet.size()]);
  return out;
}

std::vector<std::string> Finalizers(const nlohmann::json& object) {
  std::vector<std::string> out;
  if (!object.contains("metadata")) return out;
  for (const auto& f : object["metadata"].value("finalizers", nlohmann::json::array())) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

bool HasCondition(const nlohmann::json& object, const std::string& type, const std::string& status) {
  if (!object.contains("status") || !object["status"].is_object()) return false;
  for (const auto& c : object["status"].value("conditions", nlohmann::json::array())) {
    if (c.value("type", "") == type && c.value("status", "") == status) return true;
  }
  return false;
}

nlohmann::json WithVersion(const nlohmann::json& object, const ResourceType& type) {
  nlohmann::json out = object;
  out["apiVersion"] = type.ApiVersion();
  out["kind"] = type.kind;
  return out;
}

// Takes three bytes at a time as 24 bits and writes four 6-bit digits. The casts to unsigned char
// stop bytes above 127 from sign-extending into their neighbours. A single leftover byte such as
// "M" (77) gives digits 19 and 16, hence "TQ==".
std::string Base64Encode(const std::string& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text, std::size_t* bad_at) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  int quantum = 0;  // characters of the current 4-character group, padding included
  int padding = 0;
  auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (bad_at != nullptr) *bad_at = at;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can only be the third or fourth character of a group, so "T===" fails at offset 1.
      if (quantum < 2) return fail(i);
      ++padding;
      ++quantum;
      if (quantum == 4) quantum = 0;
      continue;
    }
    // Padding ends the data: in "TQ==TQ==" the character at offset 4 is refused.
    if (padding > 0) return fail(i);
    int v = value(c);
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // `bits` counts the bits not yet written. For "TQ==" the accumulator is 19 * 64 + 16 = 1232
    // with 12 bits; shifting by 4 gives 77, "M", and the 4 spare bits are dropped. Older bits may
    // run off the top of `acc`, as they have been written already.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    if (++quantum == 4) quantum = 0;
  }
  // An incomplete last group, such as "TQ=", is reported at the end of the text.
  if (quantum != 0) return fail(text.size());
  return out;
}

void SetCondition(nlohmann::json& object, const std::string& type, const std::string& status, const std::string& reason,
                  const std::string& message) {
  // operator[] creates `status` and `conditions` when they are absent.
  auto& conditions = object["status"]["conditions"];
  if (!conditions.is_array()) conditions = nlohmann::json::array();
  nlohmann::json c = {{"type", type}, {"status", status}, {"reason", reason}, {"message", message},
                      {"lastTransitionTime", NowRfc3339()}};
  for (auto& existing : conditions) {
    if (existing.value("type", "") == type) {
      // An unchanged status keeps its old transition time, so a new reason or message alone does
      // not look like a transition.
      if (existing.value("status", "") == status) c["lastTransitionTime"] = existing.value("lastTransitionTime", "");
      existing = c;
      return;
    }
  }
  conditions.push_back(c);
}

}  // namespace kl::kubesim
