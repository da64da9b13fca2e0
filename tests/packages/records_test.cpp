/*
 * Covers how package settings are read and written back, how package lists are filtered, how
 * download specifications are merged, checked and prepared, and how inbox times and status are
 * written out. The checks run in process on literal values, and the inbox preparation test also
 * uses a temporary folder. The transfer tests build their input with the download helper.
 * merge_custom_package_parameters returns its result and leaves the caller's spec alone, while
 * check_package_spec and prepare_package_specs edit the specs they are given.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "packages/packages.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace packages;
using nlohmann::json;
using transfer_exports::TransferSpec;
namespace fs = std::filesystem;

// Reading is strict about the types of known members, yet unknown top-level members must survive a
// read and a write. The first table pins the error texts, the second half the round trip.
TEST(AutomationSettings, ReadsStrictlyAndKeepsUnknownMembers) {
    struct Case {
        json value;
        std::string error;  // empty: reads
    };
    // In these initializer lists a brace list made only of pairs that start with a string becomes
    // an object, and any other list an array. So {{{"note", 1}}} is an array holding one object.
    // The settings themselves must be an object, but a package operation may also be a plain
    // array, and then it needs exactly 5 elements.
    const Case cases[] = {
        {{{"file_operations", json::array()}, {"package_operations", json::array()}}, ""},
        {json::object(), "missing field `file_operations`"},
        {{{"file_operations", json::array()}}, "missing field `package_operations`"},
        {json::array(), "invalid type: sequence, expected struct AutomationSettings"},
        {nullptr, "invalid type: unit value, expected struct AutomationSettings"},
        {{{"file_operations", nullptr}, {"package_operations", json::array()}},
         "invalid type: unit value, expected a sequence"},
        {{{"file_operations", json::array()}, {"package_operations", json::array()}, {"overwrite", "true"}},
         "invalid type: string \"true\", expected a boolean"},
        {{{"file_operations", json::array()}, {"package_operations", json::array()}, {"direction", "down"}},
         "unknown variant `down`, expected one of `UP`, `DOWN`, `BOTH`"},
        {{{"file_operations", json::array()}, {"package_operations", {{{"note", 1}}}}}, "missing field `inbox_id`"},
        {{{"file_operations", json::array()}, {"package_operations", {{"w1", nullptr, "MY", nullptr}}}},
         "invalid length 4, expected struct AutomationPackageOperation with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = AutomationSettings::from_value(c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.value.dump() << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.value.dump();
            EXPECT_EQ(r.error().message(), c.error) << c.value.dump();
        }
    }

    // The first operation is in array form, with its values taken by position: "w1" is the
    // workspace, "MY" the inbox and the last one the enabled flag. The direction uses the object
    // form, a variant name with a null value. "Overwrite" differs from "overwrite" only in case
    // and so counts as an unknown member.
    const json stored = {{"file_operations", json::array()},
                         {"package_operations", {{"w1", nullptr, "MY", nullptr, true}, {{"inbox_id", "S"}, {"note", 1}}}},
                         {"direction", {{"DOWN", nullptr}}},
                         {"overwrite", nullptr},
                         {"Overwrite", true},
                         {"last_sync_status", {{"status", "idle"}}},
                         {"note", nullptr},
                         {"packages_custom_transfer_args", "not json"}};
    auto s = AutomationSettings::from_value(stored);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->direction, AutomationDirection::Down);
    EXPECT_FALSE(s->overwrite);
    EXPECT_EQ(s->package_operations.at(0).workspace_id, "w1");
    EXPECT_EQ(s->package_operations.at(0).enabled, true);
    // Writing back normalizes: the array row becomes an object, the direction a plain string, and
    // known members that were null are left out. An unknown null such as the top-level "note"
    // stays, whereas the "note" inside an operation is dropped.
    EXPECT_EQ(s->to_value(),
              (json{{"file_operations", json::array()},
                    {"package_operations", {{{"workspace_id", "w1"}, {"inbox_id", "MY"}, {"enabled", true}}, {{"inbox_id", "S"}}}},
                    {"direction", "DOWN"},
                    {"Overwrite", true},
                    {"last_sync_status", {{"status", "idle"}}},
                    {"note", nullptr},
                    {"packages_custom_transfer_args", "not json"}}));
}

TEST(PackageHelpers, NamesAndComponents) {
    // Each replaced character becomes one underscore, so the length is kept. The dot, colon, slash
    // and the eight characters between b and x are replaced; spaces, angle brackets, the question
    // mark and non-ASCII letters pass through.
    EXPECT_EQ(clean_name(std::string("Team: A/B")), "Team_ A_B");
    EXPECT_EQ(clean_name(std::string("a.b\"*;=[\\]|x<y>? é")), "a_b________x<y>? é");
    EXPECT_EQ(clean_name(std::nullopt), "");
    EXPECT_EQ(debug_text(std::nullopt), "None");
    // Quotes and line breaks come out escaped, so a title with a line break still gives a single
    // line of text.
    EXPECT_EQ(debug_text(std::string("a\"b\n")), "Some(\"a\\\"b\\n\")");
    // Both slash kinds separate components, and trailing separators and "." are skipped: "x/./"
    // gives "x". When no usable name is left, as for "/", "a/.." or "C:", the result is "content",
    // so a caller gets a non-empty name for each of these inputs.
    const std::pair<const char*, const char*> components[] = {
        {"docs/report.pdf", "report.pdf"}, {"reports/", "reports"}, {"a\\b\\c.txt", "c.txt"}, {"/", "content"},
        {"", "content"}, {"a/..", "content"}, {"a/.", "a"}, {"C:", "content"}, {"x/./", "x"},
    };
    for (auto [in, out] : components) EXPECT_EQ(last_component(in), out) << in;
}

TEST(PackageHelpers, FiltersLogEachDecision) {
    // The capture has to exist before the filters run, because the expected lines are looked up in
    // it afterwards.
    telemetry::LogCapture logs(telemetry::Level::Info);
    using http_client::EnterprisePackage;
    using http_client::Sender;
    // Ids are compared with case: sender "ME" is not the user "me", so package 2 stays. Package 3
    // has no sender at all and also stays, which leaves two of the four.
    std::vector<EnterprisePackage> list(4);
    list[0].title = "no id";
    list[1].id = "1";
    list[1].sender = Sender{"me", "Me"};
    list[2].id = "2";
    list[2].sender = Sender{"ME", "Me"};
    list[3].id = "3";
    auto kept = filter_enterprise_packages(list, true, std::string("me"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, "2");
    EXPECT_TRUE(logs.contains("pkg[Some(\"no id\")] of id[None] empty id, skipped"));
    EXPECT_TRUE(logs.contains("pkg[None] of id[Some(\"1\")] sent by self, skipped"));
    // Without a user id nothing can count as sent by self, so only the package without an id is
    // dropped and three remain.
    EXPECT_EQ(filter_enterprise_packages(list, true, std::nullopt).size(), 3u);

    // Each record but the third trips a check. An unset complete flag counts as incomplete, and
    // record 1 is both deleted and expired yet must be logged as deleted. Being archived is no
    // reason to skip, so record 2 is the one kept.
    std::vector<http_client::OrvanePackage> cloud(5);
    cloud[0].complete = std::nullopt;
    cloud[1].complete = true;
    cloud[1].deleted = true;
    cloud[1].expired = true;
    cloud[2].complete = true;
    cloud[2].archived = true;
    cloud[2].name = "kept";
    cloud[3].complete = true;
    cloud[3].sender.id = "me";
    cloud[4].complete = true;
    cloud[4].expired = true;
    auto kept_cloud = filter_nmx_packages(cloud, true, std::string("me"));
    ASSERT_EQ(kept_cloud.size(), 1u);
    EXPECT_EQ(kept_cloud[0].name, "kept");
    EXPECT_TRUE(logs.contains("package[No title] of id[None] incomplete, skipped"));
    EXPECT_TRUE(logs.contains("package[No title] of id[None] deleted already, skipped"));
    EXPECT_TRUE(logs.contains("package[No title] of id[None] sent by me, skipped"));
    EXPECT_TRUE(logs.contains("package[No title] of id[None] expired already, skipped"));
}

// Builds a minimal receive spec. Destination root, tags, rate and password stay unset, so a test
// can tell what the code under test filled in.
TransferSpec download(std::vector<transfer_exports::Path> paths) {
    TransferSpec s;
    s.direction = transfer_exports::Direction::Receive;
    s.paths = std::move(paths);
    s.remote_host = "127.0.0.1";
    s.remote_user = "u";
    return s;
}

TEST(PackageTransferStart, MergeAppliesFolderDecryptionArgumentsAndRate) {
    // Googletest allows one stderr capture at a time, so this must be paired with the
    // GetCapturedStderr call at the end. The test uses only EXPECT checks, since a failing ASSERT
    // would return early and leave the capture open.
    testing::internal::CaptureStderr();
    struct Case {
        std::optional<std::uint64_t> incoming;
        std::optional<json> args;
        bool bg = false;
        std::optional<std::uint64_t> expected;
    };
    // With the limit enabled the expected rate is the lowest one present: 5000, 20000 and the
    // limit 10000 give 5000, and with no other rate the limit itself is used. With it disabled the
    // custom arguments replace the incoming rate, so 5000 becomes 20000, and with no rate anywhere
    // it stays unset. A rate given as the text "8000" must not break the merge.
    const Case cases[] = {
        {5000, json{{"target_rate_kbps", 20000}}, true, 5000},
        {std::nullopt, json{{"target_rate_kbps", 20000}}, true, 10000},
        {5000, json{{"target_rate_kbps", 20000}}, false, 20000},
        {3000, json{{"target_rate_kbps", "8000"}}, true, 3000},
        {std::nullopt, std::nullopt, true, 10000},
        {std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        TransferSpec spec = download({{"a", std::nullopt}});
        spec.target_rate_kbps = c.incoming;
        PackageTransferOptions o;
        o.destination = "/pk";
        o.custom_transfer_args = c.args;
        o.bandwidth.bg_download_target_kbps_enabled = c.bg;
        // Set in every case, also when the limit is disabled, so those rows prove that the flag
        // decides and not the number.
        o.bandwidth.bg_download_target_kbps = 10000;
        auto [out, desktop] = merge_custom_package_parameters(spec, o);
        EXPECT_EQ(out.target_rate_kbps, c.expected) << (c.args ? c.args->dump() : "none");
        EXPECT_EQ(out.destination_root, "/pk");
        EXPECT_EQ(desktop.use_absolute_destination_path, true);
        EXPECT_EQ(desktop.ignore_rate_settings, true);
        EXPECT_TRUE(desktop.desktop_initiated);
    }

    // With passphrases enabled the merge asks for decryption and drops the password that came with
    // the spec. Custom arguments are merged in depth: tag "t" ends up with both a and b, the
    // custom path is added to the existing one, and the custom destination root is used.
    TransferSpec spec = download({{"a", std::nullopt}});
    spec.content_protection_password = "theirs";
    spec.tags = transfer_exports::Tags{{"t", json{{"a", 1}}}};
    PackageTransferOptions o;
    o.passphrase_enabled = true;
    o.custom_transfer_args = json{{"tags", {{"t", {{"b", 2}}}}}, {"paths", {{{"source", "b"}}}}, {"destination_root", "/custom"}};
    auto [out, desktop] = merge_custom_package_parameters(spec, o);
    EXPECT_EQ(out.content_protection, transfer_exports::ContentProtection::Decrypt);
    EXPECT_EQ(out.fail_bad_filepass, false);
    EXPECT_FALSE(out.content_protection_password);
    EXPECT_EQ(out.tags->at("t"), (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(out.paths.size(), 2u);
    EXPECT_EQ(out.destination_root, "/custom");

    // With default options the password is kept, which also shows that the merge above did not
    // change the caller's spec. The destination root becomes an empty string instead of staying
    // unset.
    PackageTransferOptions plain;
    auto [untouched, d2] = merge_custom_package_parameters(spec, plain);
    EXPECT_EQ(untouched.content_protection_password, "theirs");
    EXPECT_EQ(untouched.destination_root, "");
    testing::internal::GetCapturedStderr();
}

TEST(PackageTransferStart, ServerSpecificationsMustStayInTheFolder) {
    struct Case {
        std::optional<std::string> destination;
        std::string error;  // empty: accepted
        std::optional<std::string> after;
    };
    // Accepted destinations lose their leading separators and become relative to the folder. In
    // "/a/../../b" the path goes one level down and two up, so it ends above the folder. The
    // string with a NUL needs its explicit length 3, or it would end after "a". Errors repeat the
    // destination as it was received.
    const Case cases[] = {
        {"/report.pdf", "", "report.pdf"},
        {"\\\\a/b", "", "a/b"},
        {std::nullopt, "", std::nullopt},
        {"../escape", "Package transfer destination leaves the download folder: ../escape", std::nullopt},
        {"/a/../../b", "Package transfer destination leaves the download folder: /a/../../b", std::nullopt},
        {"C:\\x", "Package transfer destination leaves the download folder: C:\\x", std::nullopt},
        {std::string("a\0b", 3), "Package transfer destination leaves the download folder: " + std::string("a\0b", 3),
         std::nullopt},
    };
    for (const auto& c : cases) {
        TransferSpec spec = download({{"src", c.destination}});
        auto r = check_package_spec(spec);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            // The check rewrites the spec it was given; an unset destination stays unset.
            EXPECT_EQ(spec.paths[0].destination, c.after);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // The spec has no paths, so only its direction can cause the refusal.
    TransferSpec upload = download({});
    upload.direction = transfer_exports::Direction::Send;
    auto r = check_package_spec(upload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Package transfer specification is not a download.");
}

TEST(InboxCheck, PreparationMarksAndUniqueNames) {
    testutil::TempDir dir;
    const std::string folder = dir.path().string();
    // The temporary stream closes at the end of this statement, so the file is on disk before any
    // name is checked.
    std::ofstream(dir.path() / "existing") << "x";

    // Sources without a destination get their last component as name. "report" goes to the first
    // spec, so "z/report/" clashes with it although no such file exists on disk. "existing"
    // clashes with the file, also when it was asked for explicitly as "/existing", and "/" falls
    // back to "content".
    std::vector<TransferSpec> specs = {download({{"x/report", std::nullopt}, {"y", "keep/me"}}),
                                       download({{"z/report/", std::nullopt}}),
                                       download({{"existing", std::nullopt}}),
                                       download({{"/", std::nullopt}}),
                                       download({{"q", "/existing"}})};
    // The first three specs cover the tag shapes: an object that can be marked, a plain text, and
    // an object whose "desktop" is not an object.
    specs[0].tags = transfer_exports::Tags{{"orvane", json{{"orvane_ui", {{"transfer_id", "t"}, {"other", 1}}}}}};
    specs[1].tags = transfer_exports::Tags{{"orvane", "text"}};
    specs[2].tags = transfer_exports::Tags{{"orvane", json{{"desktop", 5}}}};
    specs[3].destination_root = "/elsewhere";
    ASSERT_TRUE(prepare_package_specs(specs, folder, false));
    // A clashing name gets a date, time and milliseconds appended, for example
    // report_2025-03-04-09-05-07-250.
    const std::regex timed("^report_\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d{3}$");
    EXPECT_EQ(specs[0].paths[0].destination, "report");
    EXPECT_EQ(specs[0].paths[1].destination, "keep/me");
    EXPECT_TRUE(std::regex_match(*specs[1].paths[0].destination, timed)) << *specs[1].paths[0].destination;
    EXPECT_TRUE(specs[2].paths[0].destination->starts_with("existing_"));
    EXPECT_EQ(specs[3].paths[0].destination, "content");
    EXPECT_EQ(specs[3].destination_root, folder);
    EXPECT_TRUE(specs[4].paths[0].destination->starts_with("existing_"));
    for (const auto& s : specs) EXPECT_EQ(s.create_dir, true);
    // The automated mark is added and the transfer id removed, while other members stay. Tags of
    // an unexpected shape are left as they were, not replaced or refused.
    EXPECT_EQ(specs[0].tags->at("orvane"), (json{{"desktop", {{"automated", true}}}, {"orvane_ui", {{"other", 1}}}}));
    EXPECT_EQ(specs[1].tags->at("orvane"), "text");
    EXPECT_EQ(specs[2].tags->at("orvane"), (json{{"desktop", 5}}));

    // Called without a folder and with the last argument true, preparation leaves both destination
    // and root unset.
    std::vector<TransferSpec> kept = {download({{"existing", std::nullopt}})};
    ASSERT_TRUE(prepare_package_specs(kept, std::nullopt, true));
    EXPECT_FALSE(kept[0].paths[0].destination);
    EXPECT_FALSE(kept[0].destination_root);

    // One bad destination refuses the whole batch, even though the first spec is fine. The long
    // form shows the general failure first and its cause below.
    std::vector<TransferSpec> bad = {download({{"a", std::nullopt}}), download({{"b", "../up"}})};
    auto refused = prepare_package_specs(bad, folder, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().long_form(),
              "Failed to start package download\n\nCaused by:\n    Package transfer destination leaves the download folder: ../up");
}

TEST(InboxStatus, PayloadsAndTimes) {
    using namespace std::chrono;
    // The time point is in UTC and the offset is added only for the text: 08:05:07.250 plus 3600 s
    // reads 09:05:07.250+01:00.
    LocalTime t{sys_days{2025y / March / 4} + 8h + 5min + 7s + 250ms, 3600s};
    EXPECT_EQ(t.text(), "2025-03-04T09:05:07.250+01:00");
    // Whole seconds are written without a fraction, and a zero offset as "Z".
    t.at = sys_days{2025y / March / 4} + 8h + 5min + 7s;
    t.offset = 0s;
    EXPECT_EQ(t.text(), "2025-03-04T08:05:07Z");
    // 250 microseconds do not fit three digits, so the fraction grows to six.
    t.at += 250us;
    EXPECT_EQ(t.text(), "2025-03-04T08:05:07.000250Z");
    // A negative offset moves the clock back: 08:05 less 5:30 is 02:35.
    t.offset = -(5h + 30min);
    EXPECT_EQ(t.text(), "2025-03-04T02:35:07.000250-05:30");
    EXPECT_EQ(download_date_text(system_clock::time_point(sys_days{2025y / March / 4} + 10h + 1ms)), "2025-03-04T10:00:00.001Z");

    // Creating an inbox for an unsupported account type returns an error naming the type; an
    // enterprise account gets one.
    accounts::Account account;
    account.type = accounts::AccountType::Vaultry;
    auto unsupported = PackageInbox::create(account);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().display(), "Unsupported inbox: vaultry");
    account.type = accounts::AccountType::VsrvSsh;
    EXPECT_EQ(PackageInbox::create(account).error().display(), "Unsupported inbox: vsrv (ssh)");
    account.type = accounts::AccountType::Enterprise;
    account.id = foundation::Uuid::parse("0f8e2b1c-1111-4a2b-9c3d-123456789abc").value();
    auto inbox = PackageInbox::create(account);
    ASSERT_TRUE(inbox);
    // An inbox that has not run a check yet reports "idle".
    EXPECT_EQ((*inbox)->status_payload().dump(), R"({"account_id":"0f8e2b1c-1111-4a2b-9c3d-123456789abc","status":"idle"})");
}

}  // namespace
