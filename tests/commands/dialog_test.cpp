// The front-end's pickers through the dispatcher, on the headless platform whose dialogs answer
// from a script and share the one dialog permit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands/answers.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "support/eventually.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

// Runs the file and folder picker commands end to end and checks both the request the platform
// receives and the answer the caller gets. Each test scripts what the picker returns through
// `platform_->dialogs()`, sends the command with `call`, then reads the JSON answer, the recorded
// `open_dialogs()` or the captured log. The paths come from a small tree under the temporary home,
// which the constructor fills. Member order matters: `home_` must exist before `config_` takes its
// path, and the runtime and its guard are declared before the platform and app so that they
// outlive them.
class DialogCommands : public ::testing::Test {
protected:
    DialogCommands() : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()), rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        fs::create_directories(home_.path() / "picked" / "folder");
        // Four bytes that are no real PNG, so the `image/png` expected later has to come from the
        // file's extension.
        std::ofstream(home_.path() / "picked" / "a.png") << "png!";
        std::ofstream(home_.path() / "picked" / "b.txt") << "text";
    }
    Answer call(std::string name, json args) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(args)));
    }
    fs::path picked(const std::string& name) const { return home_.path() / "picked" / name; }

    testutil::TempDir home_;
    testutil::EnvVar config_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

using commandtest::object;

TEST_F(DialogCommands, TheRequestComesFromTheOptionsUnderEitherName) {
    struct Case {
        const char* command;
        json options;
        bool pick_files;
        bool multiple;
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    };
    // The `json::array` wrappers keep one-element lists as arrays, and an empty brace list would
    // not give an empty array for B. The last two rows show that a folder request carries no
    // filters, even when `filters` is a plain string, and that `multiple` is true when no option
    // sets it.
    const Case cases[] = {
        {"show_file_dialog", json::object(), true, true, {}},
        {"show_file_dialog",
         {{"allowedFileTypes", json::array({{{"filter_name", "Images"}, {"extensions", {"png", "jpg"}}}})},
          {"allowMultipleSelection", false},
          {"title", "Pick one"}},
         true, false, {{"Images", {"png", "jpg"}}}},
        {"show_file_dialog",
         {{"filters", json::array({{{"name", "A"}, {"extensions", {"a"}}}, {{"name", "B"}, {"extensions", json::array()}}})},
          {"multiple", true},
          {"unknown", 1}},
         true, true, {{"A", {"a"}}, {"B", {}}}},
        {"show_folder_dialog", {{"allowMultipleSelection", false}, {"filters", "ignored"}}, false, false, {}},
        {"show_folder_dialog", json::object(), false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
        // Scripted anew for every case, because a picker with no script counts as cancelled and
        // `a.ok` would be false.
        platform_->dialogs().answer_open(std::vector<fs::path>{picked("a.png")});
        Answer a = call(c.command, {{"options", c.options}, {"appId", "any text"}});
        ASSERT_TRUE(a.ok) << a.json;
        const auto request = platform_->open_dialogs().back();
        EXPECT_EQ(request.pick_files, c.pick_files);
        EXPECT_EQ(request.multiple, c.multiple);
        // Flattened into name and extension pairs so that one comparison covers names, extensions
        // and their order.
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
        for (const auto& f : request.filters) filters.emplace_back(f.name, f.extensions);
        EXPECT_EQ(filters, c.filters);
    }
}

TEST_F(DialogCommands, PicksAnswerOneRecordPerPathInOrder) {
    // `gone.bin` is never created: a path that cannot be looked up still gets a record, with zero
    // size and time, instead of failing the whole pick.
    platform_->dialogs().answer_open(std::vector<fs::path>{picked("b.txt"), picked("a.png"), picked("folder"), picked("gone.bin")});
    telemetry::LogCapture log(telemetry::Level::Info);
    Answer a = call("show_file_dialog", {{"options", json::object()}, {"appId", "x"}});
    ASSERT_TRUE(a.ok) << a.json;
    auto files = json::parse(a.json)["dataTransfer"]["files"];
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0]["name"], picked("b.txt").string());
    EXPECT_EQ(files[0]["size"], 4);
    EXPECT_EQ(files[0]["type"], "text/plain");
    // A current Unix time in seconds has ten digits and would fall below this bound, so a value in
    // the wrong unit fails here.
    EXPECT_GT(files[0]["lastModified"].get<std::uint64_t>(), 1600000000000u);
    EXPECT_EQ(files[1]["type"], "image/png");
    EXPECT_EQ(files[2]["type"], "inode/directory");
    EXPECT_EQ(files[3], (json{{"name", picked("gone.bin").string()}, {"size", 0}, {"type", "application/octet-stream"}, {"lastModified", 0}}));
    // Checked on the raw text because parsing loses key order: `name` has to come first in each
    // record's text, and the parsed comparison above cannot see that.
    EXPECT_EQ(a.json.find("{\"dataTransfer\":{\"files\":[{\"name\":"), 0u);
    EXPECT_TRUE(log.contains("show_file_dialog"));
    EXPECT_TRUE(log.contains("return=Ok("));

    // A single pick answers one element.
    platform_->dialogs().answer_open(std::vector<fs::path>{picked("folder"), picked("a.png")});
    Answer single = call("show_folder_dialog", {{"options", {{"multiple", false}}}, {"appId", "x"}});
    ASSERT_TRUE(single.ok) << single.json;
    EXPECT_EQ(json::parse(single.json)["dataTransfer"]["files"].size(), 1u);
}

TEST_F(DialogCommands, CancelBusyAndUndecodableOptions) {
    telemetry::LogCapture log(telemetry::Level::Info);
    // Nothing scripted: the user closes the picker.
    EXPECT_EQ(call("show_file_dialog", {{"options", json::object()}, {"appId", "x"}}),
              object(-32002, "User canceled the select file or folder dialog."));
    EXPECT_TRUE(log.contains("return=Err(ErrorObject"));

    // One picker open: the next one is refused at once.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> open{false};
    // The scripted picker reports that it is running, then blocks its caller, which keeps the
    // dialog permit taken until `release` is set. The future is shared so that the callback can be
    // copied.
    platform_->dialogs().answer_open([&, released](const core::OpenDialogRequest&) -> core::OpenDialogResult {
        open = true;
        released.wait();
        return std::vector<fs::path>{picked("a.png")};
    });
    auto promise = std::make_shared<std::promise<Answer>>();
    auto first = promise->get_future();
    // `invoke` with a callback is used because `call` would block this thread on a picker that
    // only this thread can release.
    commands::invoke(app_, {"show_folder_dialog", json{{"options", json::object()}, {"appId", "x"}}, [promise](Answer a) { promise->set_value(a); }});
    // Without this wait the second command could reach the permit first and the refusal would land
    // on the wrong call.
    testutil::eventually([&] { return open.load(); });
    ASSERT_TRUE(open.load());
    // A file picker is refused while a folder picker is open, so the permit spans both commands.
    EXPECT_EQ(call("show_file_dialog", {{"options", json::object()}, {"appId", "x"}}), object(-32005, "There is currently another dialog open."));
    release.set_value();
    EXPECT_TRUE(first.get().ok);

    // Taken after the first picker has finished, so any growth from here on comes from the
    // rejected calls below.
    const std::size_t shown = platform_->open_dialogs().size();
    // Each row pairs the arguments with the top-level key the error must name. A fault deep inside
    // a filter is still reported as `options`, and giving `multiple` together with its other
    // spelling is an error, not a case of one overriding the other.
    const std::pair<json, std::string> bad[] = {
        {{{"options", {{"filters", json::array({{{"name", "A"}}})}}}, {"appId", "x"}}, "options"},
        {{{"options", {{"filters", json::array({{{"extensions", {"a"}}}})}}}, {"appId", "x"}}, "options"},
        {{{"options", {{"multiple", "yes"}}}, {"appId", "x"}}, "options"},
        {{{"options", {{"multiple", true}, {"allowMultipleSelection", true}}}, {"appId", "x"}}, "options"},
        {{{"options", json::object()}}, "appId"},
        {{{"appId", "x"}}, "options"},
    };
    for (const auto& [args, key] : bad) {
        SCOPED_TRACE(args.dump());
        Answer a = call("show_file_dialog", args);
        EXPECT_FALSE(a.ok);
        // `rfind` with position 0 is a starts-with test; the decoder's detail after the prefix is
        // left open.
        EXPECT_EQ(json::parse(a.json).get<std::string>().rfind("invalid args `" + key + "` for command `show_file_dialog`: ", 0), 0u) << a.json;
    }
    EXPECT_EQ(platform_->open_dialogs().size(), shown);
}

TEST_F(DialogCommands, APathJsonCannotCarryAnswersAPlainText) {
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a dot follows it, so the name is valid
    // to a file system that takes raw bytes and invalid as JSON text.
    const fs::path odd = home_.path() / "picked" / std::string("caf\xe9.txt");
    std::ofstream(odd) << "x";
    platform_->dialogs().answer_open(std::vector<fs::path>{odd});
    telemetry::LogCapture log(telemetry::Level::Info);
    // This failure is a bare JSON string, unlike the code and message object that cancel and busy
    // answer with.
    EXPECT_EQ(call("show_file_dialog", {{"options", json::object()}, {"appId", "x"}}),
              (Answer{false, json("path contains invalid UTF-8 characters").dump()}));
    EXPECT_TRUE(log.contains("return=Err(\"path contains invalid UTF-8 characters\")"));
}

}  // namespace
