// The dialog methods over HTTP on 127.0.0.1 against the real server, with scripted dialog answers:
// picks, cancels, a busy dialog, option aliases and filters, the main window, and the paths handed
// to exactly the calling site and application; plus the records built from picked paths.
#include "fixture.hpp"

#include <fstream>
#include <future>

#include <sys/stat.h>

#include "rpc_api/dialog_types.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace rpctest;
using nlohmann::json;


// Gives the modification time in whole milliseconds since 1970, the unit of lastModified. stat
// follows a symbolic link to its target. If it fails, the check is recorded but the function goes
// on, and the zeroed struct makes the result 0.
std::uint64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Integer division drops the rest of a millisecond: 1700000000 s and 987654321 ns give
    // 1700000000987. The casts to unsigned make this fit only for times from 1970 on.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
}

// Each test first scripts what the platform's dialogs answer, then calls the method over HTTP,
// then compares the reply with the requests the platform recorded and with what the caller may now
// read or write to.
class Dialogs : public ServerFixture {
protected:
    void SetUp() override {
        // Symbolic links in the temporary directory's own path are resolved here, because the
        // tests compare the names in replies as whole strings.
        root_ = fs::canonical(files_.path());
        port_ = start();
        // A fatal failure in SetUp keeps the test body from running, so no test calls port 0.
        ASSERT_NE(port_, 0);
        trust("127.0.0.1");
    }

    // Takes the parameters as a json value, either an object of named members or an array by
    // position, and returns the whole parsed reply, so a test can look at "result" or "error".
    json rpc(const std::string& method, const json& params, std::optional<std::string> origin = std::nullopt) {
        return parse(call(port_, method, params.dump(), std::move(origin)));
    }
    json rpc_text(const std::string& method, const std::string& params) { return parse(call(port_, method, params)); }
    // Whether the page of `app` (calling from this machine) may read the path.
    bool readable(const fs::path& p, const std::string& app = kApp) {
        // A directory is probed with a listing of depth 0 and anything else by reading its
        // content, so a path that does not exist takes the file branch.
        auto reply = fs::is_directory(p) ? rpc("read_directory", {{"request", {{"path", p.string()}, {"depth", 0}}}, {"app_id", app}})
                                         : rpc("read_as_array_buffer", {{"request", {{"path", p.string()}}}, {"app_id", app}});
        // Whatever the error is, it counts as not readable. A test that expects false must
        // therefore create the path first, or a missing file would pass for a missing grant.
        return reply.contains("result");
    }
    // Reads the server's own record instead of making a call. Entries are kept per host and
    // application together, so another `app` on the same host has its own list.
    std::vector<std::string> destinations(const std::string& app = kApp) {
        return server()->context()->allowed_destinations.entries(rpc_api::PathOwner{"127.0.0.1", app});
    }
    // Tests compare the whole error object with this one, so a further member in the reply's error
    // would fail them too.
    static json error(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }
    // Uses at(), which throws when a member is missing: an error reply then fails the test instead
    // of passing as an empty list of names.
    static json names(const json& reply) {
        json out = json::array();
        for (const auto& f : reply.at("result").at("dataTransfer").at("files")) out.push_back(f.at("name"));
        return out;
    }

    testutil::TempDir files_;
    fs::path root_;
    std::uint16_t port_ = 0;
};

TEST_F(Dialogs, FilePickAnswersTheRecordsHidesTheWindowAndGrantsTheCallerOnly) {
    // The upper-case suffix shows that the type is found regardless of case; archive.tar.gz below
    // shows that only the last suffix counts.
    const fs::path pdf = root_ / "report.PDF";
    write_file(pdf, std::string(1234, 'x'));
    const fs::path gz = root_ / "archive.tar.gz";
    write_file(gz, "zz");
    platform_->dialogs().answer_open(std::vector<fs::path>{pdf, gz});

    auto reply = rpc("show_file_dialog", {{"options", json::object()}, {"app_id", kApp}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // Both files are expected in the order the dialog returned them, each named by its full path.
    json expected = {{"dataTransfer",
                      {{"files",
                        {{{"name", pdf.string()}, {"size", 1234}, {"type", "application/pdf"}, {"lastModified", mtime_ms(pdf)}},
                         {{"name", gz.string()}, {"size", 2}, {"type", "application/gzip"}, {"lastModified", mtime_ms(gz)}}}}}}};
    EXPECT_EQ(reply["result"], expected);
    // Written in the record's own member order.
    platform_->dialogs().answer_open(std::vector<fs::path>{pdf});
    // The reply is searched as text because a parsed json object sorts its members by key, which
    // would hide the order they were written in.
    const std::string ordered = call(port_, "show_file_dialog", R"({"options":{},"app_id":"x"})");
    EXPECT_NE(ordered.find(R"({"dataTransfer":{"files":[{"name":")" + pdf.string() + R"(","size":1234,"type":"application/pdf","lastModified":)"),
              std::string::npos)
        << ordered;

    // The request: several files, no file-type list.
    auto requests = platform_->open_dialogs();
    // Fatal, because the lines below index the first request. The second call above has added
    // another one after it.
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].pick_files);
    EXPECT_TRUE(requests[0].multiple);
    EXPECT_TRUE(requests[0].filters.empty());
    EXPECT_FALSE(platform_->main_window_visible());

    EXPECT_TRUE(readable(pdf));
    // Same host and same path, so only the application identifier can make the difference.
    EXPECT_FALSE(readable(pdf, "app.two"));
    // The same application identifier from another site is not the same caller.
    auto other_site = rpc("read_as_array_buffer", {{"request", {{"path", pdf.string()}}}, {"app_id", kApp}}, "https://else.example");
    EXPECT_FALSE(other_site.contains("result")) << other_site.dump();
}

TEST_F(Dialogs, OptionAliasesFiltersAndParameterForms) {
    const fs::path a = root_ / "a.png";
    write_file(a, "a");
    platform_->dialogs().answer_open(std::vector<fs::path>{a});
    // Sends the parameters by position, options first and then the application identifier, and
    // uses the alternative spellings allowedFileTypes and filter_name; the next call uses named
    // parameters with filters, name and appId.
    auto reply = rpc("show_file_dialog",
                     json::array({{{"allowMultipleSelection", false},
                                   {"allowedFileTypes", json::array({{{"filter_name", "Images"}, {"extensions", {"png", "jpg"}}}})},
                                   {"title", "Pick one"}},
                                  kApp}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    auto requests = platform_->open_dialogs();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].multiple);
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "Images");
    EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

    platform_->dialogs().answer_open(std::vector<fs::path>{a});
    reply = rpc("show_file_dialog", {{"options", {{"filters", json::array({{{"name", "Text"}, {"extensions", {"txt"}}}})}}}, {"appId", kApp}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // The recorded requests accumulate over the test, so index 1 is the second call.
    EXPECT_EQ(platform_->open_dialogs().at(1).filters.at(0).name, "Text");

    // Parameters that fail to decode never reach the platform.
    const std::vector<std::pair<std::string, json>> invalid = {
        {"both filter names", {{"options", {{"filters", json::array()}, {"allowedFileTypes", json::array()}}}, {"app_id", kApp}}},
        {"filter without extensions", {{"options", {{"filters", json::array({{{"name", "x"}}})}}}, {"app_id", kApp}}},
        {"multiple null", {{"options", {{"multiple", nullptr}}}, {"app_id", kApp}}},
        {"app id twice", {{"options", json::object()}, {"app_id", kApp}, {"appId", kApp}}},
        {"no app id", {{"options", json::object()}}},
    };
    // Two spellings of one member are refused even when their values agree, as with kApp given
    // under both names, and an explicit null is refused instead of being read as an absent option.
    for (const auto& [what, params] : invalid) {
        auto r = rpc("show_file_dialog", params);
        EXPECT_EQ(r["error"]["code"], -32602) << what << ": " << r.dump();
        EXPECT_EQ(r["error"]["message"], "Invalid params") << what;
    }
    // Two is the number of valid calls above; a refused call that had opened a dialog would have
    // raised it.
    EXPECT_EQ(platform_->open_dialogs().size(), 2u);
}

TEST_F(Dialogs, CancelAnswersMinus32002AndRecordsNothing) {
    // The file really exists, so that the readable() check below can fail only for want of a
    // grant.
    const fs::path f = root_ / "f.txt";
    write_file(f, "f");
    platform_->dialogs().answer_open([](const core::OpenDialogRequest&) -> core::OpenDialogResult { return core::NoSelection{}; });
    auto reply = rpc("show_file_dialog", {{"options", json::object()}, {"app_id", kApp}});
    EXPECT_EQ(reply["error"], error(-32002, "User canceled the select file or folder dialog.")) << reply.dump();
    // A cancelled open dialog leaves the window shown, whereas a completed pick hides it and the
    // save dialog hides it even when cancelled.
    EXPECT_TRUE(platform_->main_window_visible());
    EXPECT_FALSE(readable(f));
    EXPECT_TRUE(destinations().empty());
}

TEST_F(Dialogs, ASecondDialogWhileOneIsOpenIsBusyAtOnce) {
    const fs::path alpha = root_ / "alpha";
    fs::create_directories(alpha);
    // One promise reports that the scripted dialog is open, the other keeps it open, so the order
    // of events does not depend on timing.
    std::promise<void> opened;
    std::promise<void> release;
    // A shared future can be copied, which keeps the lambda that captures it copyable; a plain
    // future would make it move-only.
    auto released = release.get_future().share();
    platform_->dialogs().answer_open([&, released](const core::OpenDialogRequest&) -> core::OpenDialogResult {
        opened.set_value();
        released.wait();
        return std::vector<fs::path>{alpha};
    });
    // Needs a thread of its own: with a deferred launch the call would start only at first.get(),
    // and the wait for the open dialog could not succeed.
    auto first = std::async(std::launch::async, [&] { return rpc("show_folder_dialog", {{"options", json::object()}, {"app_id", kApp}}); });
    // Without this wait the second call could reach the server first and take the dialog itself.
    ASSERT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);

    // The caller is another application, which shows that the limit of one dialog is shared
    // between applications; the save call after it shows that it is shared between kinds of
    // dialog.
    auto busy = rpc("show_folder_dialog", {{"options", json::object()}, {"app_id", "app.two"}});
    EXPECT_EQ(busy["error"], error(-32005, "There is currently another dialog open.")) << busy.dump();
    auto save_busy = rpc("show_save_file_dialog", {{"options", json::object()}, {"app_id", "app.two"}});
    EXPECT_EQ(save_busy["error"], error(-32005, "There is currently another dialog open.")) << save_busy.dump();
    EXPECT_TRUE(platform_->main_window_visible());  // shown by the platform, left so

    // Both busy replies have arrived while the first dialog was still open, so they were not
    // queued behind it.
    release.set_value();
    auto reply = first.get();
    EXPECT_EQ(names(reply), json::array({alpha.string()}));
    EXPECT_TRUE(readable(alpha));
    EXPECT_FALSE(readable(alpha, "app.two"));
}

// A dialog whose caller hangs up is closed and frees the one dialog permit: the next dialog opens. What
// it answers later is taken by nobody: no path becomes readable, no site becomes trusted.
TEST_F(Dialogs, ACallerThatHangsUpClosesItsDialogAndItsAnswerIsDropped) {
    const fs::path alpha = root_ / "alpha.txt";
    write_file(alpha, "a");
    // A scripted dialog that stays open until let go (at the latest when the test ends).
    struct Blocked {
        std::promise<void> opened;
        std::promise<void> release;
        bool let_go_done = false;
        void let_go() {
            // std::exchange returns the old flag, so only the first call sets the promise. A
            // second set_value would throw, and the guard below calls let_go again after the test
            // has done so itself.
            if (!std::exchange(let_go_done, true)) release.set_value();
        }
    };
    // Shared with the scripted answers, which hold their own reference, so a dialog still
    // finishing after the test body has left does not touch a destroyed promise.
    auto file = std::make_shared<Blocked>();
    auto question = std::make_shared<Blocked>();
    // Lets both dialogs go on every way out of the test, including a failed ASSERT that returns
    // early; otherwise a scripted answer would wait forever.
    struct LetGo {
        std::shared_ptr<Blocked> a, b;
        ~LetGo() {
            a->let_go();
            b->let_go();
        }
    } let_go{file, question};
    // Captures by value, since the answer is given after its caller has gone. The future is taken
    // once, here, because get_future may be called only once per promise.
    platform_->dialogs().answer_open([file, alpha, released = file->release.get_future().share()](const core::OpenDialogRequest&) {
        file->opened.set_value();
        released.wait();
        return core::OpenDialogResult(std::vector<fs::path>{alpha});
    });
    auto caller = call_and_hold(port_, "show_file_dialog", {{"options", json::object()}, {"app_id", kApp}});
    // The caller may hang up only once the dialog is open; earlier, there would be no dialog to
    // close.
    ASSERT_EQ(file->opened.get_future().wait_for(10s), std::future_status::ready);
    caller.reset();
    // The server notices the lost connection in its own time, so the closing is polled for. Only
    // after it is seen is the dialog let go, which makes its answer a late one.
    ASSERT_TRUE(eventually([&] { return platform_->closed_dialogs() == std::vector<std::string>{"open"}; }));
    file->let_go();

    // The consent question of a site never approved, whose caller goes the same way.
    platform_->dialogs().answer_message([question, released = question->release.get_future().share()](const desktop::RecordedMessageDialog&) {
        question->opened.set_value();
        released.wait();
        return true;  // "Yes", given after the caller has gone
    });
    caller = call_and_hold(port_, "show_folder_dialog", {{"options", json::object()}, {"app_id", kApp}}, "https://gone.example");
    ASSERT_EQ(question->opened.get_future().wait_for(10s), std::future_status::ready);
    caller.reset();
    // The list grows in order: "open" is the file dialog from before, "message" the consent
    // question closed now.
    ASSERT_TRUE(eventually([&] { return platform_->closed_dialogs() == std::vector<std::string>{"open", "message"}; }));
    question->let_go();

    // The next dialog opens at once and answers its own caller.
    const fs::path beta = root_ / "beta.txt";
    write_file(beta, "b");
    platform_->dialogs().answer_open(std::vector<fs::path>{beta});
    auto next = rpc("show_file_dialog", {{"options", json::object()}, {"app_id", kApp}});
    // Only beta is named, so the late answer alpha was not handed to the next caller.
    EXPECT_EQ(names(next), json::array({beta.string()})) << next.dump();
    EXPECT_EQ(platform_->open_dialogs().size(), 2u);  // the folder dialog of the gone caller never opened
    EXPECT_FALSE(readable(alpha));
    EXPECT_FALSE(user_settings::UserSettingsStore::global(*app_)->is_trusted_host("gone.example"));
    // Asked again, since nothing was saved.
    platform_->dialogs().answer_message_choice(false);
    auto again = rpc("show_folder_dialog", {{"options", json::object()}, {"app_id", kApp}}, "https://gone.example");
    EXPECT_EQ(again["error"]["code"], -32001) << again.dump();
    // The first question was the abandoned one, the second was asked by this call; a saved answer
    // would have left the count at 1.
    EXPECT_EQ(platform_->message_dialogs().size(), 2u);
}

TEST_F(Dialogs, FolderPicksGrantReadingAndTheFirstBecomesTheDestination) {
    for (auto n : {"Alpha", "Beta", "Gamma"}) fs::create_directories(root_ / n);
    platform_->dialogs().answer_open(std::vector<fs::path>{root_ / "Alpha", root_ / "Beta"});
    auto reply = rpc("show_folder_dialog", {{"options", {{"title", "ignored"}}}, {"appId", kApp}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["dataTransfer"]["files"][0]["type"], "inode/directory");
    auto requests = platform_->open_dialogs();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].pick_files);
    EXPECT_TRUE(requests[0].pick_directories);
    EXPECT_TRUE(requests[0].multiple);
    EXPECT_TRUE(requests[0].filters.empty());
    EXPECT_FALSE(platform_->main_window_visible());
    // Two folders were picked and both become readable, but only the first is recorded as a
    // destination.
    EXPECT_EQ(destinations(), (std::vector<std::string>{(root_ / "Alpha").string()}));
    EXPECT_TRUE(readable(root_ / "Alpha"));
    EXPECT_TRUE(readable(root_ / "Beta"));

    platform_->dialogs().answer_open(std::vector<fs::path>{root_ / "Gamma"});
    reply = rpc("show_folder_dialog", json::array({{{"allowMultipleSelection", false}}, kApp}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(platform_->open_dialogs().at(1).multiple);
    // The new pick replaces the destination, so Alpha is gone from the list, while the reading
    // grant for Alpha stays, as the next line checks.
    EXPECT_EQ(destinations(), (std::vector<std::string>{(root_ / "Gamma").string()}));
    EXPECT_TRUE(readable(root_ / "Alpha"));
    EXPECT_TRUE(destinations("app.two").empty());
}

TEST_F(Dialogs, SaveDialogCancelChoiceAndOptions) {
    // Cancelled: an empty list is a success; the window is hidden all the same.
    platform_->show_main_window();
    auto reply = rpc("show_save_file_dialog",
                     {{"options", {{"allowedFileTypes", json::array({{{"name", "Docs"}, {"extensions", {"pdf"}}}})},
                                   {"suggestedName", "out.pdf"}, {"title", "t"}, {"multiple", true}}},
                      {"app_id", kApp}});
    // Unlike the open dialogs, which answer a cancel with error -32002, this method gives a result
    // with no files.
    EXPECT_EQ(reply["result"], json::parse(R"({"dataTransfer":{"files":[]}})")) << reply.dump();
    EXPECT_FALSE(platform_->main_window_visible());
    auto saves = platform_->save_dialogs();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].suggested_name, "out.pdf");
    ASSERT_EQ(saves[0].filters.size(), 1u);
    EXPECT_EQ(saves[0].filters[0].name, "Docs");

    // A new file: zero record, granted to the caller only.
    const fs::path fresh = root_ / "new.pdf";
    platform_->dialogs().answer_save(fresh);
    platform_->show_main_window();
    reply = rpc("show_save_file_dialog", json::array({json::object(), kApp}));
    EXPECT_EQ(reply["result"]["dataTransfer"]["files"],
              json::array({{{"name", fresh.string()}, {"size", 0}, {"type", "application/octet-stream"}, {"lastModified", 0}}}))
        << reply.dump();
    EXPECT_FALSE(platform_->main_window_visible());
    auto ctx = server()->context();
    // Asks the server's record directly, because the file does not exist yet and readable() would
    // fail even with the grant in place.
    EXPECT_TRUE(ctx->allowed_paths.is_allowed(rpc_api::PathOwner{"127.0.0.1", kApp}, fresh.string()));
    EXPECT_FALSE(ctx->allowed_paths.is_allowed(rpc_api::PathOwner{"127.0.0.1", "app.two"}, fresh.string()));
    // Choosing where to save grants the path itself but adds no destination, in contrast to a
    // folder pick.
    EXPECT_TRUE(destinations().empty());

    // An existing file: its real size and time.
    const fs::path existing = root_ / "old.txt";
    write_file(existing, "hello");
    platform_->dialogs().answer_save(existing);
    reply = rpc("show_save_file_dialog", {{"options", json::object()}, {"appId", kApp}});
    EXPECT_EQ(reply["result"]["dataTransfer"]["files"][0],
              json({{"name", existing.string()}, {"size", 5}, {"type", "text/plain"}, {"lastModified", mtime_ms(existing)}}));
    EXPECT_TRUE(readable(existing));

    for (const json& bad : {json{{"options", {{"filters", json::array()}, {"allowedFileTypes", json::array()}}}, {"app_id", kApp}},
                            json{{"options", {{"filters", json::array({{{"name", "x"}}})}}}, {"app_id", kApp}}}) {
        auto r = rpc("show_save_file_dialog", bad);
        EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
    }
    // Three valid calls were made: the cancelled one, the new file and the existing file. The two
    // refused ones opened nothing.
    EXPECT_EQ(platform_->save_dialogs().size(), 3u);
}

TEST_F(Dialogs, DialogMethodsAreGuardedByTheHostFilter) {
    // An answer is ready, so a call that got past the host filter would find its dialog scripted
    // and show up in the recorded requests.
    platform_->dialogs().answer_open(std::vector<fs::path>{root_});
    for (const std::string method : {"show_file_dialog", "show_folder_dialog", "show_save_file_dialog"}) {
        auto r = rpc(method, {{"options", json::object()}, {"app_id", kApp}}, "https://untrusted.example");
        EXPECT_EQ(r["error"], error(-32001, "User has denied the request from this host.")) << method << r.dump();
    }
    EXPECT_TRUE(platform_->open_dialogs().empty());
    EXPECT_TRUE(platform_->save_dialogs().empty());
}

// ── records built from paths ──

TEST(SelectedFileRecords, TypesSizesAndTimes) {
    testutil::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    struct Case {
        std::string name;
        std::string type;
    };
    // The last suffix decides, in either case. A name without one, or one such as .profile whose
    // only dot comes first, gets the general type, as does an unknown suffix.
    const std::vector<Case> cases = {
        {"report.PDF", "application/pdf"}, {"archive.tar.gz", "application/gzip"}, {"Makefile", "application/octet-stream"},
        {".profile", "application/octet-stream"}, {"PHOTO.JPG", "image/jpeg"}, {"photo.jpg", "image/jpeg"},
        {"data.unknownext", "application/octet-stream"}, {"notes.md", "text/markdown"},
    };
    for (const auto& c : cases) {
        write_file(root / c.name, "abc");
        auto f = rpc_api::SelectedFile::from_path(root / c.name);
        EXPECT_EQ(f.mime_type, c.type) << c.name;
        EXPECT_EQ(f.size, 3u) << c.name;
        // The record's name is the full path, not just the last part.
        EXPECT_EQ(f.name, root / c.name);
        EXPECT_EQ(static_cast<std::uint64_t>(f.last_modified), mtime_ms(root / c.name)) << c.name;
    }

    // The .pdf suffix on a directory shows that being a directory outranks the suffix; the link
    // shows that its target is what gets examined.
    fs::create_directories(root / "folder.pdf");
    fs::create_directory_symlink(root / "folder.pdf", root / "link");
    for (const auto* n : {"folder.pdf", "link"}) {
        auto f = rpc_api::SelectedFile::from_path(root / n);
        EXPECT_EQ(f.mime_type, "inode/directory") << n;
        struct stat st {};
        ASSERT_EQ(::stat((root / n).c_str(), &st), 0);
        // The size of a directory depends on the file system, so the expected value is read with
        // stat instead of being written down.
        EXPECT_EQ(f.size, static_cast<std::uint64_t>(st.st_size)) << n;
    }

    // Before 1970: zero.
    write_file(root / "old.txt", "x");
    // One day before the start of 1970, for both access and modification time. Converted straight
    // to unsigned, -86400 s would become a huge number; the record must hold 0.
    struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), times, 0), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(rpc_api::SelectedFile::from_path(root / "old.txt").last_modified), 0u);
    // Milliseconds, rounded down.
    struct timespec precise[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), precise, 0), 0);
    // 987654321 ns is 987.65 ms, so rounding to the nearest would end in 988 while the expected
    // value ends in 987.
    EXPECT_EQ(static_cast<std::uint64_t>(rpc_api::SelectedFile::from_path(root / "old.txt").last_modified), 1700000000987u);
}

TEST(SelectedFileRecords, MissingPathGivesTheZeroRecordAndOneWarning) {
    // The capture must exist before the call, or the warning would be missed.
    telemetry::LogCapture capture(telemetry::Level::Warn);
    const fs::path gone = "/nonexistent-orvane-test/file.pdf";
    auto f = rpc_api::SelectedFile::from_path(gone);
    // The values are path, size, type and time. The suffix .pdf is not used when the file cannot
    // be examined.
    EXPECT_EQ(f, (rpc_api::SelectedFile{gone, 0, "application/octet-stream", 0}));
    std::size_t warned = 0;
    // Counts only lines that hold both the message with its path and the level, so an unrelated
    // warning does not disturb the count, while a repeated one would make it 2.
    for (const auto& l : capture.lines())
        if (l.find("Failed to get metadata for file: /nonexistent-orvane-test/file.pdf - No such file or directory") != std::string::npos &&
            l.find("WARN") != std::string::npos)
            ++warned;
    EXPECT_EQ(warned, 1u);

    // No paths still give a "files" member with an empty list, the same form a cancelled save
    // dialog answers.
    auto empty = rpc_api::DataTransferResponse::from_paths({});
    EXPECT_EQ(foundation::json::write(empty), R"({"dataTransfer":{"files":[]}})");
}

}  // namespace
