/*
 * Checks the headless platform with no display: folder and settings paths taken from the
 * environment, event delivery and its bounded record, translated notifications, scripted dialogs,
 * and process and build values. Each test builds its own platform, drives it through the calls a
 * program would make, and reads back what the platform recorded or handed to callbacks. The
 * environment, the language and the log are shared by the whole process, so tests set them up
 * first, and those that change the language return it to System before their last checks. Dialog
 * tests also need an executor runtime, entered before any dialog is started.
 */
#include <nlohmann/json.hpp>
#include "desktop/headless_platform.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/env_var.hpp"

#include <cstdlib>
#include <fstream>
#include <latch>

#include "language/language.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;

using testutil::TempDir;
using testutil::EnvVar;



TEST(Folders, FollowXdgConfigHome) {
    // The two settings variables get nullptr because a value in either would replace the
    // settings.json or defaults.json path checked below.
    EnvVar a("XDG_CONFIG_HOME", "/cfg"), b("ORVANE_SETTINGS_PATH", nullptr), c("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr);
    desktop::HeadlessPlatform p({.identifier = "com.example.app"});
    EXPECT_EQ(p.app_config_dir(), "/cfg/com.example.app");
    EXPECT_EQ(p.logs_dir(), "/cfg/com.example.app/logs");
    EXPECT_EQ(p.sync_dir(), "/cfg/com.example.app/sync");
    EXPECT_EQ(p.storage_dir(), "/cfg/com.example.app/storage");
    EXPECT_EQ(p.settings_file_path(), "/cfg/com.example.app/settings.json");
    EXPECT_EQ(p.settings_overrides_path(), "/cfg/com.example.app/defaults.json");
}

// A relative XDG_CONFIG_HOME is ignored rather than joined to the working directory, so the result
// is HOME plus .config plus the identifier.
TEST(Folders, RelativeXdgConfigHomeFallsBackToHome) {
    EnvVar a("XDG_CONFIG_HOME", "relative/cfg"), h("HOME", "/home/u");
    desktop::HeadlessPlatform p({.identifier = "id"});
    EXPECT_EQ(p.app_config_dir(), "/home/u/.config/id");
}

// Values given here come back as written: rel/s.json stays relative, unlike a relative
// XDG_CONFIG_HOME, which is discarded.
TEST(Folders, SettingsPathsFromTheEnvironmentAreUsedUnchanged) {
    EnvVar a("ORVANE_SETTINGS_PATH", "rel/s.json"), b("ORVANE_SETTINGS_OVERRIDES_PATH", "/etc/d.json");
    desktop::HeadlessPlatform p;
    EXPECT_EQ(p.settings_file_path(), "rel/s.json");
    EXPECT_EQ(p.settings_overrides_path(), "/etc/d.json");
}

// One platform is asked again after each rewrite of user-dirs.dirs, so the folder must be worked
// out at every call; an answer kept from the first call would fail the later checks.
TEST(Folders, DownloadFolderFromUserDirsElseHomeDownloads) {
    TempDir dir;
    EnvVar a("XDG_CONFIG_HOME", dir.path().c_str()), h("HOME", "/home/u");
    desktop::HeadlessPlatform p;
    EXPECT_EQ(p.download_dir(), "/home/u/Downloads");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next call reads it. The comment and the desktop entry must be skipped, and $HOME becomes
    // /home/u.
    std::ofstream(dir.path() / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                    "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    EXPECT_EQ(p.download_dir(), "/home/u/Telechargements");
    std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
    EXPECT_EQ(p.download_dir(), "/data/dl");
    // A value that is neither absolute nor under $HOME counts as no value, which brings back the
    // default under HOME.
    std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative/dl\"\n";
    EXPECT_EQ(p.download_dir(), "/home/u/Downloads");
}

// EXPECT_DEATH runs its block in a child process, so the unsetenv calls there do not reach other
// tests. The text is a pattern matched against what the child writes to stderr.
TEST(FoldersDeathTest, NoHomeStops) {
    EXPECT_DEATH(
        {
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("HOME");
            desktop::HeadlessPlatform p;
            p.download_dir();
        },
        "Failed to get download directory\\.");
    EXPECT_DEATH(
        {
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("HOME");
            desktop::HeadlessPlatform p;
            p.app_config_dir();
        },
        "Failed to get app config directory");
}

// The expected path is built from the running test binary's own location, so the test holds
// wherever the build puts it. Only the path is compared.
TEST(Resources, ResolvedBesideTheExecutable) {
    desktop::HeadlessPlatform p;
    auto exe = p.current_exe_path();
    ASSERT_TRUE(exe);
    auto r = p.resolve_resource_executable("transferd/sbin/transferd");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, exe->parent_path() / "transferd/sbin/transferd");
}

// Of three events only the first is delivered. A bad name and a payload that cannot be serialized
// each cost one error line, and neither reaches the front-end callback, the dispatcher or the
// record.
TEST(Events, RecordedForwardedAndBadNamesLogged) {
    telemetry::LogCapture cap(telemetry::Level::Error);
    desktop::HeadlessPlatform p;
    std::vector<std::string> front;
    p.on_frontend_event([&](const core::AppEvent& e) { front.push_back(e.name + " " + e.payload->dump()); });
    std::vector<std::pair<std::uint32_t, std::string>> back;
    p.set_event_dispatcher([&](std::uint32_t id, std::string_view d) { back.emplace_back(id, std::string(d)); });
    // The dispatcher receives an id instead of a name, so the id returned here is what ties a
    // delivery to its event.
    auto id = p.listen_event("zelmora-orvane://updater");
    const auto payload = [](nlohmann::ordered_json v) { return std::make_shared<const nlohmann::ordered_json>(std::move(v)); };
    p.emit_event({"zelmora-orvane://updater", payload({{"state", "idle"}})});
    p.emit_event({"bad name!", payload(1)});
    p.emit_event({"zelmora-orvane://inbox", payload(std::string("\xff"))});  // not valid UTF-8: cannot be written
    ASSERT_EQ(front.size(), 1u);
    EXPECT_EQ(front[0], R"(zelmora-orvane://updater {"state":"idle"})");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, id);
    EXPECT_EQ(p.emitted_events().size(), 1u);
    EXPECT_EQ(cap.lines().size(), 2u);
    EXPECT_TRUE(cap.contains("orvane_desktop::orvane_desktop::platform: Failed to emit event: "));
}

// An event sent as its text reaches the page as that text; what reads values here gets the value.
TEST(Events, AnEventSentAsTextIsReadAsTextOrAsItsValue) {
    desktop::HeadlessPlatform p;
    std::vector<std::string> texts;
    p.on_frontend_text([&](std::string_view name, std::string_view text) { texts.push_back(std::string(name) + " " + std::string(text)); });
    std::vector<std::pair<std::uint32_t, std::string>> back;
    p.set_event_dispatcher([&](std::uint32_t id, std::string_view d) { back.emplace_back(id, std::string(d)); });
    p.listen_event("zelmora-orvane://transfers-updated");
    const std::string text = R"({"transfers":[{"b":1,"a":"x"}]})";
    const auto emit = [&] {
        p.emit_event({"zelmora-orvane://transfers-updated", nullptr, std::make_shared<const std::string>(text), "x"});
    };
    // The first emission runs with the record off and no reader of values; the second has both.
    // The text callback and the dispatcher must see the same text either way.
    p.keep_events(0);
    emit();
    EXPECT_TRUE(p.emitted_events().empty());
    p.keep_events(10);
    std::vector<std::string> values;
    p.on_frontend_event([&](const core::AppEvent& e) { values.push_back(e.payload->dump()); });
    emit();
    EXPECT_EQ(texts, std::vector<std::string>(2, "zelmora-orvane://transfers-updated " + text));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].second, text);
    EXPECT_EQ(back[1].second, text);
    // One value from two emissions, since the value callback was added after the first.
    EXPECT_EQ(values, std::vector<std::string>{text});  // the members keep the text's order
    ASSERT_EQ(p.emitted_events().size(), 1u);
    EXPECT_EQ(p.emitted_events()[0].payload->dump(), text);
}

TEST(Events, OnlyTheLatestAreKeptSoALongRunDoesNotGrow) {
    desktop::HeadlessPlatform p;
    constexpr int kEmitted = 20000;
    for (int i = 0; i < kEmitted; ++i)
        p.emit_event({"zelmora-orvane://transfers-updated",
                      std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"n", i}})});
    auto kept = p.emitted_events();
    // A range instead of an exact size leaves room to drop old events in batches rather than one
    // at each emission.
    EXPECT_GE(kept.size(), 4096u);
    EXPECT_LT(kept.size(), 8192u);
    // The latest ones, in order.
    EXPECT_EQ((*kept.back().payload)["n"], kEmitted - 1);
    // The kept events must be the unbroken tail: with 5000 kept, the first would carry 15000 and
    // the last 19999.
    EXPECT_EQ((*kept.front().payload)["n"], kEmitted - static_cast<int>(kept.size()));
}

// The title is looked up as a translation key, while the body passes through as given. The
// language is reset before the assertions, because a failing ASSERT_EQ leaves the test at once and
// would keep French for later tests.
TEST(Notifications, TitleIsTranslatedAndLogged) {
    telemetry::LogCapture cap(telemetry::Level::Info);
    language::set_language(language::Language::FrFr);
    desktop::HeadlessPlatform p;
    p.show_notification("Transfer completed", "report.pdf", std::nullopt, std::nullopt);
    language::set_language(language::Language::System);
    auto n = p.notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Transfert terminé");
    EXPECT_EQ(n[0].body, "report.pdf");
    EXPECT_TRUE(cap.contains("Notification title=\"Transfert terminé\" body=\"report.pdf\""));
}

TEST(Dialogs, SecondDialogWhileOneIsOpenIsBusy) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    auto p = std::make_shared<desktop::HeadlessPlatform>();
    // The first latch shows that the folder dialog is open before others are tried; the second
    // holds it open until they have been refused. Both are captured by reference, so the dialog is
    // joined before they go out of scope.
    std::latch opened(1), release(1);
    p->dialogs().answer_folder([&]() -> core::PathDialogResult {
        opened.count_down();
        release.wait();
        return fs::path("/picked");
    });
    auto first = core::executor::spawn(p->pick_folder());
    opened.wait();
    // This must return while the first dialog is still open: the release comes later on this same
    // thread, so waiting for a turn would deadlock. A message dialog reports busy as an empty
    // optional, the open dialog as DialogBusy.
    auto second = core::executor::block_on(p->show_message_dialog(core::MessageKind::Info, "Quit", "Quit", {}));
    EXPECT_FALSE(second.has_value());  // busy
    auto third = core::executor::block_on(p->show_open_dialog({}));
    EXPECT_TRUE(std::holds_alternative<core::DialogBusy>(third));
    release.count_down();
    auto r = core::executor::block_on(first.join());
    EXPECT_EQ(std::get<fs::path>(r.value()), "/picked");
    // The gate is free again; nothing scripted means the user cancelled.
    auto again = core::executor::block_on(p->pick_folder());
    EXPECT_TRUE(std::holds_alternative<core::NoSelection>(again));
    EXPECT_TRUE(p->main_window_visible());
}

TEST(Dialogs, MessageTextsAreTranslatedAndSingleChoiceIsOnePath) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    auto p = std::make_shared<desktop::HeadlessPlatform>();
    language::set_language(language::Language::NlNl);
    // The answer is yes only if the script sees the title already translated to Dutch. A text with
    // no translation is shown unchanged.
    p->dialogs().answer_message([](const desktop::RecordedMessageDialog& d) { return d.title == "Stoppen"; });
    auto yes = core::executor::block_on(p->show_message_dialog(core::MessageKind::Warning, "Quit", "Not a key",
                                                         {core::MessageButtons::Kind::YesNo}));
    language::set_language(language::Language::System);
    EXPECT_EQ(yes, std::optional<bool>(true));
    ASSERT_EQ(p->message_dialogs().size(), 1u);
    EXPECT_EQ(p->message_dialogs()[0].message, "Not a key");

    // Two paths are scripted but the request allows one, so only /a comes back.
    p->dialogs().answer_open(std::vector<fs::path>{"/a", "/b"});
    core::OpenDialogRequest req;
    req.multiple = false;
    auto one = core::executor::block_on(p->show_open_dialog(req));
    EXPECT_EQ(std::get<std::vector<fs::path>>(one), std::vector<fs::path>{"/a"});
}

// Both calls return here after telling the owner through its callback; the process goes on. A
// restart is not counted as an exit request.
TEST(Process, ExitAndRestartReachTheOwner) {
    int exits = 0, restarts = 0;
    desktop::HeadlessPlatform p({.on_exit = [&] { ++exits; }, .on_restart = [&] { ++restarts; }});
    p.exit_app();
    p.restart_app();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(p.exit_requests(), 1);
}

TEST(Info, BuildValuesHaveTheirForm) {
    desktop::HeadlessPlatform p;
    EXPECT_EQ(p.build_commit().size(), 12u);
    EXPECT_EQ(p.build_number().size(), 4u);
    EXPECT_EQ(p.os_name(), "Linux");
    EXPECT_TRUE(p.os_version());
    EXPECT_EQ(p.app_name(), "Zelmora Orvane");
}

}  // namespace

// A run that never reads its events back keeps none, and its window still gets every one.
TEST(Events, KeptEventsCanBeLimitedOrTurnedOff) {
    desktop::HeadlessPlatform p;
    int seen = 0;
    p.on_frontend_event([&](const core::AppEvent&) { ++seen; });
    const auto emit = [&](int n) {
        p.emit_event({"zelmora-orvane://transfers-updated",
                      std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"n", n}})});
    };
    for (int i = 0; i < 100; ++i) emit(i);
    // A lower limit also applies to what is already recorded: 100 events shrink to between 10 and
    // 20, with the newest still last.
    p.keep_events(10);
    auto kept = p.emitted_events();
    EXPECT_GE(kept.size(), 10u);
    EXPECT_LE(kept.size(), 20u);
    EXPECT_EQ((*kept.back().payload)["n"], 99);
    for (int i = 100; i < 200; ++i) emit(i);
    kept = p.emitted_events();
    EXPECT_GE(kept.size(), 10u);
    EXPECT_LT(kept.size(), 20u);
    EXPECT_EQ((*kept.back().payload)["n"], 199);
    // Zero empties the record at once and keeps later events out of it.
    p.keep_events(0);
    EXPECT_TRUE(p.emitted_events().empty());
    for (int i = 200; i < 300; ++i) emit(i);
    EXPECT_TRUE(p.emitted_events().empty());
    // Three runs of 100 all reached the callback, whatever the limit was at the time.
    EXPECT_EQ(seen, 300);
}
