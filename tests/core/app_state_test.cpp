/*
 * Exercises core::AppState through a headless platform that stands in for the desktop, so
 * window-system effects can be read back as plain data. Each test builds its own Fixture, drives
 * the application object, then checks either values captured by its callbacks or the events
 * recorded by the platform. The tests cover objects stored by type, typed publish and subscribe,
 * the exit routine, front-end events, system information, tasks and dialogs, and the JSON sent to
 * the user interface. The checks follow directly after the calls, so publishing, emitting and
 * event dispatch are expected to finish before they return. Tests that spawn or block on tasks
 * must enter a Runtime first.
 */
#include <nlohmann/json.hpp>
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "desktop/headless_platform.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/telemetry.hpp"

namespace registry_test {
// Lives in a named namespace because the registry's error texts contain the fully qualified name,
// which the tests compare literally as registry_test::Widget. The value tells one stored object
// from another.
struct Widget {
    int value = 0;
};
// Serves as the wrong object: tests store it under Widget's key to provoke the downcast error.
struct Gadget {};
// Empty tag type: a publication carries no data of its own, and the type alone selects which
// subscribers run.
struct SettingsChanged {};
struct OtherChange {};
}  // namespace registry_test

namespace {

using registry_test::Gadget;
using registry_test::OtherChange;
using registry_test::SettingsChanged;
using registry_test::Widget;

// Keeps its own reference to the platform so that tests can prepare dialog answers and read
// emitted events. Members are destroyed in reverse order, so the application reference is dropped
// before the platform reference.
struct Fixture {
    std::shared_ptr<desktop::HeadlessPlatform> platform;
    std::shared_ptr<core::AppState> app;
    // Options are taken by value and moved on. A test that needs particular system details fills
    // them in first, since the platform is built from them here.
    explicit Fixture(desktop::HeadlessOptions o = {}) {
        platform = std::make_shared<desktop::HeadlessPlatform>(std::move(o));
        app = core::AppState::create(platform, nullptr);
    }
};

TEST(Registry, StoresAndReturnsByType) {
    Fixture f;
    f.app->insert_global(std::make_shared<Widget>(Widget{7}));
    // The lookup returns a result that can hold an error. The first dereference reaches the stored
    // pointer and the arrow then reaches the object, while require_global gives the pointer
    // directly.
    auto w = f.app->global<Widget>();
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->value, 7);
    EXPECT_EQ(f.app->require_global<Widget>()->value, 7);
}

TEST(Registry, InsertReplacesAndReleasesTheOldObject) {
    Fixture f;
    auto first = std::make_shared<Widget>(Widget{1});
    // The weak pointer watches the first object without keeping it alive. Since the strong pointer
    // is moved into the registry, expiry after the second insert proves that the registry gave up
    // its reference instead of keeping both objects.
    std::weak_ptr<Widget> weak = first;
    f.app->insert_global(std::move(first));
    f.app->insert_global(std::make_shared<Widget>(Widget{2}));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(f.app->require_global<Widget>()->value, 2);
}

TEST(Registry, ErrorsNameTheFullType) {
    Fixture f;
    auto missing = f.app->global<Widget>();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Global does not exist: registry_test::Widget");
    // The first type is the key and the second is the type of the object supplied. The typed
    // insert takes both from one type, so this erased form is what creates the mismatch.
    // Afterwards the key exists, and the error changes from a missing global to a failed downcast.
    f.app->insert_global_erased(typeid(Widget), typeid(Gadget), std::make_shared<Gadget>());
    auto mistyped = f.app->global<Widget>();
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error().display(), "Failed to downcast global to registry_test::Widget");
}

TEST(RegistryDeathTest, MissingGlobalStopsTheProgram) {
    // The statement runs in a child process, so the fixture is built inside it and the parent
    // survives. The text is matched against the child's standard error, and it is the same message
    // that global returns as an error.
    EXPECT_DEATH(
        {
            Fixture f;
            f.app->require_global<Widget>();
        },
        "Global does not exist: registry_test::Widget");
}

TEST(RegistryDeathTest, MistypedGlobalStopsTheProgram) {
    // Same mismatch as in the error test above, but require_global has no way to return the error
    // and must end the process with it.
    EXPECT_DEATH(
        {
            Fixture f;
            f.app->insert_global_erased(typeid(Widget), typeid(Gadget), std::make_shared<Gadget>());
            f.app->require_global<Widget>();
        },
        "Failed to downcast global to registry_test::Widget");
}

// An object that still uses the application while the application is being released.
struct LateUser {
    // A raw pointer, because a shared one would form a cycle: the application owns this object
    // through its registry, and neither would then be released.
    core::AppState* app = nullptr;
    // Runs while the registry is being emptied, when no strong reference to the application can be
    // handed to a new task any more.
    ~LateUser() {
        app->spawn([](std::shared_ptr<core::AppState>) -> core::executor::Task<void> { co_return; });
    }
};

TEST(AppStateDeathTest, SpawnAfterReleaseStops) {
    EXPECT_DEATH(
        {
            core::executor::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
            auto g = rt.enter();
            Fixture f;
            auto user = std::make_shared<LateUser>();
            user->app = f.app.get();
            f.app->insert_global(std::move(user));
            f.app.reset();
        },
        "app was released");
}

TEST(Subscriptions, OnlyActiveSubscribersReceiveAndInactiveOnesStay) {
    Fixture f;
    int calls = 0;
    // A new subscription is inactive until activate is called. The callback's result decides
    // whether it stays: true keeps it, false removes it.
    auto sub = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>&) {
        ++calls;
        return true;
    });
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(calls, 0);
    sub.activate();
    f.app->publish<SettingsChanged>();
    f.app->publish<OtherChange>();
    // Of the three publications only the second counts: the first came before activation and the
    // third has another type. The first one also shows that an inactive subscription is skipped
    // without being dropped.
    EXPECT_EQ(calls, 1);
}

TEST(Subscriptions, EveryoneGetsTheSameAppAndFalseRemovesTheSubscriber) {
    Fixture f;
    std::vector<std::string> order;
    std::vector<const core::AppState*> seen;
    auto a = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>& app) {
        order.push_back("a");
        seen.push_back(app.get());
        return false;
    });
    auto b = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>& app) {
        order.push_back("b");
        seen.push_back(app.get());
        return true;
    });
    a.activate();
    b.activate();
    f.app->publish<SettingsChanged>();
    f.app->publish<SettingsChanged>();
    // The first publication runs a and then b, in order of subscription. Returning false removes
    // a, so the second adds only another b.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b"}));
    for (auto* p : seen) EXPECT_EQ(p, f.app.get());
}

TEST(Subscriptions, SubscriptionMadeDuringDeliveryGetsTheNextPublicationOnly) {
    Fixture f;
    int inner_calls = 0;
    int outer_calls = 0;
    // Held outside the callback so that the handle outlives the delivery in which it is created.
    std::optional<core::Subscription> inner;
    auto outer = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>& app) {
        ++outer_calls;
        // Creates the inner subscription once. Without this check the second delivery would
        // replace it and the counts below would no longer describe a single inner subscriber.
        if (!inner) {
            inner = app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>&) {
                ++inner_calls;
                return true;
            });
            inner->activate();
        }
        return true;
    });
    outer.activate();
    // The inner subscriber is already active when this delivery ends, yet must not join it: outer
    // 1, inner 0. The next publication reaches both: outer 2, inner 1.
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(outer_calls, 1);
    EXPECT_EQ(inner_calls, 0);
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(outer_calls, 2);
    EXPECT_EQ(inner_calls, 1);
}

TEST(Subscriptions, CancelDuringDeliveryTakesEffectAfterwards) {
    Fixture f;
    int b_calls = 0;
    // Declared before a's callback, which captures it by reference, and filled only later. That
    // callback dereferences it, so nothing may be published with a active until b has been
    // assigned.
    std::optional<core::Subscription> b;
    auto a = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>&) {
        b->cancel();
        return true;
    });
    b = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>&) {
        ++b_calls;
        return true;
    });
    a.activate();
    b->activate();
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(b_calls, 1);  // already taken out for this publication
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(b_calls, 1);
}

TEST(Subscriptions, NestedPublicationOfTheSameTypeReachesNobody) {
    Fixture f;
    int calls = 0, other_calls = 0;
    auto s = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>& app) {
        ++calls;
        app->publish<SettingsChanged>();  // under way: delivers nothing
        app->publish<OtherChange>();      // other types are independent
        return true;
    });
    auto o = f.app->subscribe<OtherChange>([&](const std::shared_ptr<core::AppState>&) {
        ++other_calls;
        return true;
    });
    s.activate();
    o.activate();
    // One publication must give exactly one call of each kind. The nested one of the same type is
    // neither delivered recursively, which would never end, nor kept for later, which would raise
    // the first count above 1. This differs from a publication made by another thread during a
    // delivery, which is delivered afterwards.
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other_calls, 1);
}

TEST(Subscriptions, SubscribersAddedAfterEveryoneLeftStillWork) {
    Fixture f;
    auto s = f.app->subscribe<SettingsChanged>([](const std::shared_ptr<core::AppState>&) { return false; });
    s.activate();
    // Returning false takes out the sole subscriber, leaving none for this type. The next
    // subscription must still be registered and reached.
    f.app->publish<SettingsChanged>();
    int calls = 0;
    auto t = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>&) {
        ++calls;
        return true;
    });
    t.activate();
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(calls, 1);
}

TEST(ExitRoutine, RunsOnceWhateverTheCallers) {
    Fixture f;
    // Atomic because the handler runs on whichever of the threads below gets there first.
    std::atomic<int> runs{0};
    std::atomic<bool> reset_seen{false};
    f.app->set_exit_handler([&](std::shared_ptr<core::AppState> app, bool reset) {
        EXPECT_NE(app, nullptr);
        reset_seen = reset;
        ++runs;
    });
    std::vector<std::thread> threads;
    // Threads 0 and 2 ask for a reset, 1 and 3 do not. Which of them wins is not fixed, so the
    // flag the handler receives is not checked, only the number of runs.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { f.app->run_exit_handler(i % 2 == 0); });
    for (auto& t : threads) t.join();
    // A call made after the others have finished must find the routine already used, so the rule
    // covers later calls as well as overlapping ones.
    f.app->run_exit_handler(true);
    EXPECT_EQ(runs.load(), 1);
}

TEST(ExitRoutine, OpensTheShutdownSpan) {
    // Created before the fixture so that it is in place for everything the application logs, and
    // set to Info because the line inside the handler has that level.
    telemetry::LogCapture cap(telemetry::Level::Info);
    Fixture f;
    f.app->set_exit_handler([](std::shared_ptr<core::AppState>, bool) { OV_INFO("ov_core::app", "inside"); });
    f.app->run_exit_handler(false);
    EXPECT_TRUE(cap.contains(" INFO App shutdown: ov_core::app: inside"));
    // The line written when the span closes contains the measured time, which varies, so only the
    // part before the number is compared.
    EXPECT_TRUE(cap.contains("App shutdown: ov_core::app: close time.busy="));
}

TEST(Events, FrontEndEventsReachTheirHandler) {
    Fixture f;
    std::string got;
    // The returned id names this one listener and is what dispatch_event uses to pick a handler.
    auto id = f.app->listen("zelmora-orvane://ping", [&](std::string_view data, const std::shared_ptr<core::AppState>& a) {
        got = std::string(data);
        EXPECT_EQ(a, f.app);
    });
    f.platform->send_from_frontend("zelmora-orvane://ping", "{\"x\":1}");
    EXPECT_EQ(got, "{\"x\":1}");
    // Emptied so that a wrongly delivered event below would be visible.
    got.clear();
    // An id this test never received from listen. Dispatching to it must be harmless and must not
    // fall back to the registered handler.
    f.app->dispatch_event(id + 1000, "ignored");
    EXPECT_TRUE(got.empty());
}

TEST(SystemInfo, TextHasThreeLinesAfterALineFeed) {
    desktop::HeadlessOptions o;
    o.os_name = "Windows";
    o.os_version = core::OsVersion{10, 0, 19045};
    o.app_version = core::AppVersion{1, 4, 2};
    // The text shows only the first seven characters: 0a1b2c3d4e5f becomes 0a1b2c3.
    o.commit = "0a1b2c3d4e5f";
    o.build_number = "1234";
    Fixture f(o);
    EXPECT_EQ(f.app->system_info_text(),
              "\nZelmora Orvane: v1.4.2 (1234) (0a1b2c3) (stable)\nOS: Windows 10.0.19045\nArchitecture: x86_64");
}

TEST(SystemInfo, UnknownOsVersion) {
    desktop::HeadlessOptions o;
    o.os_name = "Linux";
    // The version field holds either a version or an error. The error must surface as an empty
    // result from os_version and as the word unknown in the text, without making the text fail.
    o.os_version = std::unexpected(foundation::Error("no version"));
    Fixture f(o);
    EXPECT_FALSE(f.app->os_version());
    // The line feeds on both sides pin down the complete line, so nothing may follow the word
    // unknown.
    EXPECT_NE(f.app->system_info_text().find("\nOS: Linux unknown\n"), std::string::npos);
}

TEST(AppStateRuntime, SpawnHandsTheTaskAStrongReference) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    // Declared after the runtime and before the fixture: on leaving, the fixture goes first, then
    // this guard, then the runtime.
    auto g = rt.enter();
    Fixture f;
    f.app->insert_global(std::make_shared<Widget>(Widget{5}));
    // The coroutine receives the application as a parameter, which is copied into its frame and so
    // lives as long as the task. A capture would live in the lambda object instead, which may be
    // gone when the task resumes.
    auto h = f.app->spawn([](std::shared_ptr<core::AppState> app) -> core::executor::Task<int> {
        co_return app->require_global<Widget>()->value;
    });
    EXPECT_EQ(core::executor::block_on(h.join()), 5);
    // The application's own block_on passes the reference in the same way, but waits here and
    // returns the task's value directly.
    int v = f.app->block_on([](std::shared_ptr<core::AppState> app) -> core::executor::Task<int> {
        co_return app->require_global<Widget>()->value + 1;
    });
    EXPECT_EQ(v, 6);
}

TEST(AppStateRuntime, DialogsGoThroughThePlatform) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    Fixture f;
    // The answer must be set before the dialog is shown, since no user is there to give one.
    f.platform->dialogs().answer_folder(std::filesystem::path("/tmp/chosen"));
    // This lambda is no coroutine itself: it returns the dialog's awaitable for block_on to run.
    auto r = f.app->block_on([](std::shared_ptr<core::AppState> app) { return app->show_folder_dialog(); });
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(r));
    EXPECT_EQ(std::get<std::filesystem::path>(r), "/tmp/chosen");
    auto none = f.app->block_on([](std::shared_ptr<core::AppState> app) {
        return app->show_message_dialog(core::MessageKind::Warning, "Reset app's data?", "x", {});
    });
    // No answer was prepared for the message dialog. The result is a present false, which differs
    // from an empty optional.
    EXPECT_EQ(none, std::optional<bool>(false));
}

// ---------------------------------------------------------------- UI events

TEST(UiEvents, TransfersUpdatedWrapsOneTransfer) {
    Fixture f;
    // The argument is a single object, made by nlohmann from a list of key and value pairs. The
    // event carries it inside an array of one under the key transfers.
    f.app->emit_transfers_updated({{"id", "t1"}, {"status", "running"}});
    auto ev = f.platform->emitted_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "zelmora-orvane://transfers-updated");
    EXPECT_EQ(ev[0].payload->dump(), R"({"transfers":[{"id":"t1","status":"running"}]})");
}

TEST(UiEvents, TransferRemovedOverwritesStatus) {
    Fixture f;
    // Starts with another status so that the overwrite is visible, while the title shows that the
    // remaining members are carried over.
    f.app->emit_transfer_removed({{"id", "t1"}, {"status", "completed"}, {"title", "x"}});
    auto ev = f.platform->emitted_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "zelmora-orvane://transfer-removed");
    EXPECT_EQ(ev[0].payload->at("status"), "removed");
    EXPECT_EQ(ev[0].payload->at("title"), "x");
}

TEST(UiEvents, PayloadThatCannotBeBuiltIsLoggedAndDropped) {
    telemetry::LogCapture cap(telemetry::Level::Error);
    Fixture f;
    // Both payloads have the wrong shape: a status cannot be set on an array, and a list of
    // accounts cannot be an object. The calls must return normally, leaving an error line and no
    // event.
    f.app->emit_transfer_removed(nlohmann::json::array({1, 2}));
    f.app->emit_accounts_updated(nlohmann::json::object());
    EXPECT_TRUE(f.platform->emitted_events().empty());
    EXPECT_TRUE(cap.contains("ERROR ov_core::app: Failed to create event: zelmora-orvane://transfer-removed\n"));
    EXPECT_TRUE(cap.contains("ERROR ov_core::app: Failed to create event: zelmora-orvane://accounts-updated\n"));
}

TEST(UiEvents, SettingsAndAccounts) {
    Fixture f;
    f.app->emit_settings_updated({{"language", "fr-fr"}});
    // Each inner pair of braces is an object with one member, so this is an array of two accounts.
    f.app->emit_accounts_updated(nlohmann::json::array({{{"id", "a"}}, {{"id", "b"}}}));
    f.app->emit_account_updated({{"id", "a"}});
    auto ev = f.platform->emitted_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].name, "zelmora-orvane://settings-updated");
    EXPECT_EQ(ev[1].name, "zelmora-orvane://accounts-updated");
    EXPECT_EQ(ev[1].payload->dump(), R"([{"id":"a"},{"id":"b"}])");
    EXPECT_EQ(ev[2].name, "zelmora-orvane://account-updated");
}

TEST(UiEvents, SyncUpdatedKeepsOrderAndLeavesOutMissingMembers) {
    Fixture f;
    core::events::SyncUpdated s;
    s.uuid = "u";
    s.account_id = "acc";
    s.status = "running";
    // Only the three required members are set. The optional ones must be absent from the text, not
    // written as null.
    f.app->emit_sync_updated(s);
    s.current_file = core::events::SyncUpdated::CurrentFile{"/a", 1, 2};
    s.error_code = "E1";
    s.error_description = "bad";
    s.total_paths = 3;
    s.total_bytes = 4;
    f.app->emit_sync_updated(s);
    auto ev = f.platform->emitted_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "zelmora-orvane://sync-updated");
    // Compared as text because the order of members matters. An ordinary nlohmann::json sorts its
    // keys and would put account_id before uuid.
    EXPECT_EQ(ev[0].payload->dump(), R"({"uuid":"u","account_id":"acc","status":"running"})");
    EXPECT_EQ(ev[1].payload->dump(),
              R"({"uuid":"u","account_id":"acc","status":"running","current_file":{"path":"/a","bytes_written":1,)"
              R"("bytes_expected":2},"error_code":"E1","error_description":"bad","total_paths":3,"total_bytes":4})");
}

TEST(UiEvents, DecryptTaskInfoWritesNonFiniteProgressAsNull) {
    Fixture f;
    core::events::DecryptTaskInfo d;
    d.task_id = "123e4567-e89b-12d3-a456-426614174000";
    d.event_type = core::events::DecryptTaskInfo::EventType::FileProgress;
    // JSON has no notation for NaN, so progress becomes null. The two empty optionals at the end
    // are left out entirely, so null here still means that a progress member was present.
    d.file = core::events::DecryptTaskInfo::File{"/f", std::nan(""), 10, std::nullopt, std::nullopt};
    f.app->emit_decrypt_task_info(d);
    d.event_type = core::events::DecryptTaskInfo::EventType::TaskComplete;
    // The same structure is used again, so the file has to be cleared or it would appear in the
    // completion event too.
    d.file.reset();
    d.summary = core::events::DecryptTaskInfo::Summary{2, 1, 1, 99};
    d.total_files = 2;
    f.app->emit_decrypt_task_info(d);
    auto ev = f.platform->emitted_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "zelmora-orvane://decrypt-task-info");
    EXPECT_EQ(ev[0].payload->dump(),
              R"({"task_id":"123e4567-e89b-12d3-a456-426614174000","event_type":"file_progress",)"
              R"("file":{"path":"/f","progress":null,"bytes_processed":10}})");
    EXPECT_EQ(ev[1].payload->dump(),
              R"({"task_id":"123e4567-e89b-12d3-a456-426614174000","event_type":"task_complete",)"
              R"("summary":{"total_files":2,"successful":1,"failed":1,"total_bytes_processed":99},"total_files":2})");
}

TEST(UiEvents, EmittedEventsAlsoReachBackEndListenersOfThatName) {
    Fixture f;
    std::string got;
    // The id is not kept, and the listener stays registered all the same. It receives the payload
    // as serialized text, not as a JSON value.
    f.app->listen("zelmora-orvane://inbox", [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        got = std::string(data);
    });
    f.app->emit("zelmora-orvane://inbox", {{"state", "idle"}});
    EXPECT_EQ(got, R"({"state":"idle"})");
}

}  // namespace

TEST(Subscriptions, APublicationDuringAnotherThreadsDeliveryIsDeliveredAfterIt) {
    // Two overlapping settings changes: the listener must run again after the first delivery,
    // otherwise it would keep acting on the older state.
    Fixture f;
    std::atomic<int> calls{0};
    auto sub = f.app->subscribe<SettingsChanged>([&](const std::shared_ptr<core::AppState>& app) {
        // Only the first call starts a second publication. Without this check each delivery would
        // cause another and the outer publish would never finish.
        if (calls.fetch_add(1) == 0) {
            std::thread other([app] { app->publish<SettingsChanged>(); });
            other.join();  // returns at once: the delivery under way takes it over
        }
        return true;
    });
    sub.activate();
    f.app->publish<SettingsChanged>();
    // The thread that was already delivering makes both calls before its publish returns: one for
    // its own publication and one taken over from the other thread. The next publication is an
    // ordinary one and brings the count to 3.
    EXPECT_EQ(calls.load(), 2);
    f.app->publish<SettingsChanged>();
    EXPECT_EQ(calls.load(), 3);
}
