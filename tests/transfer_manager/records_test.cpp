/*
 * Pins the rules of a transfer record from the daemon's messages to what the user sees. The
 * monitor tests feed TransferResponse messages through apply_response into a TransferProperties
 * and check the rates, progress, counts and errors it gathers. The persistence tests write that
 * record to JSON and read it back, and the view tests turn it into a title, a path, a remaining
 * time and three JSON forms that must agree. Records are plain local values, with no daemon,
 * window or database involved. Within a monitor test the same record takes several messages in
 * turn, so the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "core/events.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transfer_manager/monitor.hpp"
#include "transfer_manager/view.hpp"

namespace te = transfer_exports;
namespace tmg = transfer_manager;
using te::TransferStatus;
using nlohmann::json;

namespace {

// Gives a record with fixed identity and destination; the tests then set only the fields they are
// about. The direction and paths are parameters because the explorer path and title are derived
// from them.
te::TransferProperties record(te::Direction direction, std::vector<te::Path> paths) {
    te::TransferProperties t;
    t.id = "4b1f6f8e-2c1a-4c55-9d1e-0f6b8d2a7c11";
    t.app_id = "app";
    t.destination_root = "/home/u/Downloads";
    t.input_spec.direction = direction;
    t.input_spec.paths = std::move(paths);
    t.add_time_usec = 1'700'000'000'000;
    return t;
}

// A complete stored record holding all 22 fields the reader knows. The reader tests break one
// thing at a time in it, so it has to stay valid itself; a field added to the persisted form needs
// adding here too unless the reader lets it be absent.
const char* kStored =
    R"({"bytes_expected":10,"bytes_written":5,"calc_rate_kbps":3,"current_file":"a","destination_root":"/d",)"
    R"("elapsed_usec":7,"add_time_usec":1700000000000000,"end_time_usec":0,"error_code":null,"error_desc":null,)"
    R"("file_counts":{"attempted":1,"completed":0,"failed":0,"skipped":0},)"
    R"("input_spec":{"direction":"send","paths":[{"source":"/x"}],"remote_host":"h","remote_user":"u"},"status":"running","id":"i","app_id":"a",)"
    R"("desktop_settings":{},"progress":0.5,"bandwidth_rate":{"target_rate_cap_kbps":0,"target_rate_kbps":0,)"
    R"("lock_target_rate_kbps":false},"file_stats":{},"session_data":{},"previous_status":"queued",)"
    R"("has_encrypted_files":null})";

}  // namespace

TEST(Status, TextFormsAndGroups) {
    // New has no text of its own on output: it is shown as "initiating", although the reader still
    // understands "new". A record written as New therefore comes back as Initiating.
    EXPECT_EQ(te::status_text(TransferStatus::New), "initiating");
    EXPECT_EQ(te::status_text(TransferStatus::WillRetry), "willretry");
    EXPECT_EQ(te::status_from_text("new"), TransferStatus::New);
    // Status names are matched case by case, and a name the reader does not know becomes Unknown
    // instead of an error. "removed", which the window is told of a deleted transfer, is no record
    // status either.
    EXPECT_EQ(te::status_from_text("Running"), TransferStatus::Unknown);
    EXPECT_EQ(te::status_from_text("removed"), TransferStatus::Unknown);
    EXPECT_TRUE(te::is_active(TransferStatus::New));
    EXPECT_FALSE(te::is_active(TransferStatus::Queued));
    EXPECT_TRUE(te::is_final(TransferStatus::Cancelled));
    EXPECT_FALSE(te::is_final(TransferStatus::WillRetry));
    // Codes outside the daemon's known range, here -1, 0 and 8, must map to Unknown so that an
    // unexpected number never passes for a real state.
    const std::pair<int, TransferStatus> daemon[] = {{1, TransferStatus::Initiating}, {5, TransferStatus::Cancelled},
                                                     {7, TransferStatus::Orphaned},   {8, TransferStatus::Unknown},
                                                     {-1, TransferStatus::Unknown},   {0, TransferStatus::Unknown}};
    for (auto [n, s] : daemon) EXPECT_EQ(tmg::status_from_daemon(n), s) << n;
}

TEST(Status, SetStatusKeepsPreviousAndEndsOnce) {
    te::TransferProperties t;
    t.status = TransferStatus::Running;
    // Setting the status a record already has changes nothing: previous_status keeps its default
    // New. Otherwise a repeated report would overwrite the state the transfer really came from
    // with Running.
    t.set_status(TransferStatus::Running, 5000);
    EXPECT_EQ(t.previous_status, TransferStatus::New);
    t.set_status(TransferStatus::Completed, 5000);
    EXPECT_EQ(t.previous_status, TransferStatus::Running);
    EXPECT_EQ(t.end_time_usec, 5000);
    // The end time is set by the first final status alone. Completed at 5000 followed by Failed at
    // 9000 still ends at 5000.
    t.set_status(TransferStatus::Failed, 9000);
    EXPECT_EQ(t.end_time_usec, 5000);
    // The clock gives microseconds but only to whole milliseconds, so the last three digits are
    // zero.
    EXPECT_EQ(te::now_usec_millis() % 1000, 0);
}

TEST(Persisted, RoundTripKeepsTheStoredFields) {
    // Sets fields of each kind: options, maps, nested errors, and two that must not be stored, the
    // secrets and the measurement pairs.
    auto t = record(te::Direction::Receive, {{"/r/a", std::nullopt}});
    t.status = TransferStatus::New;
    t.previous_status = TransferStatus::Failed;
    t.error_code = "-5";
    t.error_desc = "x";
    t.has_encrypted_files = true;
    t.progress = 0.12346;
    t.session_data["s1"] = {42};
    t.file_stats.insert("/r/a", te::FileStat{"/r/a", "f1", 1, 2, 3, te::FileError{4, "e"}, te::FileStatus::Failed});
    t.secrets.token = foundation::SecretText("tok");
    t.measurement_pairs.push_back({1, 2});
    const std::string text = t.to_persisted_json();
    // Secrets are left out of the stored text altogether, which is why the record read back has no
    // token. Whoever loads a record has to get them from elsewhere.
    EXPECT_EQ(text.find("tok"), std::string::npos);
    EXPECT_NE(text.find(R"("add_time_usec":1700000000000000,)"), std::string::npos);
    EXPECT_NE(text.find(R"("status":"initiating")"), std::string::npos);
    auto back = te::TransferProperties::from_persisted_json(text);
    ASSERT_TRUE(back) << back.error().display();
    // This is the one field that does not come back as it was: New is written as "initiating", and
    // that text reads as Initiating.
    EXPECT_EQ(back->status, TransferStatus::Initiating);
    EXPECT_EQ(back->previous_status, TransferStatus::Failed);
    EXPECT_EQ(back->add_time_usec, t.add_time_usec);
    EXPECT_EQ(back->error_code, t.error_code);
    EXPECT_EQ(back->file_stats, t.file_stats);
    EXPECT_EQ(back->session_data, t.session_data);
    EXPECT_EQ(back->progress, t.progress);
    EXPECT_EQ(back->input_spec, t.input_spec);
    EXPECT_FALSE(back->secrets.token);
    EXPECT_TRUE(back->measurement_pairs.empty());
    // Absent options are written as null.
    te::TransferProperties empty;
    EXPECT_NE(empty.to_persisted_json().find(R"("error_code":null,"error_desc":null)"), std::string::npos);
    EXPECT_TRUE(empty.to_persisted_json().ends_with(R"("has_encrypted_files":null})"));
}

TEST(Persisted, ReaderRules) {
    auto base = json::parse(kStored);
    // Goes through text on purpose, so that number types are seen as the parser meets them: 1 and
    // 1.0 are different inputs to the reader.
    auto read = [](const json& v) { return te::TransferProperties::from_persisted_json(v.dump()); };
    ASSERT_TRUE(read(base)) << read(base).error().display();
    {
        auto v = base;
        // These three fields may be missing and take their defaults, and unknown keys are ignored
        // at both levels, so records with fewer or more fields still load. An integer is accepted
        // where a floating point number is expected, so progress 1 reads as 1.0.
        v.erase("add_time_usec");
        v.erase("error_code");
        v.erase("has_encrypted_files");
        v["status"] = "Running";
        v["extra"] = {{"anything", 1}};
        v["file_counts"]["more"] = true;
        v["progress"] = 1;
        auto r = read(v);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->add_time_usec, 0);
        EXPECT_FALSE(r->error_code);
        EXPECT_FALSE(r->has_encrypted_files);
        EXPECT_EQ(r->status, TransferStatus::Unknown);
        EXPECT_EQ(r->progress, 1.0);
    }
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    // What is refused, with the part of the message that must appear. When two fields are missing
    // the report names bytes_expected and not id, so the order of the checks is fixed. The
    // conversion from integer to floating point does not work the other way: 1.0 is refused for a
    // 64-bit integer, and -1 for an unsigned rate.
    const Case cases[] = {
        {[](json& v) { v.erase("bytes_expected"); v.erase("id"); }, "missing field `bytes_expected`"},
        {[](json& v) { v.erase("previous_status"); }, "missing field `previous_status`"},
        {[](json& v) { v["status"] = 3; }, "invalid type: integer `3`"},
        {[](json& v) { v["bytes_written"] = 1.0; }, "invalid type: floating point `1.0`, expected i64"},
        {[](json& v) { v["bandwidth_rate"]["target_rate_kbps"] = -1; }, "invalid value: integer `-1`"},
        {[](json& v) { v["session_data"] = {{"s", json::object()}}; }, "missing field `pre_transfer_bytes`"},
    };
    for (const auto& c : cases) {
        auto v = base;
        c.change(v);
        auto r = read(v);
        ASSERT_FALSE(r) << c.message;
        EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    }
    std::string dup = kStored;
    // The second id is put in as text just after the opening brace, because a json object holds a
    // key only once and could not express the duplicate.
    dup.insert(1, R"("id":"i",)");
    auto d = te::TransferProperties::from_persisted_json(dup);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().display().find("duplicate field `id`"), std::string::npos);
    // An array is read as the fields in order, so two elements fail on the length and not on the
    // type.
    auto short_array = te::TransferProperties::from_persisted_json("[1,2]");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().display().find("invalid length 2, expected struct TransferProperties with 22 elements"),
              std::string::npos);
    auto trailing = te::TransferProperties::from_persisted_json(std::string(kStored) + " x");
    EXPECT_FALSE(trailing);
    {
        auto v = base;
        // A session entry may be an array of its fields or an object, and an unknown key in the
        // object is ignored. Both spellings give 5 bytes.
        v["session_data"] = {{"s", json::array({5})}, {"t", {{"pre_transfer_bytes", 5}, {"u", 1}}}};
        auto r = read(v);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->session_data.at("s").pre_transfer_bytes, 5);
        EXPECT_EQ(r->session_data.at("t").pre_transfer_bytes, 5);
    }
}

TEST(View, RemainingTime) {
    auto t = record(te::Direction::Send, {});
    t.calc_rate_kbps = 8;
    t.bytes_expected = 2'097'152;
    t.bytes_written = 1'048'576;
    t.elapsed_usec = 10'000'000;
    // 1,048,576 bytes are left, or 8,388,608 bits; at 8 kbps, 8000 bits a second, that is 1048.576
    // seconds. The estimate is cut to whole seconds, giving 1,048,000,000 microseconds.
    EXPECT_EQ(tmg::estimate_remaining_usec(t), 1'048'000'000);
    // An estimate needs enough behind it: 4.9 seconds of running are too few, and so are 1,048,575
    // bytes written, one less than the amount that was enough above. In both cases there is no
    // value, which is not the same as zero.
    t.elapsed_usec = 4'900'000;
    EXPECT_FALSE(tmg::estimate_remaining_usec(t));
    t.elapsed_usec = 10'000'000;
    t.bytes_written = 1'048'575;
    EXPECT_FALSE(tmg::estimate_remaining_usec(t));
    t.bytes_written = 3'000'000;
    // More written than expected counts as nothing left, never as a negative time.
    EXPECT_EQ(tmg::estimate_remaining_usec(t), 0);
}

// Counters of a daemon that reports nonsense: the estimate is worked out without overflowing (the
// sanitized build would report it), exact where it fits in 64 bits and the largest value where not.
TEST(View, RemainingTimeOfExtremeCountersSaturates) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::int64_t rate, expected, written;
        std::optional<std::int64_t> remaining;
    };
    // In the row with the result within range, 2^62 bytes remain, which is 2^65 bits and too large
    // for 64 bits. Divided by 10^9 bits a second that is 36,893,488,147 whole seconds, which fits
    // again as microseconds. So the intermediate values need a wider range than the result, and
    // saturating them early would give a wrong answer. With the expected count at the minimum,
    // even the subtraction would overflow.
    const Case cases[] = {
        {"bits, rate and result past 64 bits", 1, kMax, 1'048'576, kMax},
        {"largest rate", kMax, kMax, 1'048'576, 0},
        {"rate times 1000 past 64 bits", kMax / 1000 + 1, kMax, kMax - 1, 0},
        {"bits past 64 bits, result within", 1'000'000, (std::int64_t{1} << 62) + 1'048'576, 1'048'576, 36'893'488'147'000'000},
        {"result just past 64 bits", 8, kMax, 1'048'576, kMax},
        {"expected below written", kMax, std::numeric_limits<std::int64_t>::min(), kMax, 0},
        {"largest written", 1, kMax, kMax, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = record(te::Direction::Send, {});
        t.calc_rate_kbps = c.rate;
        t.bytes_expected = c.expected;
        t.bytes_written = c.written;
        // Long enough to pass the minimum running time, and each row has at least 1,048,576 bytes
        // written, so each row has a value and may be dereferenced below.
        t.elapsed_usec = kMax;
        EXPECT_EQ(tmg::estimate_remaining_usec(t), c.remaining);
        // Both views carry the same number.
        auto text = tmg::serialize_transfer(t);
        ASSERT_TRUE(text);
        EXPECT_EQ(json::parse(*text)["remaining_usec"], *c.remaining);
        auto value = tmg::to_json_value(t);
        ASSERT_TRUE(value);
        EXPECT_EQ((*value)["remaining_usec"], *c.remaining);
    }
    // Times before the epoch round down to the second before; the earliest instant has no date.
    EXPECT_EQ(tmg::format_local_timestamp(-1), tmg::format_local_timestamp(-1000));
    EXPECT_NE(tmg::format_local_timestamp(-1), tmg::format_local_timestamp(0));
    EXPECT_EQ(tmg::format_local_timestamp(std::numeric_limits<std::int64_t>::min()), "");
    auto t = record(te::Direction::Send, {});
    t.add_time_usec = std::numeric_limits<std::int64_t>::min();
    auto text = tmg::serialize_transfer(t);
    ASSERT_TRUE(text);
    // A time without a date becomes an empty string in the view, and the rest of the record is
    // still serialized.
    EXPECT_EQ(json::parse(*text)["add_time"], "");
}

TEST(View, ExplorerPathAndTitle) {
    struct Case {
        te::Direction direction;
        std::vector<te::Path> paths;
        std::optional<std::string> title;
        std::string explorer;
        std::string expected_title;
    };
    // A received file is shown under the destination root by its own destination if it has one,
    // otherwise by the last part of its source; a sent one is shown where it lies. The source "/"
    // has no last part, so the root itself is used. With three paths the title names the first and
    // adds "(+2)". An empty title counts as none.
    const Case cases[] = {
        {te::Direction::Receive, {{"/data/photos/", std::nullopt}}, std::nullopt, "/home/u/Downloads/photos", "photos"},
        {te::Direction::Receive, {{"/", std::nullopt}}, std::nullopt, "/home/u/Downloads", "Downloads"},
        {te::Direction::Receive, {{"a", std::string("sub/b.txt")}, {"c", std::nullopt}, {"d", std::nullopt}},
         std::nullopt, "/home/u/Downloads/sub/b.txt", "b.txt (+2)"},
        {te::Direction::Send, {{"/tmp/a.txt", std::nullopt}}, std::nullopt, "/tmp/a.txt", "a.txt"},
        {te::Direction::Send, {{"/tmp/a.txt", std::nullopt}}, std::string(""), "/tmp/a.txt", "a.txt"},
        {te::Direction::Send, {{"/tmp/a.txt", std::nullopt}}, std::string("Report"), "/tmp/a.txt", "Report"},
        {te::Direction::Send, {}, std::nullopt, "/home/u/Downloads", "Downloads"},
    };
    for (const auto& c : cases) {
        auto t = record(c.direction, c.paths);
        t.input_spec.title = c.title;
        EXPECT_EQ(tmg::transfer_explorer_path(t), c.explorer);
        EXPECT_EQ(tmg::transfer_title(t), c.expected_title);
    }
    auto t = record(te::Direction::Receive, {{"x/y", std::nullopt}});
    t.input_spec.destination_root = "/abs/dst";
    t.desktop_settings.use_absolute_destination_path = true;
    EXPECT_EQ(tmg::transfer_explorer_path(t), "/abs/dst/y");
    // Without the absolute setting the requested root is placed beneath the record's own, although
    // it starts with a slash. Joining the two with std::filesystem's operator/ would drop the left
    // side and escape the download folder.
    t.desktop_settings.use_absolute_destination_path = false;
    EXPECT_EQ(tmg::transfer_explorer_path(t), "/home/u/Downloads/abs/dst/y");
}

TEST(View, NewRecordAndBothFormsAgree) {
    auto t = record(te::Direction::Send, {{"/tmp/a.txt", std::nullopt}});
    t.error_code = "7";  // a code without a description is not shown
    t.secrets.remote_password = foundation::SecretText("hunter2");
    auto value = tmg::to_json_value(t);
    ASSERT_TRUE(value);
    // A record with no progress shows plain zeros for the percentage and remaining time, but null
    // for an end time it does not have. Unset optional fields are left out instead of being null,
    // hence the exact key count.
    EXPECT_EQ((*value)["percentage"], 0.0);
    EXPECT_EQ((*value)["remaining_usec"], 0);
    EXPECT_TRUE((*value)["end_time"].is_null());
    EXPECT_EQ((*value)["status"], "initiating");
    EXPECT_EQ((*value)["previous_status"], "initiating");
    EXPECT_FALSE(value->contains("error_code"));
    EXPECT_FALSE(value->contains("has_encrypted_files"));
    EXPECT_EQ(value->size(), 20u);
    auto text = tmg::serialize_transfer(t);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("hunter2"), std::string::npos);
    EXPECT_TRUE(text->starts_with(R"({"bytes_expected":0,"bytes_written":0,"calculated_rate_kbps":0,"percentage":0.0,)"));
    EXPECT_EQ(json::parse(*text), *value);

    t.error_desc = "boom";
    t.has_encrypted_files = true;
    t.end_time_usec = 1'700'000'000'000'000;
    // JSON has no notation for a number that is not one, so the percentage is written as null
    // instead of breaking the text.
    t.progress = std::nan("");
    auto later = tmg::serialize_transfer(t);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->ends_with(R"("has_encrypted_files":true,"error_code":"7","error_desc":"boom"})")) << *later;
    EXPECT_NE(later->find(R"("percentage":null)"), std::string::npos);
    EXPECT_EQ(json::parse(*later)["end_time"], tmg::format_local_timestamp(1'700'000'000'000));
    EXPECT_EQ(tmg::format_local_timestamp(0).size(), 19u);

    // The byte 0xff cannot occur in UTF-8. Clearing the paths makes a send fall back to the
    // destination root, so the bad bytes are reached as the explorer path too.
    t.destination_root = "\xff";
    t.input_spec.paths.clear();
    EXPECT_EQ(tmg::to_json_value(t).error().display(), "path contains invalid UTF-8 characters");
}

// The window's events carry the value form as emit_transfers_updated orders it; the direct build and
// the text written directly give the same value, in the same order, for every shape of record.
TEST(View, TheOrderedFormIsTheValueFormInItsOrder) {
    struct Case {
        const char* what;
        std::function<void(te::TransferProperties&)> change;
    };
    // The shapes differ in which optional keys appear: a code alone, a description alone, both,
    // and files_expected. has_encrypted_files is set to false here since false is not the same as
    // absent, and the line break in "x\ny" has to be escaped by the direct writer.
    const Case cases[] = {
        {"new", [](te::TransferProperties&) {}},
        {"code without description", [](te::TransferProperties& t) { t.error_code = "7"; }},
        {"error, encrypted, ended, not a number",
         [](te::TransferProperties& t) {
             t.error_code = "7";
             t.error_desc = "boom";
             t.has_encrypted_files = false;
             t.end_time_usec = 1'700'000'000'000'000;
             t.progress = std::nan("");
         }},
        {"description only, running",
         [](te::TransferProperties& t) {
             t.error_desc = "x\ny";
             t.status = TransferStatus::Running;
             t.previous_status = TransferStatus::Queued;
             t.bytes_written = 2'000'000;
             t.bytes_expected = 4'000'000;
             t.elapsed_usec = 6'000'000;
             t.calc_rate_kbps = 800;
             t.progress = 0.5;
             t.file_counts = {3, 2, 1, 0};
             t.bandwidth_rate = {5000, 4000, true};
             t.desktop_settings.allow_dialogs = false;
             t.input_spec.title = "Report";
             t.input_spec.target_rate_kbps = 4000;
         }},
        {"files announced before the run",
         [](te::TransferProperties& t) {
             t.status = TransferStatus::Running;
             t.file_counts = {1, 0, 0, 0};
             t.session_data["s1"] = {300};
             t.session_files["s1"] = 3;
             t.session_data["s2"] = {200};
         }},
    };
    for (const auto& c : cases) {
        auto t = record(te::Direction::Send, {{"/tmp/a.txt", std::nullopt}, {"/tmp/b.txt", std::string("c/b.txt")}});
        c.change(t);
        auto value = tmg::to_json_value(t);
        auto ordered = tmg::to_ordered_json_value(t);
        ASSERT_TRUE(value && ordered) << c.what;
        // The dumped texts are compared and not the values, so that a key in the wrong place fails
        // as well.
        EXPECT_EQ(ordered->dump(), core::events::to_ordered(*value).dump()) << c.what;
        // serialize_transfer_value appends to the text it is given, so the caller writes the
        // brackets around it; starting from "[" checks that it does not clear what is there.
        std::string text = "[";
        ASSERT_TRUE(tmg::serialize_transfer_value(text, t)) << c.what;
        text += "]";
        EXPECT_EQ(nlohmann::ordered_json::parse(text).at(0).dump(), ordered->dump()) << c.what;
    }
    auto bad = record(te::Direction::Send, {});
    bad.destination_root = "\xff";
    EXPECT_EQ(tmg::to_ordered_json_value(bad).error().display(), "path contains invalid UTF-8 characters");
    std::string out;
    EXPECT_EQ(tmg::serialize_transfer_value(out, bad).error().display(), "path contains invalid UTF-8 characters");
    // A text that could not be printed as a value is refused too (the window would get broken JSON).
    for (auto change : {+[](te::TransferProperties& t) { t.current_file = "a\xc3"; },
                        +[](te::TransferProperties& t) { t.error_desc = "\xff"; },
                        +[](te::TransferProperties& t) { t.input_spec.title = "\xe2\x82"; }}) {
        auto t = record(te::Direction::Send, {{"/tmp/a.txt", std::nullopt}});
        // Two of these end in the middle of a character: 0xc3 needs one more byte and 0xe2 0x82
        // needs a third. The leading plus turns each lambda into a function pointer, which gives
        // the list a single element type.
        change(t);
        std::string text;
        auto r = tmg::serialize_transfer_value(text, t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "text contains invalid UTF-8 characters");
    }
}

// ---------------------------------------------------------------- monitor messages

namespace {
// The nested message, made present.
template <class T>
T& ensure(std::optional<T>& part) {
    // A part already present is kept, so several calls in a row fill the same message; emplacing
    // each time would wipe the fields set before.
    return part ? *part : part.emplace();
}
// The smallest message: only the id, status and event are set and the nested parts are absent, so
// apply_response has to cope without them.
transferd::msg::TransferResponse message(int status, int event) {
    transferd::msg::TransferResponse m;
    m.transfer_id = "i";
    m.status = status;
    m.transfer_event = event;
    return m;
}
transferd::msg::TransferResponse progress(std::uint64_t bytes, std::uint64_t elapsed) {
    auto m = message(2, 8);
    m.transfer_info.emplace();
    m.transfer_info->bytes_written = bytes;
    m.transfer_info->elapsed_usec = elapsed;
    // The daemon's own average is a value that the computed rates below do not give, which shows
    // which of the two was used.
    m.transfer_info->average_rate_kbps = 77;
    return m;
}
}  // namespace

TEST(Monitor, RateFromLeastSquares) {
    te::TransferProperties t;
    tmg::apply_response(t, progress(1'000'000, 500'000));
    // One sample makes no slope, so the daemon's average stands and nothing enters the history.
    EXPECT_EQ(t.calc_rate_kbps, 77);
    EXPECT_TRUE(t.bitrate_history.empty());
    tmg::apply_response(t, progress(3'000'000, 1'500'000));
    // The slope between the two samples: 2,000,000 bytes more in one second is 16,000,000 bits a
    // second, or 16000 kbps. Dividing the totals, 3,000,000 bytes by 1.5 seconds, would give the
    // same here.
    EXPECT_EQ(t.calc_rate_kbps, 16000);
    // Two samples less than a millisecond apart are one point: bytes x 8 / seconds of the newest.
    te::TransferProperties u;
    tmg::apply_response(u, progress(1000, 1'000'000));
    tmg::apply_response(u, progress(2000, 1'000'500));
    EXPECT_EQ(u.calc_rate_kbps, static_cast<std::int64_t>(2000 * 8 / 1.0005 / 1000));
    for (int i = 0; i < 99; ++i) tmg::apply_response(u, progress(3000 + i, 2'000'000 + i * 10'000));
    // Both lists are bounded, so a long transfer does not grow without end: 101 reports leave 51
    // pairs, and the history stays at 2560 entries after 3000 more.
    EXPECT_EQ(u.measurement_pairs.size(), 51u);
    for (int i = 0; i < 3000; ++i) tmg::apply_response(u, progress(10000 + i, 4'000'000 + i * 10'000));
    EXPECT_EQ(u.bitrate_history.size(), 2560u);
}

TEST(Monitor, ProgressStatusAndErrors) {
    te::TransferProperties t;
    t.status = TransferStatus::Running;
    auto m = message(2, 10);
    ensure(m.session_info).session_id = "s";
    ensure(m.session_info).pre_transfer_bytes = 10'000'000;
    // The rate is taken only when it is written as a string; the bare number 3000 that follows is
    // ignored and the target stays at 2000.
    m.message = R"({"Rate":"2000"})";
    tmg::apply_response(t, m);
    EXPECT_EQ(t.bandwidth_rate.target_rate_kbps, 2000u);
    m.message = R"({"Rate":3000})";
    tmg::apply_response(t, m);
    EXPECT_EQ(t.bandwidth_rate.target_rate_kbps, 2000u);
    tmg::apply_response(t, progress(1'234'567, 1'000'000));
    // The total comes from the session announced above: 1,234,567 of 10,000,000 bytes is
    // 0.1234567, rounded to five decimals.
    EXPECT_DOUBLE_EQ(t.progress, 0.12346);

    auto retry = message(4, 3);
    // The same daemon status means a retry only if the session says exactly "WillRetry"; the
    // lower-case spelling below makes it a failure. The description is trimmed and its repeated
    // line merged, so the user reads "lost" once.
    ensure(retry.session_info).status = "WillRetry";
    ensure(retry.transfer_info).error_code = "12";
    ensure(retry.transfer_info).error_description = "  lost\n lost  \n";
    tmg::apply_response(t, retry);
    EXPECT_EQ(t.status, TransferStatus::WillRetry);
    EXPECT_EQ(t.previous_status, TransferStatus::Running);
    EXPECT_EQ(t.error_desc, "lost");
    EXPECT_EQ(t.error_code, "12");
    ensure(retry.session_info).status = "willretry";
    tmg::apply_response(t, retry);
    EXPECT_EQ(t.status, TransferStatus::Failed);
    // A failed transfer ends at full progress, while the cancelled one below keeps the 0.25 it had
    // reached. The end time given by the daemon is taken as it is.
    EXPECT_EQ(t.progress, 1.0);

    te::TransferProperties c;
    c.progress = 0.25;
    auto cancelled = message(5, 0);
    ensure(cancelled.transfer_info).end_time_usec = 123;
    tmg::apply_response(c, cancelled);
    EXPECT_EQ(c.status, TransferStatus::Cancelled);
    EXPECT_EQ(c.progress, 0.25);
    EXPECT_EQ(c.end_time_usec, 123);
}

TEST(Monitor, RateCapsFilesAndEncryptedFiles) {
    te::TransferProperties t;
    t.input_spec.direction = te::Direction::Receive;
    // The lowest cap seen so far holds: 8000 after 5000 changes nothing, 3000 lowers it. Zero
    // means no cap, otherwise the first report would keep the value at 0 for good.
    for (auto [cap, expected] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {5000, 5000}, {8000, 5000}, {3000, 3000}}) {
        auto m = message(2, 1);
        ensure(m.session_info).rate_cap = cap;
        tmg::apply_response(t, m);
        EXPECT_EQ(t.bandwidth_rate.target_rate_cap_kbps, expected);
    }
    auto file = message(2, 5);
    // The ending is matched with its case, so the upper-case name leaves the encrypted flag unset.
    ensure(file.file_info).path = "/r/secret.ORVANE-ENV";
    tmg::apply_response(t, file);
    EXPECT_FALSE(t.has_encrypted_files);
    ensure(file.file_info).path = "/r/secret.orvane-env";
    ensure(file.file_info).size = 10;
    ensure(file.file_info).status = "Finished";
    tmg::apply_response(t, file);
    EXPECT_EQ(t.has_encrypted_files, true);
    EXPECT_EQ(t.current_file, "/r/secret.orvane-env");
    EXPECT_EQ(t.file_stats.find("/r/secret.orvane-env")->status, te::FileStatus::Finished);
    EXPECT_EQ(t.bytes_expected, 10);
    auto counts = message(2, 7);
    ensure(counts.session_info).arg_transfers_attempted = 3;
    ensure(counts.session_info).arg_transfers_passed = 2;
    ensure(counts.session_info).arg_transfers_failed = 1;
    tmg::apply_response(t, counts);
    EXPECT_EQ(t.file_counts, (te::FileCounts{3, 2, 1, 0}));
    // A progress report's counts are taken at once (a resumed run's skipped files); one without counts
    // leaves them.
    auto report = progress(100, 1000);
    tmg::apply_response(t, report);
    EXPECT_EQ(t.file_counts, (te::FileCounts{3, 2, 1, 0}));
    report.transfer_info->arg_transfers_attempted = 2;
    report.transfer_info->arg_transfers_skipped = 2;
    tmg::apply_response(t, report);
    // The counts are replaced as a set, not merged: the 2 completed and 1 failed from before
    // become 0, since this report does not name them.
    EXPECT_EQ(t.file_counts, (te::FileCounts{2, 0, 0, 2}));
}

// The daemon announces a session's files with its bytes before the run: the view shows the transfer's
// total from then on, while the counts of attempted files still grow. The stored record keeps the bytes
// alone.
TEST(Monitor, TheFilesAnnouncedBeforeTheRunAreTheTotalFromTheStart) {
    auto t = record(te::Direction::Send, {{"/tmp/a", std::nullopt}});
    auto files_expected = [&] {
        auto v = tmg::to_json_value(t);
        // Gives null when the key is absent, which keeps "unknown" apart from a total of zero.
        return v && v->contains("files_expected") ? (*v)["files_expected"] : json();
    };
    EXPECT_EQ(files_expected(), json()) << "unknown before the announcement";
    auto announce = message(2, 10);
    announce.message = R"({"Rate":"100"})";
    ensure(announce.session_info).session_id = "s1";
    ensure(announce.session_info).pre_transfer_bytes = 3000;
    ensure(announce.session_info).pre_transfer_files = 3;
    tmg::apply_response(t, announce);
    EXPECT_EQ(files_expected(), 3);
    auto counts = message(2, 7);
    ensure(counts.session_info).arg_transfers_attempted = 1;
    tmg::apply_response(t, counts);
    EXPECT_EQ(files_expected(), 3) << "the attempted count is no total";
    EXPECT_EQ(t.file_counts.attempted, 1);
    // A rate change of the session names its bytes alone: the files announced stay.
    auto rate = message(2, 10);
    rate.message = R"({"Rate":"6000"})";
    ensure(rate.session_info).session_id = "s1";
    ensure(rate.session_info).pre_transfer_bytes = 3000;
    tmg::apply_response(t, rate);
    EXPECT_EQ(t.bandwidth_rate.target_rate_kbps, 6000u);
    EXPECT_EQ(files_expected(), 3);

    // A second session of empty files: its files count, its bytes do not, and it gets no session entry.
    ensure(announce.session_info).session_id = "s2";
    ensure(announce.session_info).pre_transfer_bytes = 0;
    ensure(announce.session_info).pre_transfer_files = 2;
    tmg::apply_response(t, announce);
    EXPECT_EQ(files_expected(), 5);
    EXPECT_EQ(tmg::expected_bytes(t), 3000);
    EXPECT_EQ(t.session_data.size(), 1u);
    // Only sessions with bytes are entered in session_data, so 3 + 2 files make 5 while the byte
    // total stays at 3000.
    EXPECT_FALSE(t.session_data.contains("s2"));
    auto text = tmg::serialize_transfer(t);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["files_expected"], 5);

    const std::string stored = t.to_persisted_json();
    EXPECT_NE(stored.find(R"("session_data":{"s1":{"pre_transfer_bytes":3000}})"), std::string::npos) << stored;
    auto back = te::TransferProperties::from_persisted_json(stored);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(tmg::expected_bytes(*back), 3000);
    // The file counts are not stored, so a reloaded record knows its 3000 bytes but has no files
    // total until a session is announced again.
    EXPECT_EQ(tmg::expected_files(*back), 0);
}

// The daemon's counts are kept up to the largest 64-bit value; two sessions that large make a total
// that stays there instead of wrapping round to a negative one.
TEST(Monitor, TotalsOfSessionsAtTheLargestCountsStayThere) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    auto t = record(te::Direction::Receive, {{"a", std::nullopt}});
    for (const char* session : {"s1", "s2"}) {
        auto announce = message(2, 10);
        announce.message = R"({"Rate":"100"})";
        ensure(announce.session_info).session_id = session;
        // The unsigned maximum does not fit a signed count and has to be limited first; converted
        // as it is, it would become -1. The sum needs its own limit, since two of the largest
        // signed values would wrap to -2.
        ensure(announce.session_info).pre_transfer_bytes = std::numeric_limits<std::uint64_t>::max();
        ensure(announce.session_info).pre_transfer_files = std::numeric_limits<std::uint64_t>::max();
        tmg::apply_response(t, announce);
    }
    EXPECT_EQ(tmg::expected_files(t), kMax);
    EXPECT_EQ(tmg::expected_bytes(t), kMax);
    auto v = tmg::to_json_value(t);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["files_expected"], kMax);
}
