/*
 * Tests a settings store end to end: in-memory record, hooks, and the JSON file behind it. The
 * shared fixture gives each test its own temporary directory and hooks that log their calls in
 * order, so a test can compare what was announced, what get() returns and what was written. Most
 * tests build a store with make(), drive one change with run(), then read the file back through
 * on_disk(). The later tests merge a form's edits into a record that has since moved on, and send
 * many changes at once from several worker threads. The last one checks the real event hook
 * without a store.
 */
#include "user_settings/user_settings_store.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "settings/settings_file.hpp"
#include "telemetry/capture.hpp"
#include "user_settings/admin.hpp"
#include "user_settings/json.hpp"
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace user_settings;

namespace {

// Owns everything a store needs: an entered runtime, a private directory and the file store. The
// hook logs are plain vectors without a lock, so they suit tests that make one change at a time.
// They also keep growing for the whole test, across several make() calls.
class Fixture : public ::testing::Test {
protected:
    // Two random numbers go into the directory name so that test processes running side by side
    // don't share a settings.json. No settings file is created here, so a store starts with
    // nothing on disk until its first successful write.
    explicit Fixture(std::size_t workers = 2) : rt_({.worker_threads = workers}), guard_(rt_.enter()) {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("ov-store-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        file_ = dir_ / "settings.json";
        // The file store gets its path from a callback that captures this, so it must not be used
        // after the fixture is gone.
        file_store_ = settings::SettingsStore::create([this] { return file_; });
    }
    // The error_code overload keeps a failed removal from throwing, which would end the process
    // because destructors are noexcept by default.
    ~Fixture() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Builds a store whose hooks write to the fixture's logs. The caller owns the result; store_
    // is only a borrowed pointer for the publish hook, so the returned pointer must stay alive
    // while changes run. A second call points store_ at the newer store.
    std::unique_ptr<UserSettingsStore> make(UserSettings initial, Enforcement e = {}) {
        UserSettingsHooks hooks;
        hooks.set_language = [this](Language l) { calls_.push_back(std::string("language:") + std::string(to_text(l))); };
        hooks.setup_tray_and_menus = [this] { calls_.push_back("tray"); };
        hooks.emit_settings_updated = [this](const UserSettings& s) {
            calls_.push_back("emit");
            emitted_.push_back(s);
        };
        // Asks the store for its record, unlike the emit hook, which logs the record it is handed.
        // That proves the new record was already in place when listeners ran, and it needs get()
        // to be callable from inside publish.
        hooks.publish = [this] {
            calls_.push_back("publish");
            published_.push_back(store_->get());
            // Listeners run before the file is written.
            file_at_publish_ = settings::SettingsFile::read(file_).value_or(nlohmann::json::object());
        };
        auto s = std::make_unique<UserSettingsStore>(std::move(initial), file_store_, std::move(hooks), std::move(e));
        store_ = s.get();
        return s;
    }

    // Parses the file afresh on each call, so a comparison with it tests the written JSON and the
    // reader together, not a cached copy. The record sits under the document's "settings" key.
    UserSettings on_disk() {
        auto doc = settings::SettingsFile::read(file_);
        EXPECT_TRUE(doc);
        auto s = from_json_value((*doc)["settings"]);
        EXPECT_TRUE(s) << s.error().display();
        return *s;
    }

    // Blocks the test thread until the task has finished, so the checks after it see the hook
    // logs, the record and the file in their final state.
    template <class T>
    T run(core::executor::Task<T> t) {
        return core::executor::block_on(std::move(t));
    }

    // Member order matters: guard_ is made from rt_, and since members are destroyed in reverse
    // order it leaves the runtime before the runtime itself goes away.
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    fs::path dir_;
    fs::path file_;
    std::shared_ptr<settings::SettingsStore> file_store_;
    // Not owned, and null until make() has run.
    UserSettingsStore* store_ = nullptr;
    std::vector<std::string> calls_;
    std::vector<UserSettings> emitted_;
    std::vector<UserSettings> published_;
    // File content as it was during the latest publish, or an empty object when the file couldn't
    // be read, as before a first save.
    nlohmann::json file_at_publish_;
};

UserSettings base() {
    UserSettings s;
    s.download_dir = "/home/u/Downloads";
    return s;
}

}  // namespace

// Fixes the order of a full update. The language changes here, so the language and tray hooks come
// first; the emit and publish that follow are there for any record. The file comes last, which is
// why the copy taken during publish has no "settings" key yet.
TEST_F(Fixture, UpdateRunsLanguageTrayReplaceEmitPublishThenSave) {
    auto store = make(base());
    UserSettings next = base();
    next.language = Language::FrFr;
    next.max_concurrent_transfers = 7;
    ASSERT_TRUE(run(store->update(next)));
    EXPECT_EQ(calls_, (std::vector<std::string>{"language:fr-fr", "tray", "emit", "publish"}));
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].max_concurrent_transfers, 7);  // listeners see the new record
    EXPECT_FALSE(file_at_publish_.contains("settings"));    // and run before the write
    EXPECT_EQ(on_disk(), next);
    EXPECT_EQ(store->get(), next);
}

// The language and tray hooks depend on a change of language, but emit, publish and the write
// don't depend on any difference: saving a record equal to the held one still does all three.
TEST_F(Fixture, SameLanguageAndEqualRecordStillEmitPublishAndWrite) {
    auto store = make(base());
    ASSERT_TRUE(run(store->update(base())));
    EXPECT_EQ(calls_, (std::vector<std::string>{"emit", "publish"}));
    EXPECT_EQ(on_disk(), base());
}

// The record is replaced and announced before the write is tried, and a failed write rolls nothing
// back. The caller gets WriteFailed while get() already answers with setup_done set, so memory and
// disk may differ after an error.
TEST_F(Fixture, FailedWriteKeepsTheNewRecordAndTheEvent) {
    fs::create_directories(file_ / "occupied");  // the settings path cannot be written
    auto store = make(base());
    UserSettings next = base();
    next.setup_done = true;
    auto r = run(store->update(next));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UserSettingsError::Kind::WriteFailed);
    EXPECT_TRUE(store->get().setup_done);
    EXPECT_EQ(calls_, (std::vector<std::string>{"emit", "publish"}));
}

// The update tries to get past enforcement in both ways: by sending other values (limit 1,
// switched off) and by setting the can_change flags itself. The store puts the enforced values
// back, so 5000 and false flags are what is held, written and emitted. The update still succeeds;
// it is corrected, not refused.
TEST_F(Fixture, EnforcedValuesCannotBeSavedAway) {
    Enforcement e;
    e.admin_path_given = true;
    e.enforced.bandwidth = admin::BandwidthSettings{};
    e.enforced.bandwidth->upload_limit_enabled = true;
    e.enforced.bandwidth->upload_limit = 5000;
    e.enforced.privacy = admin::PrivacySettings{false};
    auto store = make(base(), e);
    UserSettings next = base();
    next.bandwidth.upload_limit = 1;
    next.bandwidth.upload_limit_enabled = false;
    next.bandwidth.can_change_upload_limit = true;
    next.privacy.tracking_enabled = true;
    next.privacy.can_change_tracking_enabled = true;
    ASSERT_TRUE(run(store->update(next)));
    // Comparing file and event with the held record, not with next, shows that enforcement is
    // applied before both, so neither carries the submitted values.
    UserSettings now = store->get();
    EXPECT_EQ(now.bandwidth.upload_limit, 5000u);
    EXPECT_TRUE(now.bandwidth.upload_limit_enabled);
    EXPECT_FALSE(now.bandwidth.can_change_upload_limit);
    EXPECT_FALSE(now.privacy.tracking_enabled);
    EXPECT_FALSE(now.privacy.can_change_tracking_enabled);
    EXPECT_EQ(on_disk(), now);
    EXPECT_EQ(emitted_.back(), now);
}

// Lookups ignore the case of the host. Adding a host that an entry already covers leaves the list
// at two entries but still counts as a successful change. Unlike update(), adding a host emits
// without calling publish.
TEST_F(Fixture, TrustedHosts) {
    UserSettings s = base();
    s.allowlist = TrustedHostSettings::from_texts({"*.example.com", "example.com"});
    auto store = make(s);
    EXPECT_TRUE(store->is_trusted_host("Example.COM"));
    EXPECT_TRUE(store->is_trusted_host("A.Example.com"));
    EXPECT_FALSE(store->is_trusted_host("other.org"));

    ASSERT_TRUE(run(store->add_trusted_host(TrustedHost::domain("a.example.com"))));
    EXPECT_EQ(store->get().allowlist.entries.size(), 2u);  // covered by the wildcard: unchanged
    EXPECT_EQ(calls_, (std::vector<std::string>{"emit"}));  // written and announced, no listener
    ASSERT_TRUE(run(store->add_trusted_host(TrustedHost::domain("example.com"))));
    EXPECT_EQ(store->get().allowlist.entries.size(), 2u);
    ASSERT_TRUE(run(store->add_trusted_host(TrustedHostSettings::parse_entry("10.0.0.0/8"))));
    EXPECT_EQ(store->get().allowlist.to_texts(),
              (std::vector<std::string>{"*.example.com", "example.com", "10.0.0.0/8"}));
    EXPECT_EQ(on_disk().allowlist.to_texts(), store->get().allowlist.to_texts());
    EXPECT_TRUE(store->is_trusted_host("10.200.0.1"));
}

// Here the order is the reverse of update(): the write comes first and the event follows only if
// it succeeds. The record is still changed before the write, so the host is trusted in memory even
// though the call failed.
TEST_F(Fixture, FailedTrustedHostWriteDoesNotEmit) {
    fs::create_directories(file_ / "occupied");
    auto store = make(base());
    EXPECT_FALSE(run(store->add_trusted_host(TrustedHost::domain("x.org"))));
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(store->is_trusted_host("x.org"));  // the entry stays in the current record
}

// A theme is keyed by its id. Setting "a" a second time overwrites the entry in place, so the list
// stays a, b and doesn't grow to three, and the theme set last becomes the active one. Each call
// emits once and publishes nothing.
TEST_F(Fixture, BrandingThemes) {
    auto store = make(base());
    ASSERT_TRUE(run(store->set_branding_theme({"a", "A", "t1"})));
    EXPECT_EQ(store->branding().active, "a");
    ASSERT_TRUE(run(store->set_branding_theme({"b", "B", "t2"})));
    ASSERT_TRUE(run(store->set_branding_theme({"a", "A2", "t3"})));
    BrandingSettings b = store->branding();
    EXPECT_EQ(b.active, "a");
    EXPECT_EQ(b.themes, (std::vector<Branding>{{"a", "A2", "t3"}, {"b", "B", "t2"}}));
    EXPECT_EQ(on_disk().branding, b);
    EXPECT_EQ(calls_, (std::vector<std::string>{"emit", "emit", "emit"}));
}

TEST_F(Fixture, GettersCopyTheCurrentSections) {
    UserSettings s = base();
    s.max_concurrent_transfers = 12;
    s.bandwidth.download_limit = 5;
    s.auto_update.channel = UpdateChannel::Beta;
    auto store = make(s);
    EXPECT_EQ(store->max_concurrent_transfers(), 12);
    EXPECT_EQ(store->bandwidth().download_limit, 5u);
    EXPECT_EQ(store->auto_update().channel, UpdateChannel::Beta);
    EXPECT_EQ(store->language(), Language::System);
}

// Follows the path of a save that arrives as JSON: parse, update, answer with text. A 0 for
// max_concurrent_transfers is raised to 1 in the held record and in the answer's text alike, so
// the sender sees the value in force. A missing theme, in contrast, is an error naming the field
// and gets no default.
TEST_F(Fixture, SaveCommandFlowAnswersTheClampedRecord) {
    auto store = make(base());
    nlohmann::json arg = *to_json_value(base());
    arg["max_concurrent_transfers"] = 0;
    auto read = from_json_value(arg);
    ASSERT_TRUE(read);
    ASSERT_TRUE(run(store->update(*read)));
    EXPECT_EQ(store->max_concurrent_transfers(), 1);
    EXPECT_NE(to_json_text(*read)->find("\"max_concurrent_transfers\":1"), std::string::npos);

    nlohmann::json no_theme = *to_json_value(base());
    no_theme.erase("theme");
    auto refused = from_json_value(no_theme);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "missing field `theme`");
}

// The window's save of a form read earlier: what the person changed from the form's record is made on
// the record held when the save is applied. Each case changes the held record after the form's read
// (as a page or another save does) and the form's copy, then checks what is held and on disk.
TEST_F(Fixture, AFormsEditsAreMadeOnTheSettingsAsHeldWhenApplied) {
    // One three-way merge: meanwhile and person both start from the same record, and expected is
    // applied to a copy of the held record after meanwhile. An empty expected therefore means that
    // the person's edit must have no effect, as in the themes case.
    struct Case {
        const char* name;
        std::function<void(UserSettings&)> meanwhile;  // the held record, after the form's read
        std::function<void(UserSettings&)> person;     // the form's copy
        std::function<void(UserSettings&)> expected;   // from the held record: what the save leaves
    };
    const std::vector<Case> cases = {
        {"a site a page was allowed stays, a site the person withdrew goes",
         [](UserSettings& s) { s.allowlist.add(TrustedHost::domain("page.example")); },
         [](UserSettings& s) { std::erase_if(s.allowlist.entries, [](const TrustedHost& e) { return e.to_text() == "old.example"; }); },
         [](UserSettings& s) { s.allowlist = TrustedHostSettings::from_texts({"keep.example", "page.example"}); }},
        {"a site the person added joins the end", [](UserSettings& s) { s.allowlist.add(TrustedHost::domain("page.example")); },
         [](UserSettings& s) { s.allowlist.add(TrustedHost::domain("typed.example")); },
         [](UserSettings& s) { s.allowlist = TrustedHostSettings::from_texts({"old.example", "keep.example", "page.example", "typed.example"}); }},
        {"an untouched member keeps the value another save gave it", [](UserSettings& s) { s.max_concurrent_transfers = 9; },
         [](UserSettings& s) { s.retry.attempts = 7; },
         [](UserSettings& s) {
             s.max_concurrent_transfers = 9;
             s.retry.attempts = 7;
         }},
        {"a section's untouched member keeps its value", [](UserSettings& s) { s.bandwidth.download_limit = 500; },
         [](UserSettings& s) { s.bandwidth.upload_limit = 80; },
         [](UserSettings& s) {
             s.bandwidth.download_limit = 500;
             s.bandwidth.upload_limit = 80;
         }},
        {"a member both changed takes the person's value", [](UserSettings& s) { s.max_concurrent_transfers = 9; },
         [](UserSettings& s) { s.max_concurrent_transfers = 4; }, [](UserSettings& s) { s.max_concurrent_transfers = 4; }},
        {"custom transfer arguments are one value", [](UserSettings& s) { s.custom_transfer_args = nlohmann::json{{"a", 1}, {"b", 2}}; },
         [](UserSettings& s) { s.custom_transfer_args = nlohmann::json{{"c", 3}}; },
         [](UserSettings& s) { s.custom_transfer_args = nlohmann::json{{"c", 3}}; }},
        {"a cleared optional member is cleared", [](UserSettings&) {}, [](UserSettings& s) { s.orvane_conf_path.reset(); },
         [](UserSettings& s) { s.orvane_conf_path.reset(); }},
        {"the themes stay as held", [](UserSettings& s) { s.branding.themes.push_back({"page", "Page", "{}"}); s.branding.active = "page"; },
         [](UserSettings& s) { s.branding.themes.clear(); s.branding.active.reset(); }, [](UserSettings&) {}},
        {"a new language is switched to", [](UserSettings&) {}, [](UserSettings& s) { s.language = Language::FrFr; },
         [](UserSettings& s) { s.language = Language::FrFr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings start = base();
        start.allowlist = TrustedHostSettings::from_texts({"old.example", "keep.example"});
        start.orvane_conf_path = "/etc/orvane.conf";
        auto store = make(start);
        // The log is shared by all cases; without clearing it, a language switch from an earlier
        // case would count for a later one.
        calls_.clear();
        // Read stays untouched as the base of the comparison. The form's edits can only be told
        // from old values by holding the form against what it was first given.
        const UserSettings read = store->get();
        UserSettings form = read;
        c.person(form);
        UserSettings held = store->get();
        c.meanwhile(held);
        // Saved with a full record, so the store has moved on by the time the form's edits arrive.
        ASSERT_TRUE(run(store->update(held)));
        // Only differences between read and form go into the edits. In the case where the held
        // transfer count became 9 and the person set retry attempts to 7, the edits carry the 7
        // alone, so the 9 survives; sending the whole form would have put the old count back.
        auto edits = edits_between(read, form);
        ASSERT_TRUE(edits) << edits.error().display();
        ASSERT_TRUE(run(store->update(std::move(*edits))));
        UserSettings expected = held;
        c.expected(expected);
        EXPECT_EQ(store->get(), expected) << store->get().debug() << "\n" << expected.debug();
        EXPECT_EQ(on_disk(), expected);
        EXPECT_EQ(emitted_.back(), expected);
        // None of the meanwhile changes touches the language, so a language call in the log can
        // only come from the form's edits.
        const bool switched = std::find(calls_.begin(), calls_.end(), "language:fr-fr") != calls_.end();
        EXPECT_EQ(switched, form.language != read.language);
    }
}

// Many changes at once, as many pages answering update_branding, consents ("Yes") and the window's
// saves do: every caller told "saved" finds its change in the file when told, the file ends equal to
// what the program holds, and a start from that file brings all of it back.
class ConcurrentChanges : public Fixture {
protected:
    // Four workers instead of two, so that more changes can truly overlap.
    ConcurrentChanges() : Fixture(4) {}
};

TEST_F(ConcurrentChanges, EveryAnsweredChangeIsOnDiskAndSurvivesARestart) {
    // Calls per case, all spawned before the first one is joined.
    constexpr int kCalls = 30;
    using Change = std::function<core::executor::Task<std::expected<void, UserSettingsError>>(UserSettingsStore&, int)>;
    using Holds = std::function<bool(const UserSettings&, int)>;
    struct Case {
        const char* name;
        Change change;
        Holds holds;  // whether a record holds the i-th change (for a whole record: it or a later one)
    };
    // A different name for each index, so no change replaces or is covered by another and all 30
    // must be found at the end.
    auto theme = [](int i) { return "theme-" + std::to_string(i); };
    auto host = [](int i) { return "site" + std::to_string(i) + ".example.org"; };
    const Case cases[] = {
        {"branding theme",
         [theme](UserSettingsStore& s, int i) { return s.set_branding_theme({theme(i), "Name", "{}"}); },
         [theme](const UserSettings& r, int i) {
             return std::ranges::any_of(r.branding.themes, [&](const Branding& b) { return b.id == theme(i); });
         }},
        {"trusted host consent",
         [host](UserSettingsStore& s, int i) { return s.add_trusted_host(TrustedHost::domain(host(i))); },
         [host](const UserSettings& r, int i) { return r.allowlist.matches(host(i)); }},
        {"window save",
         [](UserSettingsStore& s, int i) {
             // Copying the record and saving it back are two steps, so overlapping saves may
             // overwrite each other's directory. That is why this case's holds accepts any
             // directory with the common start and doesn't look for its own number.
             UserSettings next = s.get();
             next.download_dir = "/home/u/d" + std::to_string(i);
             return s.update(std::move(next));
         },
         [](const UserSettings& r, int) { return r.download_dir.string().starts_with("/home/u/d"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Starts each case without a file, so data left by the case before can't pass for a write
        // of this one. The error is ignored, as the file may not exist.
        fs::remove(file_, ec);
        // Built directly, with empty hooks, since the fixture's hooks would push to unlocked
        // vectors from several worker threads.
        UserSettingsStore store(base(), file_store_, UserSettingsHooks{});
        std::atomic<int> answered_but_missing{0};
        std::vector<core::executor::JoinHandle<bool>> calls;
        for (int i = 0; i < kCalls; ++i) {
            // The lambda captures nothing on purpose: a coroutine's captures live in the lambda
            // object, which is gone after this loop pass, while its parameters are kept in the
            // coroutine's own frame. The path is copied there; the store, the case and the counter
            // are references and must outlive the task.
            auto call = [](UserSettingsStore& s, const Case& k, int n, fs::path file,
                           std::atomic<int>& missing) -> core::executor::Task<bool> {
                auto saved = co_await k.change(s, n);
                if (!saved) co_return false;
                // Told "saved": the change is in the file now (later writes only add to it).
                auto doc = settings::SettingsFile::read(file);
                // False is returned only for a save that failed. A save reported as done but not
                // found in the file returns true and raises the counter, so the two failures show
                // up apart.
                if (!doc) {
                    ++missing;
                    co_return true;
                }
                auto on_file = from_json_value((*doc)["settings"]);
                if (!on_file || !k.holds(*on_file, n)) ++missing;
                co_return true;
            };
            calls.push_back(core::executor::spawn(call(store, c, i, file_, answered_but_missing)));
        }
        for (auto& h : calls) {
            // Two things are checked: that the task itself finished, and that its save was
            // reported as successful.
            auto ok = run(h.try_join());
            ASSERT_TRUE(ok && *ok);
        }
        EXPECT_EQ(answered_but_missing.load(), 0);
        // All calls have been joined, so record and file are at rest and can be compared as a
        // whole.
        const UserSettings held = store.get();
        for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(c.holds(held, i)) << i;
        EXPECT_EQ(on_disk(), held);
        // A restart: the next start reads the file as it was left.
        auto reloaded = load_settings(file_, std::nullopt);
        ASSERT_TRUE(reloaded) << reloaded.error().display();
        // The flag is taken over from the held record, so the comparison below rests on the other
        // branding members.
        reloaded->settings.branding.can_change_branding = held.branding.can_change_branding;
        EXPECT_EQ(reloaded->settings.branding, held.branding);
        EXPECT_EQ(reloaded->settings.allowlist.to_texts(), held.allowlist.to_texts());
        EXPECT_EQ(reloaded->settings.download_dir, held.download_dir);
    }
}

// A record the event cannot carry (a path that is not valid UTF-8): logged under the application
// object's target, naming the event, and nothing is sent.
TEST(UserSettingsEvents, ARecordThatCannotBecomeTheEventIsLoggedNamingTheEvent) {
    core::executor::Runtime rt({.worker_threads = 1});
    auto guard = rt.enter();
    auto platform = std::make_shared<desktop::HeadlessPlatform>(desktop::HeadlessOptions{});
    auto app = core::AppState::create(platform, nullptr);
    // Has to exist before the hook is called, or the error would be logged before anything
    // captures it.
    telemetry::LogCapture log(telemetry::Level::Error);
    UserSettings s = base();
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this path can't become a JSON
    // string.
    s.download_dir = std::string("/tmp/\xff\xfe");
    UserSettingsStore::hooks_for(app).emit_settings_updated(s);
    EXPECT_TRUE(log.contains("ERROR ov_core::app: Failed to create event: zelmora-orvane://settings-updated\n"));
    EXPECT_TRUE(platform->emitted_events().empty());
}
