/*
 * Checks how prepare_transfer_spec turns a request into a draft and how from_draft turns a draft
 * into a stored record. Most tests build a request with base_spec and user settings with settings,
 * pass both through prepare, and look at the two copies in the draft: request stays what the
 * caller asked for plus the identifier tags, while spec also takes in the user's settings and the
 * defaults. The record tests carry on from the draft to the secrets set aside and back to a
 * request that can be prepared again. A last test covers the text type that holds those secrets.
 * Each test builds its own inputs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <limits>
#include <set>

#include "transfer_exports/draft_transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include <nlohmann/json.hpp>

namespace te = transfer_exports;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Leaves every optional field unset, so a test can tell a default filled in by the preparation
// from a value it set itself.
te::TransferSpec base_spec(te::Direction direction = te::Direction::Send) {
    te::TransferSpec s;
    s.direction = direction;
    s.remote_host = "host";
    s.remote_user = "user";
    return s;
}

// The download folder is only ever compared as text here. Tests that need another setting change
// the returned copy.
te::DraftSettings settings() {
    te::DraftSettings s;
    s.download_dir = "/home/u/Downloads";
    return s;
}

// Meant for requests that have to succeed; tests that expect a refusal call prepare_transfer_spec
// themselves and look at the error. The arguments are taken by value, so a test can change one
// request and prepare it again and again.
te::DraftTransfer prepare(te::TransferSpec spec, te::DraftSettings s = settings(), te::DesktopSpec desktop = {}) {
    auto r = te::prepare_transfer_spec(std::move(spec), std::move(desktop), "app", std::move(s));
    if (!r) ADD_FAILURE() << r.error().display();
    return std::move(*r);
}

// Needs tags to be set. A missing key or an identifier that is not a string throws, which gtest
// reports as a failed test.
std::string xfer_id(const te::TransferSpec& s) { return s.tags->at("orvane").at("xfer_id").get<std::string>(); }
// Comparing the tags as JSON values makes the order of their keys irrelevant.
json tags_of(const te::TransferSpec& s) { return json(*s.tags); }
te::Tags tags_from(const json& v) { return v.get<te::Tags>(); }

// A request without tags gets a random identifier in the usual version 4 UUID text form, written
// in lower case.
TEST(DraftTransfer, NewTransferIdentifier) {
    auto a = prepare(base_spec());
    auto b = prepare(base_spec());
    ASSERT_TRUE(a.request.tags);
    const std::string id = xfer_id(a.request);
    EXPECT_EQ(tags_of(a.request), (json{{"orvane", {{"xfer_id", id}}}}));
    // Both copies must carry the same identifier, since the record is later built from one draft
    // holding the two.
    EXPECT_EQ(tags_of(a.spec), tags_of(a.request));
    // 32 hex digits and 4 dashes make 36 characters; the dashes sit at 8, 13, 18 and 23.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
    // Position 14 holds the UUID version. Position 19 holds the variant, whose top bits are 10,
    // which leaves only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // The same request prepared twice makes two different transfers.
    EXPECT_NE(id, xfer_id(b.request));
}

// An identifier already in the tags is never replaced, and neighbouring tags survive. That is what
// lets a stored record be prepared again and still be the same transfer.
TEST(DraftTransfer, ExistingIdentifierAndTagsAreKept) {
    const json tags = {{"orvane", {{"xfer_id", "abc"}, {"k", 1}}}, {"other", true}};
    auto spec = base_spec();
    spec.tags = tags_from(tags);
    auto draft = prepare(spec);
    EXPECT_EQ(tags_of(draft.request), tags);
    // The draft is moved into the record, so its tags have to be compared before this step.
    auto record = te::TransferProperties::from_draft(std::move(draft));
    EXPECT_EQ(record.id, "abc");
    auto again = prepare(record.spec_with_secrets());
    EXPECT_EQ(tags_of(again.request), tags);
    EXPECT_EQ(te::TransferProperties::from_draft(std::move(again)).id, "abc");
}

TEST(DraftTransfer, TagsThatCannotCarryAnIdentifierAreRefused) {
    // In turn: the section is a string, the identifier is a number, the identifier is null, and
    // the section is an array. A null identifier counts as a wrong value, not as a missing one
    // that would be filled in.
    for (const json& tags : {json{{"orvane", "text"}}, json{{"orvane", {{"xfer_id", 5}}}},
                             json{{"orvane", {{"xfer_id", nullptr}}}}, json{{"orvane", json::array()}}}) {
        auto spec = base_spec();
        spec.tags = tags_from(tags);
        auto r = te::prepare_transfer_spec(std::move(spec), {}, "app", settings());
        // Has to stop the test, because the next line reads the error, which exists only when the
        // preparation failed.
        ASSERT_FALSE(r) << tags.dump();
        EXPECT_EQ(r.error().kind(), te::DraftError::Kind::InvalidTransferId);
    }
}

// Objects merge key by key at every depth and arrays are appended to. In other pairings the source
// replaces the target, and null is a value like the rest: merged over {"a": 1} it leaves null.
TEST(DraftTransfer, MergeJsonRules) {
    struct Case {
        json target, source, expected;
    } cases[] = {
        {json::array({1}), json::array({2, 3}), json::array({1, 2, 3})},
        {json{{"a", 1}}, json("x"), json("x")},
        {json{{"a", 1}}, nullptr, nullptr},
        {json(5), json{{"a", 1}}, json{{"a", 1}}},
        {json{{"a", {{"b", 1}}}, {"k", json::array({1})}},
         json{{"a", {{"c", 2}}}, {"k", json::array({2})}, {"n", true}},
         json{{"a", {{"b", 1}, {"c", 2}}}, {"k", json::array({1, 2})}, {"n", true}}},
        {json{{"a", {{"b", 1}}}}, json{{"a", 7}}, json{{"a", 7}}},
    };
    for (auto& c : cases) {
        // Merges into a copy, so a failure message can still print the target as it was.
        json t = c.target;
        te::merge_json(t, c.source);
        EXPECT_EQ(t, c.expected) << c.target.dump() << " <- " << c.source.dump();
    }
}

// The custom parameters are the base and the request is merged over them, so the request wins
// wherever both give a value.
TEST(DraftTransfer, CustomParametersFillWhatTheRequestLeavesOut) {
    auto s = settings();
    // Tags are an object on both sides, so the custom x and the generated identifier end up side
    // by side.
    s.custom_transfer_args = json{{"target_rate_kbps", 5000}, {"tags", {{"x", 1}}}};
    auto draft = prepare(base_spec(), s);
    EXPECT_EQ(draft.spec.target_rate_kbps, 5000u);
    EXPECT_EQ(draft.spec.tags->at("x"), 1);
    EXPECT_TRUE(draft.spec.tags->at("orvane").contains("xfer_id"));
    // The custom rate reaches only spec. The caller's request stays as it was, so later changes to
    // the custom parameters can still take effect when it is prepared again.
    EXPECT_FALSE(draft.request.target_rate_kbps);

    auto spec = base_spec();
    spec.target_rate_kbps = 100;
    // Both sides give a rate: the request's 100 beats the custom 5000.
    EXPECT_EQ(prepare(spec, s).spec.target_rate_kbps, 100u);
}

// Follows from merging arrays by appending: the custom list is the target, so its entry a stands
// before the request's b.
TEST(DraftTransfer, CustomPathsComeFirst) {
    auto s = settings();
    s.custom_transfer_args = json{{"paths", json::array({{{"source", "a"}}})}};
    auto spec = base_spec();
    spec.paths = {{"b", std::nullopt}};
    auto draft = prepare(spec, s);
    EXPECT_EQ(draft.spec.paths, (std::vector<te::Path>{{"a", std::nullopt}, {"b", std::nullopt}}));
    EXPECT_EQ(draft.request.paths, spec.paths);
}

// Valid JSON that is not an object is passed over without even a log line, unlike an object whose
// fields have the wrong type.
TEST(DraftTransfer, NonObjectCustomParametersHaveNoEffect) {
    for (const json& args : {json("text"), json(5), json::array({1, 2})}) {
        auto s = settings();
        s.custom_transfer_args = args;
        testing::internal::CaptureStderr();
        auto draft = prepare(base_spec(), s);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("custom transfer parameters"), std::string::npos) << log;
        // Starts from draft.request, which already carries an identifier. A fresh request would
        // get another one and the two specs could never be equal.
        auto plain = prepare(draft.request, settings());
        EXPECT_EQ(draft.spec, plain.spec);
    }
}

// One unreadable field discards the whole set. The cipher is valid by itself, yet it must not be
// applied either, so a transfer never runs with half of the custom parameters.
TEST(DraftTransfer, CustomParametersThatDoNotReadAreDroppedWhole) {
    auto s = settings();
    s.custom_transfer_args = json{{"target_rate_kbps", "fast"}, {"cipher", "aes-128"}};
    testing::internal::CaptureStderr();
    auto draft = prepare(base_spec(), s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to apply global custom transfer parameters: "), std::string::npos) << log;
    EXPECT_FALSE(draft.spec.cipher);
    EXPECT_FALSE(draft.spec.target_rate_kbps);
}

TEST(DraftTransfer, DecryptingDownloadsFailOnBadPassphrase) {
    auto spec = base_spec(te::Direction::Receive);
    spec.content_protection = te::ContentProtection::Decrypt;
    // The default applies only when all three hold: a download, decryption, and no value in the
    // request.
    EXPECT_EQ(prepare(spec).spec.fail_bad_filepass, true);
    // An explicit false is a choice and must survive, which is why the field is optional and not a
    // plain bool.
    spec.fail_bad_filepass = false;
    EXPECT_EQ(prepare(spec).spec.fail_bad_filepass, false);
    // The check below asks that the optional holds no value, so the false set above has to be
    // cleared first.
    spec.fail_bad_filepass.reset();
    spec.content_protection = te::ContentProtection::Encrypt;
    EXPECT_FALSE(prepare(spec).spec.fail_bad_filepass);
    auto up = base_spec();
    up.content_protection = te::ContentProtection::Decrypt;
    EXPECT_FALSE(prepare(up).spec.fail_bad_filepass);
}

TEST(DraftTransfer, DownloadsGoUnderTheDownloadFolder) {
    auto s = settings();
    s.download_dir = R"(C:\Users\u\Downloads)";
    auto spec = base_spec(te::Direction::Receive);
    // With no root in the request, the folder is used exactly as configured, backslashes included.
    EXPECT_EQ(prepare(spec, s).spec.destination_root, R"(C:\Users\u\Downloads)");
    spec.destination_root = R"(in\box)";
    // Once a root is joined on, the whole path is written with forward slashes.
    EXPECT_EQ(prepare(spec, s).spec.destination_root, "C:/Users/u/Downloads/in/box");
    // A backslash in the root separates folders even when the download folder is a Posix path.
    EXPECT_EQ(prepare(spec).spec.destination_root, "/home/u/Downloads/in/box");

    te::DesktopSpec absolute;
    absolute.use_absolute_destination_path = true;
    // With absolute destinations the root passes through untouched, and on the next line an unset
    // root stays unset instead of becoming the download folder.
    EXPECT_EQ(prepare(spec, s, absolute).spec.destination_root, R"(in\box)");
    EXPECT_FALSE(prepare(base_spec(te::Direction::Receive), s, absolute).spec.destination_root);

    // An upload's root lies on the remote side, so the local download folder has no part in it.
    auto up = base_spec();
    up.destination_root = "remote/dir";
    EXPECT_EQ(prepare(up, s).spec.destination_root, "remote/dir");
}

TEST(DraftTransfer, DownloadRootCannotLeaveTheDownloadFolder) {
    // Besides plain climbs there is a root that goes one folder down and two up, ending outside,
    // then a drive path and a network share. The Windows forms are refused although the download
    // folder here is a Posix path.
    for (const char* root : {"..", "../etc", R"(a\..\..\x)", R"(C:\Windows)", R"(\\server\share)"}) {
        auto spec = base_spec(te::Direction::Receive);
        spec.destination_root = root;
        auto r = te::prepare_transfer_spec(spec, {}, "app", settings());
        ASSERT_FALSE(r) << root;
        EXPECT_EQ(r.error().kind(), te::DraftError::Kind::DestinationOutside);
        // The limit belongs to relative roots: with absolute destinations the very same roots are
        // accepted.
        te::DesktopSpec absolute;
        absolute.use_absolute_destination_path = true;
        EXPECT_TRUE(te::prepare_transfer_spec(spec, absolute, "app", settings())) << root;
    }
    // A lone slash stands for the download folder itself and adds no trailing slash.
    auto spec = base_spec(te::Direction::Receive);
    spec.destination_root = "/";
    EXPECT_EQ(prepare(spec).spec.destination_root, "/home/u/Downloads");
}

// The proxy is replaced as a whole. Address, user name and password all come from the settings, so
// the request's own credentials are never sent to the user's proxy.
TEST(DraftTransfer, UserProxyReplacesTheRequestsProxy) {
    auto spec = base_spec();
    spec.dral_proxy = te::DralProxy{"dnat://own:1", "me", "pw"};
    auto s = settings();
    s.dral_proxy_enabled = true;
    s.dral_proxy_url = "dnats://proxy.example:9092";
    s.dral_proxy_username = "user";
    s.dral_proxy_password = foundation::SecretText("secret");
    EXPECT_EQ(prepare(spec, s).spec.dral_proxy, (te::DralProxy{"dnats://proxy.example:9092", "user", "secret"}));
    // With the user's proxy switched off, the request's proxy is kept.
    EXPECT_EQ(prepare(spec).spec.dral_proxy, spec.dral_proxy);
}

// Both defaults go into spec only. ResumePolicy::None and false are values the caller chose, not
// absences, so neither default overrides them.
TEST(DraftTransfer, ResumeAndJobSizeDefaults) {
    auto d = prepare(base_spec());
    EXPECT_EQ(d.spec.resume_policy, te::ResumePolicy::SparseChecksum);
    EXPECT_EQ(d.spec.precalculate_job_size, true);
    EXPECT_FALSE(d.request.resume_policy);
    auto spec = base_spec();
    spec.resume_policy = te::ResumePolicy::None;
    spec.precalculate_job_size = false;
    d = prepare(spec);
    EXPECT_EQ(d.spec.resume_policy, te::ResumePolicy::None);
    EXPECT_EQ(d.spec.precalculate_job_size, false);
}

TEST(DraftTransfer, MultiSessionTable) {
    using Opt = std::optional<std::uint64_t>;
    // The request's session count beats the 3 from the settings. A count of 0 drops both fields
    // and logs that the server disabled the feature, while the user's own switch being off drops
    // both silently. With splitting off the threshold is dropped even if the request gave one.
    struct Case {
        bool enabled, split;
        Opt sessions, threshold;          // in the request
        Opt want_sessions, want_threshold;
        bool logs_disabled;
    } cases[] = {
        {true, true, {}, {}, 3, 100000000, false},
        {true, true, 5, 20, 5, 20, false},
        {true, true, 0, 20, {}, {}, true},
        {true, false, {}, 20, 3, {}, false},
        {true, false, 4, {}, 4, {}, false},
        {false, true, 5, 20, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.multi_session_enabled = c.enabled;
        s.number_of_sessions = 3;
        s.split_files_enabled = c.split;
        // The setting is multiplied by 1000, giving the 100000000 wanted in the first row. A
        // threshold from the request, such as 20, is passed on unscaled.
        s.file_size_threshold = 100000;
        auto spec = base_spec();
        spec.multi_session = c.sessions;
        spec.multi_session_threshold = c.threshold;
        testing::internal::CaptureStderr();
        auto d = prepare(spec, s);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.spec.multi_session, c.want_sessions);
        EXPECT_EQ(d.spec.multi_session_threshold, c.want_threshold);
        EXPECT_EQ(log.find("Multi-session is disabled by server.") != std::string::npos, c.logs_disabled) << log;
    }
}

TEST(DraftTransfer, HugeFileSizeThresholdSaturates) {
    auto s = settings();
    s.multi_session_enabled = true;
    s.split_files_enabled = true;
    // Times 1000 this exceeds 64 bits. The result has to stop at the maximum, since a wrapped
    // product would be an unrelated, smaller threshold.
    s.file_size_threshold = std::numeric_limits<std::uint64_t>::max() / 10;
    EXPECT_EQ(prepare(base_spec(), s).spec.multi_session_threshold, std::numeric_limits<std::uint64_t>::max());
}

TEST(DraftTransfer, TargetRateTable) {
    using Opt = std::optional<std::uint64_t>;
    // An enabled limit lowers the cap, and the cap lowers the target: limit 10000, cap 8000,
    // target 9000 gives 8000 for both. A cap of 0 in the request yields to an enabled limit. An
    // unset target takes a cap above 0, but stays unset under a cap of 0. With the limit off, a
    // cap of 0 leaves a target of 6000 alone.
    struct Case {
        te::Direction direction;
        bool enabled;
        std::uint64_t limit;
        Opt cap, target, want_cap, want_target;
    } cases[] = {
        {te::Direction::Send, true, 10000, {}, {}, 10000, 10000},
        {te::Direction::Send, true, 10000, {}, 5000, 10000, 5000},
        {te::Direction::Send, true, 10000, {}, 20000, 10000, 10000},
        {te::Direction::Send, true, 10000, 8000, 9000, 8000, 8000},
        {te::Direction::Send, true, 10000, 0, {}, 10000, 10000},
        {te::Direction::Send, true, 10000, 20000, 15000, 10000, 10000},
        {te::Direction::Send, false, 10000, 8000, {}, 8000, 8000},
        {te::Direction::Send, false, 10000, {}, {}, {}, {}},
        {te::Direction::Send, false, 10000, 8000, 6000, 8000, 6000},
        {te::Direction::Send, false, 10000, 0, 6000, 0, 6000},
        {te::Direction::Send, true, 0, {}, 500, 0, 0},
        {te::Direction::Send, true, 0, {}, {}, 0, {}},
        {te::Direction::Receive, true, 7000, {}, {}, 7000, 7000},
    };
    for (const auto& c : cases) {
        auto s = settings();
        // The other direction's settings must not count.
        s.upload_target_kbps_enabled = c.direction == te::Direction::Send ? c.enabled : !c.enabled;
        s.upload_target_kbps = c.direction == te::Direction::Send ? c.limit : 1;
        s.download_target_kbps_enabled = c.direction == te::Direction::Receive ? c.enabled : !c.enabled;
        // The other direction is switched on exactly when the tested one is off, and its limit is
        // 1, so a mix-up would show as a rate of 1.
        s.download_target_kbps = c.direction == te::Direction::Receive ? c.limit : 1;
        auto spec = base_spec(c.direction);
        spec.target_rate_cap_kbps = c.cap;
        spec.target_rate_kbps = c.target;
        auto d = prepare(spec, s);
        // The 99 only marks an unset value in the failure message.
        EXPECT_EQ(d.spec.target_rate_cap_kbps, c.want_cap) << "cap " << c.cap.value_or(99) << " target " << c.target.value_or(99);
        EXPECT_EQ(d.spec.target_rate_kbps, c.want_target) << "cap " << c.cap.value_or(99) << " target " << c.target.value_or(99);

        // With the rate settings ignored, cap and target come out as the request gave them. Even
        // an unset target is not filled from the cap.
        te::DesktopSpec ignore;
        ignore.ignore_rate_settings = true;
        auto kept = prepare(spec, s, ignore);
        EXPECT_EQ(kept.spec.target_rate_cap_kbps, c.cap);
        EXPECT_EQ(kept.spec.target_rate_kbps, c.target);
    }
}

TEST(DraftTransfer, ObfuscationFailureEndsThePreparation) {
    auto spec = base_spec();
    spec.obfuscate_file_names = true;
    // No such file is needed: the given destination is reported before a missing source would be.
    spec.paths = {{"/some/file", "/dest"}};
    auto r = te::prepare_transfer_spec(spec, {}, "app", settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), te::DraftError::Kind::Obfuscation);
    EXPECT_EQ(r.error().display(), "obfuscate_file_names is enabled, but destination is specified.");

    // Downloads are never obfuscated, whatever their entries hold.
    auto down = base_spec(te::Direction::Receive);
    down.obfuscate_file_names = true;
    down.paths = {{"/remote/file", "/dest"}};
    // The same flag and a given destination are fine here, and the paths come out unchanged.
    EXPECT_EQ(prepare(down).spec.paths, down.paths);
}

TEST(DraftTransfer, UploadNamesAreObfuscated) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("ov_draft_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // preparation looks at it.
    std::ofstream(dir / "report.pdf") << "x";
    auto spec = base_spec();
    spec.obfuscate_file_names = true;
    spec.paths = {{(dir / "report.pdf").string(), std::nullopt}};
    auto d = prepare(spec);
    // Nothing below needs the disk, so the folder goes before the checks.
    fs::remove_all(dir);
    // Only the stem is encoded; the extension stays readable and the result starts at the root.
    EXPECT_EQ(d.spec.paths, (std::vector<te::Path>{{(dir / "report.pdf").string(), "/cmVwb3J0.pdf"}}));
    EXPECT_EQ(d.request.paths, spec.paths);
}

TEST(TransferRecord, FromDraftSetsSecretsAside) {
    auto spec = base_spec();
    // Empty but set. It must be treated as a secret all the same, so that it comes back as an
    // empty password and not as a missing one.
    spec.remote_password = "";
    spec.token = "tok";
    spec.content_protection_password = "cpp";
    spec.ssh_private_key = "-----KEY-----";
    spec.ssh_private_key_passphrase = "phrase";
    spec.dral_proxy = te::DralProxy{"dnat://p:1", "me", "proxy-pw"};
    spec.target_rate_kbps = 300;
    spec.lock_target_rate_kbps = true;
    auto s = settings();
    s.upload_target_kbps_enabled = true;
    s.upload_target_kbps = 1000;
    auto record = te::TransferProperties::from_draft(prepare(spec, s));

    // The marker replaces only values that are present. A field that was never set, such as the
    // cookie, stays unset.
    const auto& kept = record.input_spec;
    EXPECT_EQ(kept.remote_password, "{REDACTED}");
    EXPECT_EQ(kept.token, "{REDACTED}");
    EXPECT_EQ(kept.content_protection_password, "{REDACTED}");
    EXPECT_EQ(kept.ssh_private_key, "{REDACTED}");
    EXPECT_EQ(kept.ssh_private_key_passphrase, "{REDACTED}");
    EXPECT_EQ(kept.dral_proxy->password, "{REDACTED}");
    EXPECT_FALSE(kept.cookie);
    ASSERT_TRUE(record.secrets.remote_password);
    EXPECT_EQ(record.secrets.remote_password->expose(), "");
    EXPECT_EQ(record.secrets.token->expose(), "tok");

    // The kept request is the caller's, not the prepared copy.
    EXPECT_FALSE(kept.resume_policy);
    EXPECT_EQ(kept.target_rate_kbps, 300u);
    // These rates come from the prepared copy: the cap is the user's 1000, the target the
    // request's 300, and the lock the request's flag.
    EXPECT_EQ(record.bandwidth_rate, (te::BandwidthRateProperties{1000, 300, true}));

    // Prepared again, with the user's proxy off, the request sends its real secrets.
    auto restored = record.spec_with_secrets();
    EXPECT_EQ(restored.remote_password, "");
    EXPECT_EQ(restored.token, "tok");
    EXPECT_EQ(restored.content_protection_password, "cpp");
    EXPECT_EQ(restored.ssh_private_key, "-----KEY-----");
    EXPECT_EQ(restored.ssh_private_key_passphrase, "phrase");
    auto again = prepare(restored);
    EXPECT_EQ(again.spec.dral_proxy->password, "proxy-pw");
    EXPECT_EQ(again.spec.ssh_private_key, "-----KEY-----");
}

TEST(TransferRecord, FromDraftFillsTheRecord) {
    auto spec = base_spec();
    // For the proxy an empty password counts as none: it is neither replaced by the marker nor set
    // aside, unlike an empty remote password.
    spec.dral_proxy = te::DralProxy{"dnat://p:1", "me", ""};
    te::DesktopSpec desktop;
    desktop.allow_dialogs = true;
    auto s = settings();
    s.download_dir = "/dl/here";
    // Read before the record is made, so that its time can only be equal or later.
    const auto before = std::chrono::system_clock::now();
    auto record = te::TransferProperties::from_draft(prepare(spec, s, desktop));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_EQ(record.input_spec.dral_proxy->password, "");
    EXPECT_FALSE(record.secrets.dral_proxy_password);
    EXPECT_FALSE(record.secrets.remote_password);
    EXPECT_FALSE(record.input_spec.remote_password);
    // The request names no destination, so the record shows the download folder, even for an
    // upload.
    EXPECT_EQ(record.destination_root, "/dl/here");
    EXPECT_EQ(record.app_id, "app");
    EXPECT_EQ(record.desktop_settings.allow_dialogs, true);
    // The field is compared as milliseconds since the epoch, with one minute of room for a slow
    // run.
    EXPECT_GE(record.add_time_usec, ms);
    EXPECT_LT(record.add_time_usec, ms + 60'000);
    EXPECT_EQ(record.status, te::TransferStatus::New);
    EXPECT_EQ(record.previous_status, te::TransferStatus::New);
    // Without a cap or a target the record holds zeros, not missing values.
    EXPECT_EQ(record.bandwidth_rate, (te::BandwidthRateProperties{0, 0, false}));
    EXPECT_TRUE(record.file_stats.empty());
    EXPECT_TRUE(record.session_data.empty());
    EXPECT_EQ(record.file_counts, te::FileCounts{});
    EXPECT_FALSE(record.error_code);
}

TEST(TransferRecordDeathTest, DraftWithoutTags) {
    // Built by hand, past the preparation that would have added tags. Without them there is no
    // identifier for the record, so from_draft ends the process.
    te::DraftTransfer draft{base_spec(), base_spec(), settings(), "app", {}};
    // The statement runs in a child process, so the move and the abort do not touch this one.
    EXPECT_DEATH(te::TransferProperties::from_draft(std::move(draft)), "`tags` should be set.");
}

}  // namespace

namespace {

TEST(SecretText, CopiesMovesAndWipes) {
    // Longer than the usual in-place buffer of a string, so copying and moving have to deal with
    // heap storage too.
    foundation::SecretText a("pass-word-longer-than-small-buffer");
    foundation::SecretText b = a;
    EXPECT_EQ(b.expose(), a.expose());
    foundation::SecretText c = std::move(a);
    EXPECT_EQ(c.expose(), "pass-word-longer-than-small-buffer");
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret is left wiped and empty
    // A shorter secret assigned over a longer one must leave nothing of the old text readable
    // through expose.
    b = foundation::SecretText("short");
    EXPECT_EQ(b.expose(), "short");
    b.wipe();
    EXPECT_TRUE(b.empty());

    // Copying the settings has to copy the secret inside them, since the tests and the preparation
    // pass settings by value.
    te::DraftSettings s;
    s.dral_proxy_password = foundation::SecretText("pw");
    te::DraftSettings copy = s;
    EXPECT_EQ(copy.dral_proxy_password.expose(), "pw");
}

}  // namespace
