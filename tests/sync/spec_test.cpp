// The sync specification, its nested records and enumerations, the start request and the merge:
// readers (object and array forms, exact messages) and writers, as tables of cases.
#include <gtest/gtest.h>

#include "sync/spec.hpp"

namespace {

using nlohmann::json;
using namespace ov::sync;

// The five members a SyncSpec can't be read without. Tests copy and patch this value. The account
// id is already lower case with hyphens, the form the writer produces, so a read and write of it
// gives back equal JSON.
const json kRequired = json::parse(R"({"name":"s1","account_id":"0f8e2b1c-1111-4a2b-9c3d-123456789abc",
  "direction":"push","local":{"path":"/l"},"remote":{"host":"localhost","path":"/r","user":"u"}})");

// Takes base by value, so the shared constants stay unchanged. The patch works on top-level keys
// and replaces whole values: patching "remote" drops the old host, path and user, so such a case
// must spell out every remote member it needs.
json with(json base, const json& patch) {
    for (auto& [k, v] : patch.items()) base[k] = v;
    return base;
}

// Turns a read into one comparable string. A document that was wrongly accepted gives "<read>",
// which matches no expected message, so the failure shows up as a plain text mismatch instead of
// an access to a missing error.
std::string read_error(const json& v) {
    auto r = SyncSpec::deserialize(v);
    return r ? std::string("<read>") : r.error().message();
}

// The exact text pins the member order: name comes before account_id, which isn't alphabetical. It
// also proves that absent optional members are left out instead of being written as null.
TEST(SyncSpecRead, RequiredOnlyWritesExactlyTheFiveInOrder) {
    auto s = SyncSpec::deserialize(kRequired);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s->serialize(),
              R"({"name":"s1","account_id":"0f8e2b1c-1111-4a2b-9c3d-123456789abc","direction":"push",)"
              R"("local":{"path":"/l"},"remote":{"host":"localhost","path":"/r","user":"u"}})");
    // This comparison is between JSON values, where the order of object keys doesn't count, so it
    // checks content only.
    EXPECT_EQ(*s->to_value(), kRequired);
}

TEST(SyncSpecRead, FailuresNameTheFirstProblem) {
    // Two required members are missing here, and the expected message names name, the earlier of
    // the two.
    json no_name_remote = kRequired;
    no_name_remote.erase("name");
    no_name_remote.erase("remote");
    // A required member is missing and a present one has the wrong type. The type error is the one
    // expected, so present members are read before missing ones are reported.
    json quiet_string = kRequired;
    quiet_string.erase("remote");
    quiet_string["quiet"] = "true";
    // Keys are matched by exact case: "Name" counts as an unknown key and is skipped, which leaves
    // name missing.
    json case_name = kRequired;
    case_name.erase("name");
    case_name["Name"] = "x";
    // Each row pairs a document with its message. 9223372036854775808 is 2^63, one above the
    // largest i64; it goes through json::parse because it doesn't fit a signed 64-bit literal. A
    // float is refused even when whole, as with 5.0. In the nested braces, a list of string-keyed
    // pairs becomes an object, and one more level of braces makes an array holding that object.
    // The bare array [1,2] is read by position, so its first element fails as the name before the
    // length matters.
    const std::vector<std::pair<json, std::string>> cases = {
        {no_name_remote, "missing field `name`"},
        {quiet_string, "invalid type: string \"true\", expected a boolean"},
        {case_name, "missing field `name`"},
        {with(kRequired, {{"remote_scan_interval_milliseconds", -1}}), "invalid value: integer `-1`, expected u64"},
        {with(kRequired, {{"local_scan_interval_milliseconds", json::parse("9223372036854775808")}}),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with(kRequired, {{"pending_max", 5.0}}), "invalid type: floating point `5.0`, expected i64"},
        {with(kRequired, {{"pending_max", "5"}}), "invalid type: string \"5\", expected i64"},
        {with(kRequired, {{"account_id", "nope"}}), "UUID parsing failed: "},
        {with(kRequired, {{"account_id", 5}}), "invalid type: integer `5`, expected a UUID string"},
        {with(kRequired, {{"direction", nullptr}}), "invalid type: null, expected string or map"},
        {with(kRequired, {{"direction", "Bidi"}}), "unknown variant `Bidi`, expected one of `bidi`, `pull`, `push`"},
        {with(kRequired, {{"mode", "one-time"}}), "unknown variant `one-time`, expected `continuous` or `one_time`"},
        {with(kRequired, {{"direction", {{"pull", true}}}}), "invalid type: boolean `true`, expected unit"},
        {with(kRequired, {{"direction", {{"pull", nullptr}, {"push", nullptr}}}}),
         "invalid value: map, expected map with a single key"},
        {with(kRequired, {{"local", nullptr}}), "invalid type: null, expected struct Local"},
        {with(kRequired, {{"remote", "x"}}), "invalid type: string \"x\", expected struct Remote"},
        {with(kRequired, {{"filters", {nullptr}}}), "invalid type: null, expected struct Filter"},
        {with(kRequired, {{"filters", 3}}), "invalid type: integer `3`, expected a sequence"},
        {with(kRequired, {{"filters", {{{"rule", nullptr}, {"value", "x"}}}}}), "invalid type: null, expected string or map"},
        {with(kRequired, {{"transport", {{"target_rate", -1}}}}), "invalid value: integer `-1`, expected u64"},
        {with(kRequired, {{"transport", {{"datagram_size", 1500.0}}}}), "invalid type: floating point `1500.0`, expected i64"},
        {with(kRequired, {{"transport", {{"datagram_size", json::parse("9223372036854775808")}}}}),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with(kRequired, {{"transport", {{"raw_options", {1}}}}}), "invalid type: integer `1`, expected a string"},
        {with(kRequired, {{"transfer_threads", {{{"size", 4}}}}}), "missing field `threads`"},
        {with(kRequired, {{"remote", {{"host", "h"}, {"path", "/"}, {"user", "u"}, {"proxy", {{"host", "p"}, {"port", 1}}}}}}),
         "missing field `protocol`"},
        {with(kRequired, {{"remote", {{"host", "h"}, {"path", "/"}, {"user", "u"}, {"private_key_paths", {1}}}}}),
         "invalid type: integer `1`, expected path string"},
        {with(kRequired, {{"watchd", {"a", "b", "c"}}}), "invalid length 3, expected struct Watchd with 4 elements"},
        {with(kRequired, {{"watchd", {"a", "b", "c", 1, 2}}}), "invalid length 5, expected fewer elements in array"},
        {with(kRequired, {{"log", {{"level", "debug"}}}}), "unknown variant `debug`, expected one of `log`, `dbg1`, `dbg2`"},
        {with(kRequired, {{"transport", {{"rate_policy", "FAIR"}}}}),
         "unknown variant `FAIR`, expected one of `fixed`, `high`, `fair`, `low`"},
        {json("x"), "invalid type: string \"x\", expected struct SyncSpec"},
        {json(5), "invalid type: integer `5`, expected struct SyncSpec"},
        {json::array({1, 2}), "invalid type: integer `1`, expected a string"},
    };
    for (const auto& [value, message] : cases) {
        // Adds the input document to any failure in this pass, since all rows share the same
        // assertion lines.
        SCOPED_TRACE(value.dump());
        std::string got = read_error(value);
        // A message that ends in a space is matched as a prefix; only the UUID row does this,
        // leaving the rest of the parser's text open. Searching with rfind from position 0 tests
        // just the start of the string. back() needs a non-empty message, so no row may use an
        // empty one.
        if (message.back() == ' ') EXPECT_EQ(got.rfind(message, 0), 0u) << got;
        else EXPECT_EQ(got, message);
    }
}

TEST(SyncSpecRead, ArrayFormNeedsAllSeventyFivePositions) {
    // Positions follow the written order: name, account_id, direction, local, remote. The local
    // record is given as an object and remote as an array, so both forms can be mixed in one
    // document. The id has upper case letters and no hyphens.
    json arr = json::array({"s1", "0F8E2B1C11114A2B9C3D123456789ABC", "push", {{"path", "/l"}},
                            {"h", "host", nullptr, "/r", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "u"}});
    while (arr.size() < 74) arr.push_back(nullptr);
    // The loop above fills up with nulls to 74, one short. Even optional trailing members must
    // hold a place in the array form, unlike in the object form, where they can be left out.
    EXPECT_EQ(read_error(arr), "invalid length 74, expected struct SyncSpec with 75 elements");
    arr.push_back(nullptr);
    auto s = SyncSpec::deserialize(arr);
    ASSERT_TRUE(s) << s.error().message();
    // Whatever accepted form the id came in, it's written in lower case with hyphens.
    EXPECT_EQ(s->account_id.to_string(), "0f8e2b1c-1111-4a2b-9c3d-123456789abc");
    EXPECT_EQ(s->remote.fingerprint, "h");
    // One element too many is refused with a different message from one too few.
    arr.push_back(nullptr);
    EXPECT_EQ(read_error(arr), "invalid length 76, expected fewer elements in array");
}

TEST(SyncSpecRead, OptionalsNestedRecordsAndTagsRoundTrip) {
    // Mixes the accepted input forms: a braced id, null for an absent option, unknown keys, array
    // forms for resume and a filter, and a map form for rate_policy. The remote interval of 2^63
    // fits because that member is a u64, while the local one is an i64 and may be negative. Port
    // 70000 reads too, so the reader applies no port range.
    json v = with(kRequired, json::parse(R"({
      "account_id": "{0F8E2B1C-1111-4A2B-9C3D-123456789ABC}",
      "quiet": null, "Unknown": {"deep": [1]},
      "local_scan_interval_milliseconds": -1,
      "remote_scan_interval_milliseconds": 9223372036854775808,
      "transport": {"cipher": "none", "rate_policy": {"fair": null}, "udp_port": -1},
      "resume": [null, null, null],
      "log": {},
      "exclude_dirs_older_than": {"relative_seconds": 5},
      "transfer_threads": [{"threads": 4}],
      "filters": [{"rule": "exclude", "value": "*.bak"}, ["include", "docs"]],
      "tags": {"a": {"b": [1, "x", null]}, "n": 1.5},
      "remote": {"host": "h", "path": "/r", "user": "u", "port": 70000, "private_key_paths": [],
                 "proxy": null, "extra": 1}
    })"));
    auto s = SyncSpec::deserialize(v);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->account_id.to_string(), "0f8e2b1c-1111-4a2b-9c3d-123456789abc");
    EXPECT_FALSE(s->quiet);
    auto text = *s->serialize();
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    EXPECT_EQ(text.find("Unknown"), std::string::npos);
    // proxy was null and extra is unknown, so neither is written, but the empty private_key_paths
    // list stays: an empty list and an absent one are kept apart.
    EXPECT_NE(text.find(R"("remote":{"host":"h","path":"/r","port":70000,"private_key_paths":[],"user":"u"})"),
              std::string::npos) << text;
    EXPECT_NE(text.find(R"("local_scan_interval_milliseconds":-1)"), std::string::npos);
    // Absent members are treated differently by record. exclude_dirs_older_than, log and
    // transfer_threads write them as null, while remote, resume and transport leave them out.
    // Changing one style to the other breaks these exact texts.
    EXPECT_NE(text.find(R"("exclude_dirs_older_than":{"absolute":null,"relative_seconds":5})"), std::string::npos);
    EXPECT_NE(text.find(R"("log":{"level":null,"local_dir":null,"remote_dir":null})"), std::string::npos);
    EXPECT_NE(text.find(R"("remote_scan_interval_milliseconds":9223372036854775808)"), std::string::npos);
    EXPECT_NE(text.find(R"("resume":{})"), std::string::npos);
    EXPECT_NE(text.find(R"("transfer_threads":[{"size":null,"threads":4}])"), std::string::npos);
    EXPECT_NE(text.find(R"("transport":{"cipher":"none","rate_policy":"fair","udp_port":-1})"), std::string::npos);
    EXPECT_NE(text.find(R"("filters":[{"rule":"exclude","value":"*.bak"},{"rule":"include","value":"docs"}])"),
              std::string::npos);
    // Reading what the writers wrote gives an equal record.
    EXPECT_EQ(SyncSpec::deserialize(json::parse(text)).value(), *s);
    // Repeats the round trip through the JSON value instead of the text, so the two writers are
    // held to the same record.
    EXPECT_EQ(SyncSpec::deserialize(*s->to_value()).value(), *s);
    // Tag values are free-form JSON: the nested null survives here, although a null option such as
    // quiet is dropped.
    EXPECT_EQ(s->tags->at("a"), json::parse(R"({"b":[1,"x",null]})"));
}

TEST(SyncSpecWrite, StringsAreEscapedAsJsonRequires) {
    auto s = SyncSpec::deserialize(with(kRequired, {{"name", "a\"b\\c\x01\x1f\t/é"}})).value();
    EXPECT_TRUE(s.serialize()->starts_with("{\"name\":\"a\\\"b\\\\c\\u0001\\u001f\\t/é\",")) << *s.serialize();
}

TEST(SyncEnums, EveryMemberRoundTripsAndNoneBelongsToEach) {
    // Reads one member on top of the required ones and returns what the writer made of it. It uses
    // EXPECT because ASSERT can't be used in a function that returns a value. After a failed read
    // it returns null, so the caller's comparison fails as well and the loop goes on.
    auto round = [](const json& member, const char* key) {
        auto s = SyncSpec::deserialize(with(kRequired, {{key, member}}));
        EXPECT_TRUE(s) << key << member;
        return s ? (*s->to_value())[key] : json();
    };
    for (auto n : {"sha1", "md5", "sha1_sparse", "md5_sparse", "none"}) EXPECT_EQ(round(n, "checksum"), n);
    for (auto n : {"always", "older", "conflict"}) EXPECT_EQ(round(n, "overwrite"), n);
    for (auto n : {"vlow", "low", "medium", "high", "vhigh"}) EXPECT_EQ(round(n, "scan_intensity"), n);
    for (auto n : {"copy", "skip", "follow"}) EXPECT_EQ(round(n, "symbolic_links"), n);
    for (auto n : {"continuous", "one_time"}) EXPECT_EQ(round(n, "mode"), n);
    for (auto n : {"bidi", "pull", "push"}) EXPECT_EQ(round(n, "direction"), n);
    for (auto n : {"log", "dbg1", "dbg2"}) EXPECT_EQ(round(json{{"level", n}}, "log")["level"], n);
    for (auto n : {"none", "aes128", "aes192", "aes256", "aes128cfb", "aes192cfb", "aes256cfb", "aes128gcm",
                   "aes192gcm", "aes256gcm"})
        EXPECT_EQ(round(json{{"cipher", n}}, "transport")["cipher"], n);
    for (auto n : {"include", "exclude", "include_from", "exclude_from"})
        EXPECT_EQ(round(json::array({{{"rule", n}, {"value", "v"}}}), "filters")[0]["rule"], n);
    // The map form with a null content is accepted on input, but the writer gives back the plain
    // string.
    EXPECT_EQ(round(json{{"pull", nullptr}}, "direction"), "pull");
}

// The flat start request without a name. Its id has no hyphens, so tests that compare the id also
// check that it's normalised.
const json kStart = json::parse(R"({"account_id":"0F8E2B1C11114A2B9C3D123456789ABC","direction":"bidi",
  "local_dir":"/l","remote_dir":"/r","remote_user":"u","remote_host":"localhost"})");

// Does for start requests what read_error does for specifications.
std::string start_error(const json& v) {
    auto r = StartSyncSpec::deserialize(v);
    return r ? std::string("<read>") : r.error().message();
}

TEST(StartSyncSpecRead, DefaultsAndFailures) {
    // The same document is read twice so that the two default names can be compared.
    auto a = StartSyncSpec::deserialize(kStart);
    auto b = StartSyncSpec::deserialize(kStart);
    ASSERT_TRUE(a && b);
    // A missing name is filled in with 36 characters, the length of a hyphenated UUID, and differs
    // between reads. A fixed default would fail the next check.
    EXPECT_EQ(a->name.size(), 36u);
    EXPECT_NE(a->name, b->name);
    EXPECT_EQ(a->account_id.to_string(), "0f8e2b1c-1111-4a2b-9c3d-123456789abc");
    EXPECT_FALSE(a->token || a->mode || a->include || a->tags || a->tcp_port);
    // A null token counts as absent, a negative port is accepted and the unknown key x is ignored.
    EXPECT_TRUE(StartSyncSpec::deserialize(with(kStart, {{"token", nullptr}, {"mode", "one_time"}, {"tcp_port", -1}, {"x", {1}}})));

    json no_host = kStart;
    no_host.erase("remote_host");
    json arr21 = json::array();
    for (int i = 0; i < 21; ++i) arr21.push_back(nullptr);
    json arr23 = json::array({"n", "0f8e2b1c-1111-4a2b-9c3d-123456789abc", "push", "/l", "/r", "u", "h"});
    while (arr23.size() < 23) arr23.push_back(nullptr);
    // The default name applies only when the member is absent; an explicit null is refused. This
    // also fits the empty array being reported as length 1, not 0: position 0, the name, has a
    // default, so position 1, the account id, is the first one that can't be filled. The all-null
    // array fails at its first element, before its length counts.
    const std::vector<std::pair<json, std::string>> cases = {
        {no_host, "missing field `remote_host`"},
        {with(kStart, {{"name", nullptr}}), "invalid type: null, expected a string"},
        {with(kStart, {{"direction", "Bidi"}}), "unknown variant `Bidi`, expected one of `bidi`, `pull`, `push`"},
        {with(kStart, {{"tcp_port", 33001.0}}), "invalid type: floating point `33001.0`, expected i64"},
        {with(kStart, {{"dral_port", json::parse("9223372036854775808")}}),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with(kStart, {{"include", {1}}}), "invalid type: integer `1`, expected a string"},
        {with(kStart, {{"reset", "true"}}), "invalid type: string \"true\", expected a boolean"},
        {json::array(), "invalid length 1, expected struct StartSyncSpec with 22 elements"},
        {arr21, "invalid type: null, expected a string"},
        {arr23, "invalid length 23, expected fewer elements in array"},
        {json(true), "invalid type: boolean `true`, expected struct StartSyncSpec"},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(start_error(value), message);
    }
    // Valid required members let the read get as far as the missing last position, so this time
    // the length is what's reported.
    json arr21ok = json::array({"n", "0f8e2b1c-1111-4a2b-9c3d-123456789abc", "push", "/l", "/r", "u", "h"});
    while (arr21ok.size() < 21) arr21ok.push_back(nullptr);
    EXPECT_EQ(start_error(arr21ok), "invalid length 21, expected struct StartSyncSpec with 22 elements");
}

TEST(StartSyncSpecTranslate, MembersLandInTheirPlaces) {
    // Sets nearly every kind of member once, with distinct values, so that a swap shows in the
    // text: tcp_port 22 must end up as the remote port and dral_port 33002 as the transport's
    // udp_port. The single private key becomes a list of one, and the include filters come before
    // the exclude ones.
    auto r = StartSyncSpec::deserialize(with(kStart, json::parse(R"({"name":"n","include":["X","Y"],"exclude":["Z"],
      "remote_private_key":"/k/id","dral_port":33002,"tcp_port":22,"token":"t","remote_password":"p",
      "reset":true,"tags":{"k":[1]},"local_db_dir":"/db","mode":"continuous"})")));
    ASSERT_TRUE(r);
    auto s = r->to_sync_spec();
    EXPECT_EQ(*s.serialize(),
              R"({"name":"n","account_id":"0f8e2b1c-1111-4a2b-9c3d-123456789abc","direction":"bidi",)"
              R"("local":{"path":"/l"},"remote":{"host":"localhost","pass":"p","path":"/r","port":22,)"
              R"("private_key_paths":["/k/id"],"token":"t","user":"u"},)"
              R"("filters":[{"rule":"include","value":"X"},{"rule":"include","value":"Y"},{"rule":"exclude","value":"Z"}],)"
              R"("local_db_dir":"/db","mode":"continuous","reset":true,"tags":{"k":[1]},"transport":{"udp_port":33002}})");
    // Empty include and exclude lists give no filters member at all, not an empty list. Likewise,
    // no private key gives no key list, and no dral_port leaves the transport equal to a default
    // one.
    auto empty = StartSyncSpec::deserialize(with(kStart, {{"include", json::array()}, {"exclude", json::array()}}))->to_sync_spec();
    EXPECT_FALSE(empty.filters);
    EXPECT_FALSE(empty.remote.private_key_paths);
    EXPECT_EQ(empty.transport, Transport{});
}

TEST(MergeJson, Cases) {
    // Each row holds target, overlay and result. Objects merge key by key at every depth, arrays
    // are appended with duplicates kept, so [1,2] and [2,3] give [1,2,2,3], and any other pairing
    // takes the overlay. A null overlay replaces the value instead of deleting the key. In the
    // first row c goes from 1 to 2, d grows to [1,2], e is added as null and a is untouched.
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {R"({"a":1,"b":{"c":1,"d":[1]}})", R"({"b":{"c":2,"d":[2]},"e":null})", R"({"a":1,"b":{"c":2,"d":[1,2]},"e":null})"},
        {"[1,2]", "[2,3]", "[1,2,2,3]"},
        {R"({"k":[1]})", R"({"k":"s"})", R"({"k":"s"})"},
        {R"({"k":"s"})", R"({"k":[1]})", R"({"k":[1]})"},
        {R"({"x":1})", "null", "null"},
        {"null", R"({"x":1})", R"({"x":1})"},
        {"[1]", R"({"k":1})", R"({"k":1})"},
        {R"({"k":1})", "[1]", "[1]"},
        {R"({"k":1})", "{}", R"({"k":1})"},
        {"[1]", "[]", "[1]"},
        {R"("s")", "{}", "{}"},
        {R"({"Name":1})", R"({"name":2})", R"({"Name":1,"name":2})"},
        {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3}}})", R"({"a":{"b":{"c":3,"d":2}}})"},
    };
    for (const auto& [target, overlay, expected] : cases) {
        json t = json::parse(target);
        // The merge changes its first argument in place, so each row parses a fresh target.
        merge_json(t, json::parse(overlay));
        EXPECT_EQ(t, json::parse(expected)) << target << " + " << overlay;
    }
}

TEST(RedactSecrets, AtAnyDepth) {
    // Secrets are found by key name, also in objects inside arrays. The whole value is replaced
    // whatever its type, so the object under the inner pass becomes a plain string, while other
    // keys such as mirror keep their values.
    auto v = redact_secrets(json::parse(R"({"pass":"a","remote":{"token":"b","x":[{"cookie":"c","pass":{"y":1}}]},"mirror":true})"));
    EXPECT_EQ(v, json::parse(R"({"pass":"<redacted>","remote":{"token":"<redacted>","x":[{"cookie":"<redacted>","pass":"<redacted>"}]},"mirror":true})"));
}

}  // namespace
