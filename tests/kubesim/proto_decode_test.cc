// The protobuf wire reader and the table-driven decoder, as tables of bytes and what they read as.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "kubesim/proto_decode.h"
#include "kubesim/proto_wire.h"
#include "tests/kubesim/proto_builder.h"

namespace kl::kubesim::proto {
namespace {

namespace pb = kl::kubesim::testing::pb;

// The fields read, as "number:kind:value" separated by spaces, then "!" + the error if any.
std::string ReadAll(const std::string& bytes) {
  Reader reader(bytes);
  Field f;
  std::string out;
  // Next returns false both at the end of the input and at an error, and only error() tells the
  // two apart. Fields read before the error stay in the output.
  while (reader.Next(&f)) {
    if (!out.empty()) out += " ";
    out += std::to_string(f.number) + ":" + WireTypeName(f.wire_type) + ":";
    // Length-delimited fields show their raw bytes, the other wire types their number in decimal.
    out += f.wire_type == kLength ? std::string(f.bytes) : std::to_string(f.value);
  }
  // No space goes before the "!", so a good field followed by a bad one reads as
  // "1:length-delimited:ok!truncated ...".
  if (!reader.error().empty()) out += "!" + reader.error();
  return out;
}

TEST(ProtoWireTest, ReadsFieldsAndNamesWhatIsMalformed) {
  struct Case {
    const char* name;
    std::string bytes;
    // Holds the values and the error together, so a row also checks how far the reader got before
    // it stopped.
    std::string want;
  };
  // Nine bytes of seven set bits each, 63 bits in all, with more to follow. A tenth byte of 01
  // adds the last bit and gives the largest 64-bit value; a tenth byte that again asks for more
  // makes the varint overlong.
  const std::string s9(9, '\xff');
  // In the varint row, key 08 is field 1 with wire type 0, and 96 01 is 0x16 + 1 * 128 = 150.
  // Bytes that contain a zero are given an explicit length, because a plain C string would stop
  // there. Literals such as "\x03" "abc" are split because the letters would otherwise be read as
  // further hex digits. The last row fails at byte 4 since the good field before it takes four
  // bytes: key, length, "o" and "k".
  const std::vector<Case> cases = {
      {"empty message", "", ""},
      {"varint", "\x08\x96\x01", "1:varint:150"},
      {"string", "\x12\x03" "abc", "2:length-delimited:abc"},
      {"empty string", std::string("\x12\x00", 2), "2:length-delimited:"},
      {"fixed64 little-endian", "\x09\x01\x02\x03\x04\x05\x06\x07\x08", "1:fixed64:578437695752307201"},
      {"fixed32", std::string("\x0d\x01\x00\x00\x80", 5), std::string("1:fixed32:") + std::to_string(0x80000001ULL)},
      {"largest varint", "\x08" + s9 + "\x01", "1:varint:18446744073709551615"},
      {"largest field number", pb::Int(0x1FFFFFFF, 7), "536870911:varint:7"},
      {"two fields", pb::Len(1, "x") + pb::Int(2, 3), "1:length-delimited:x 2:varint:3"},
      {"field number 0", std::string("\x00\x01", 2), "!invalid field number 0 (the field at byte 0)"},
      {"field number too large", pb::Int(0x20000000, 1), "!invalid field number 536870912 (the field at byte 0)"},
      {"key cut short", "\x80", "!truncated field key (the field at byte 0)"},
      {"varint cut short", "\x08\x96", "!truncated varint in field 1 (the field at byte 0)"},
      {"varint of eleven bytes", "\x08" + s9 + "\xff\x01", "!overlong varint in field 1 (the field at byte 0)"},
      {"length past the end", "\x0a\x05" "ab", "!length 5 of field 1 runs past the end (2 bytes left) (the field at byte 0)"},
      {"huge length", "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
       "!length 9223372036854775807 of field 1 runs past the end (0 bytes left) (the field at byte 0)"},
      {"length cut short", "\x0a\x80", "!truncated length of field 1 (the field at byte 0)"},
      {"fixed64 cut short", "\x09\x01\x02", "!truncated fixed64 in field 1 (the field at byte 0)"},
      {"fixed32 cut short", "\x0d\x01", "!truncated fixed32 in field 1 (the field at byte 0)"},
      {"start group", "\x0b", "!unsupported wire type 3 (start-group) in field 1 (the field at byte 0)"},
      {"end group", "\x0c", "!unsupported wire type 4 (end-group) in field 1 (the field at byte 0)"},
      {"wire type 7", "\x0f", "!unsupported wire type 7 (unknown) in field 1 (the field at byte 0)"},
      {"good field, then a bad one", pb::Len(1, "ok") + "\x10", "1:length-delimited:ok!truncated varint in field 2 (the field at byte 4)"},
  };
  // Uses EXPECT, so one wrong row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.bytes), c.want) << c.name;
}

TEST(ProtoDecodeTest, ObjectsReadAsGoWritesTheirJson) {
  struct Case {
    const char* name;
    std::string group, kind;
    std::string bytes;
    // Parsed before the comparison, so line breaks and indentation in the raw strings do not
    // count.
    const char* want;
  };
  // An object's metadata with just the name "x": field 1 inside field 1.
  const std::string meta = pb::Len(1, pb::Len(1, "x"));
  // In the first row, fd 06 is key 893 = 111 * 8 + 5, an unknown fixed32 field whose four bytes
  // must be skipped, and the bytes 00 ff become "AP8=". In the lease row, 123456789 ns are cut to
  // .123456, not rounded up. In the service row, the varint with all 64 bits set reads as port -1.
  // The namespace row sends metadata twice, and the second must add to the first, not replace it.
  const std::vector<Case> cases = {
      {"config map: maps, bytes as base64, a pointer bool sent false, unknown fields skipped", "", "ConfigMap",
       meta + pb::Entry(2, "a", "1") + pb::Entry(2, "b", "") + pb::Entry(3, "bin", std::string("\0\xff", 2)) +
           pb::Int(4, 0) + pb::Int(99, 5) + pb::Len(98, "junk") + "\xfd\x06\x01\x02\x03\x04",
       R"({"metadata":{"name":"x","creationTimestamp":null},"data":{"a":"1","b":""},"binaryData":{"bin":"AP8="},
           "immutable":false})"},
      {"secret: empty type left out, stringData kept", "", "Secret",
       meta + pb::Len(3, "") + pb::Entry(4, "k", "v"),
       R"({"metadata":{"name":"x","creationTimestamp":null},"stringData":{"k":"v"}})"},
      {"metadata sent twice is merged; finalizers accumulate; times", "", "Namespace",
       pb::Len(1, pb::Len(1, "n") + pb::Len(8, pb::Int(1, 1700000000)) + pb::Len(14, "a")) +
           pb::Len(1, pb::Entry(11, "k", "v") + pb::Len(14, "b") + pb::Len(9, "")),
       R"({"metadata":{"name":"n","creationTimestamp":"2023-11-14T22:13:20Z","deletionTimestamp":null,
           "labels":{"k":"v"},"finalizers":["a","b"]},"spec":{},"status":{}})"},
      {"event: struct fields and non-omitempty strings written when never sent", "", "Event", "",
       R"({"metadata":{"creationTimestamp":null},"involvedObject":{},"source":{},"firstTimestamp":null,
           "lastTimestamp":null,"eventTime":null,"reportingComponent":"","reportingInstance":""})"},
      {"lease: pointers kept even when zero, micro times", "coordination.k8s.io", "Lease",
       pb::Len(2, pb::Len(1, "") + pb::Int(2, 15) + pb::Len(4, pb::Int(1, 1700000000) + pb::Int(2, 123456789)) +
                      pb::Int(5, 0)),
       R"({"metadata":{"creationTimestamp":null},"spec":{"holderIdentity":"","leaseDurationSeconds":15,
           "renewTime":"2023-11-14T22:13:20.123456Z","leaseTransitions":0}})"},
      {"service ports: int-or-string both ways, negative int32", "", "Service",
       pb::Len(2, pb::Len(1, pb::Int(3, 80) + pb::Len(4, pb::Int(1, 0) + pb::Int(2, 8080) + pb::Len(3, ""))) +
                      pb::Len(1, pb::Len(1, "w") + pb::Int(3, 0xFFFFFFFFFFFFFFFFULL) +
                                     pb::Len(4, pb::Int(1, 1) + pb::Int(2, 0) + pb::Len(3, "web")))),
       R"({"metadata":{"creationTimestamp":null},"spec":{"ports":[{"port":80,"targetPort":8080},
           {"name":"w","port":-1,"targetPort":"web"}]},"status":{"loadBalancer":{}}})"},
      {"role: rules and verbs are null when none were sent", "rbac.authorization.k8s.io", "Role",
       meta, R"({"metadata":{"name":"x","creationTimestamp":null},"rules":null})"},
      {"cluster role: a rule without verbs", "rbac.authorization.k8s.io", "ClusterRole",
       pb::Len(2, pb::Len(3, "pods")), R"({"metadata":{"creationTimestamp":null},"rules":[{"verbs":null,"resources":["pods"]}]})"},
      {"deployment: quantities and pointers", "apps", "Deployment",
       pb::Len(2, pb::Int(1, 0) + pb::Len(3, pb::Len(2, pb::Len(2, pb::Len(1, "c") + pb::Len(8, pb::Entry(1, "cpu", pb::Len(1, "500m"))))))),
       R"({"metadata":{"creationTimestamp":null},"spec":{"replicas":0,"template":{"metadata":{"creationTimestamp":null},
           "spec":{"containers":[{"name":"c","resources":{"limits":{"cpu":"500m"}}}]}},"strategy":{}},"status":{}})"},
      {"token request: audiences null, expiration pointer", "authentication.k8s.io", "TokenRequest",
       pb::Len(2, pb::Int(4, 600)),
       R"({"metadata":{"creationTimestamp":null},"spec":{"audiences":null,"expirationSeconds":600},
           "status":{"token":"","expirationTimestamp":null}})"},
  };
  for (const auto& c : cases) {
    // Finds the table for the kind. A kind without one gives null, which has to be ruled out
    // before the dereference below.
    const Message* m = KindMessage(c.group, c.kind);
    ASSERT_NE(m, nullptr) << c.name;
    // Takes the bare message without the envelope around it, which is why the expected JSON has no
    // kind or apiVersion.
    auto got = DecodeMessage(*m, c.bytes);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, json::parse(c.want)) << c.name << ": " << got->dump();
  }
}

TEST(ProtoDecodeTest, MalformedObjectsAreRefusedWithWhereAndWhy) {
  struct Case {
    const char* name;
    std::string kind;
    std::string bytes;
    const char* want;  // the message after "the protobuf body could not be decoded: "
  };
  // Errors name the path from the kind down to the field. List elements carry no index, and a map
  // value is marked by the word "value". The byte offset counts from the start of the innermost
  // message: the label entry lies deep inside the body, yet its error says byte 0. The time
  // 253402300800 is the first second of the year 10000, one past the last that is accepted.
  const std::vector<Case> cases = {
      {"name sent as a varint", "ConfigMap", pb::Len(1, pb::Int(1, 5)),
       "ConfigMap.metadata.name: wrong wire type varint, want length-delimited"},
      {"immutable sent as a string", "ConfigMap", pb::Len(4, "t"),
       "ConfigMap.immutable: wrong wire type length-delimited, want varint"},
      {"a label entry running past its end", "ConfigMap", pb::Len(1, pb::Len(11, "\x0a\x09k")),
       "ConfigMap.metadata.labels: length 9 of field 1 runs past the end (1 bytes left) (the field at byte 0)"},
      {"a map value as a varint", "Secret", pb::Len(2, pb::Len(1, "k") + pb::Int(2, 1)),
       "Secret.data value: wrong wire type varint, want length-delimited"},
      {"metadata cut short", "ConfigMap", "\x0a\x04\x0a\x05" "ab",
       "ConfigMap.metadata: length 5 of field 1 runs past the end (2 bytes left) (the field at byte 0)"},
      {"a year past 9999", "ConfigMap", pb::Len(1, pb::Len(8, pb::Int(1, 253402300800))),
       "ConfigMap.metadata.creationTimestamp: time 253402300800 s is outside the years 0001 to 9999"},
      {"an int-or-string of type 2", "Service", pb::Len(2, pb::Len(1, pb::Len(4, pb::Int(1, 2)))),
       "Service.spec.ports.targetPort: IntOrString type 2 is neither 0 (int) nor 1 (string)"},
      {"fieldsV1 that is not JSON", "ConfigMap", pb::Len(1, pb::Len(17, pb::Len(7, pb::Len(1, "{")))),
       "ConfigMap.metadata.managedFields.fieldsV1: fieldsV1 is not JSON"},
  };
  for (const auto& c : cases) {
    // The group is empty for all rows and the pointer is not checked, so a new row must name a
    // core kind that has a table.
    auto got = DecodeMessage(*KindMessage("", c.kind), c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name << ": " << got->dump();
    // A body that cannot be read is the client's mistake, so the code is 400.
    EXPECT_EQ(got.error().code, 400) << c.name;
    EXPECT_EQ(got.error().message, std::string("the protobuf body could not be decoded: ") + c.want) << c.name;
  }
}

// Bodies mutated at random (a seeded generator: the same bodies every run) decode or are refused
// with a 400; nothing else. KUBESIM_FUZZ_ROUNDS raises the count for a longer run.
TEST(ProtoDecodeTest, MutatedBodiesDecodeOrAre400) {
  const char* rounds_env = std::getenv("KUBESIM_FUZZ_ROUNDS");
  // atoi gives 0 for text that is not a number. No round runs then, and the counts at the end fail
  // the test.
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 3000;
  // Includes a string, a map entry and a nested time, so that edits can land in different kinds of
  // field.
  const std::string meta = pb::Len(1, pb::Len(1, "x") + pb::Entry(11, "a", "b") + pb::Len(8, pb::Int(1, 1700000000)));
  struct Seed {
    std::string group, kind, raw;
  };
  // Only the raw object is given here; the loop adds the envelope. Between them the seeds hold
  // maps, deep nesting, quantities, int-or-string values and times with nanoseconds.
  const std::vector<Seed> seeds = {
      {"", "ConfigMap", meta + pb::Entry(2, "k", "v") + pb::Entry(3, "b", "\x01")},
      {"apps", "Deployment",
       meta + pb::Len(2, pb::Int(1, 2) + pb::Len(2, pb::Entry(1, "app", "d")) +
                             pb::Len(3, pb::Len(2, pb::Len(2, pb::Len(1, "c") + pb::Len(2, "img") +
                                                               pb::Len(6, pb::Int(3, 80)) +
                                                               pb::Len(8, pb::Entry(1, "cpu", pb::Len(1, "1")))))) +
                             pb::Len(4, pb::Len(2, pb::Len(1, pb::Int(1, 1) + pb::Len(3, "25%")))))},
      {"", "Service", meta + pb::Len(2, pb::Len(1, pb::Int(3, 80) + pb::Len(4, pb::Int(2, 8080))))},
      {"coordination.k8s.io", "Lease", meta + pb::Len(2, pb::Len(1, "me") + pb::Len(4, pb::Int(1, 5) + pb::Int(2, 6)))},
      {"", "Event", meta + pb::Len(2, pb::Len(3, "x")) + pb::Len(5, pb::Len(1, "c")) + pb::Len(11, pb::Int(1, 2))},
  };
  // The standard fixes the output of this generator for a given seed, so a failing round can be
  // repeated on another platform.
  std::mt19937 random(12345);
  // Gives a number from 0 to n - 1, or 0 for n = 0, where the modulo would be undefined. A
  // standard distribution could give different numbers with different libraries.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto& seed = seeds[below(seeds.size())];
    // The core group has no name, so its version is just "v1", while for example apps gives
    // "apps/v1".
    std::string body = pb::Envelope(seed.group.empty() ? "v1" : seed.group + "/v1", seed.kind, seed.raw);
    // Makes one to four edits, fewer if a cut leaves only the four magic bytes. The size check
    // must come before each edit: with nothing past the magic, the index 4 would lie outside the
    // body.
    for (std::size_t edits = 1 + below(4); edits > 0 && body.size() > 4; --edits) {
      const std::size_t at = 4 + below(body.size() - 4);  // the magic stays: past it is where decoding happens
      // Overwrites a byte, inserts one, removes one or cuts off the rest. Inserting and removing
      // leave the surrounding lengths wrong, which is how nested messages come to run past their
      // end.
      switch (below(4)) {
        case 0: body[at] = static_cast<char>(random()); break;
        case 1: body.insert(at, 1, static_cast<char>(random())); break;
        case 2: body.erase(at, 1); break;
        default: body.resize(at); break;
      }
    }
    // Passes the expected group and kind from the seed, as the ones in the envelope may have been
    // changed by an edit.
    auto got = DecodeBody(body, seed.group, seed.kind);
    if (got) {
      ++decoded;
      // Must come before value(), which throws on JSON that is not an object.
      ASSERT_TRUE(got->is_object());
      EXPECT_EQ(got->value("kind", ""), seed.kind);
      // The text is thrown away; what counts is that the result can be written out. Edited strings
      // may not be valid UTF-8, on which dump throws by default, so bad bytes are replaced.
      got->dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      ++refused;
      // Codes other than 400 stop the run at once and show the message.
      ASSERT_EQ(got.error().code, 400) << got.error().message;
    }
  }
  // Together with the next check this keeps the test from passing emptily, as it would if all
  // bodies were refused or all were accepted.
  EXPECT_GT(decoded, 0) << "some mutations keep a body readable";
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kl::kubesim::proto
