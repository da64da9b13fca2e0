// The window backend under a private X server: the page's IPC with the real dispatcher, events in
// order and as data only, the navigation rules, the window's close and show, and the main-thread runner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "gtk_support.hpp"
#include "support/env_var.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace gtktest;
using nlohmann::json;

// Each test writes a page into its own folder, makes a platform that starts on that page, and
// hooks listeners or an IPC handler before drive runs the window. The body given to drive then
// waits for what the page emits and compares it as JSON. The page emits its first event only once
// its own listeners are registered, so a test that sends events waits for that one first.
class GtkPlatformTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test's body, so no test touches the
    // toolkit without a display.
    void SetUp() override { ASSERT_TRUE(session().ok) << "no X server"; }

    // The page name is relative to pages_, the folder the platform serves from. With
    // lose_batch_reports set, the page's reports that it has run a batch are lost, which one test
    // uses to show that delivery goes on without them.
    std::shared_ptr<desktop::GtkPlatform> make(const std::string& page, desktop::PlatformOptions base = {},
                                               bool lose_batch_reports = false) {
        desktop::GtkOptions o;
        o.base = std::move(base);
        o.frontend_dir = pages_.path();
        o.start_page = page;
        o.lose_batch_reports = lose_batch_reports;
        return desktop::GtkPlatform::create(std::move(o));
    }
    // The script goes into the page unescaped, so it must not contain a closing script tag. The
    // temporary stream is destroyed at the end of the statement, which flushes the file before any
    // platform can load it.
    void write_page(const std::string& name, const std::string& script) {
        std::ofstream(pages_.path() / name) << "<!doctype html><html><body><p>test</p><script>" << script
                                            << "</script></body></html>";
    }

    testutil::TempDir pages_;
};

TEST_F(GtkPlatformTest, ThePageReachesTheDispatcherAndReceivesEventsInOrderAsData) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    // The page's call helper turns a rejection into an ordinary result, so one refused command
    // doesn't end the script. The ready event is sent last, after each listen has been awaited; an
    // event the test emits after seeing it therefore can't arrive too early for its listener.
    write_page("ipc.html", R"JS(
(async () => {
  const call = async (cmd, args) => {
    try { return { ok: true, value: await orvane.invoke(cmd, args) }; } catch (e) { return { ok: false, error: e }; }
  };
  const results = [
    await call('Config'),
    await call('get_transfer'),
    await call('reveal_path', {}),
    await call('validate_trusted_host', { host: '' }),
    await call('validate_trusted_host', { host: '*.example.com' }),
  ];
  // Arguments that cannot be sent reject the call at once.
  let unsendable = 'sent';
  const loop = {};
  loop.self = loop;
  try { await orvane.invoke('get_settings', loop); } catch (e) { unsendable = e.name; }
  results.push(unsendable);
  const seen = [];
  await orvane.listen('test://seq', (e) => { seen.push(e.payload); if (seen.length === 300) orvane.emit('test://seq-done', seen); });
  await orvane.listen('test://odd', (e) => orvane.emit('test://odd-back', e.payload));
  const unlisten = await orvane.listen('test://gone', () => orvane.emit('test://should-not', 1));
  unlisten();
  orvane.emit('test://ready', results);
})();
)JS");
    auto platform = make("ipc.html");
    auto app = core::AppState::create(platform, nullptr);
    // Guards got, which the listeners fill and the test body polls.
    std::mutex m;
    std::map<std::string, std::vector<std::string>> got;
    // The name is captured by copy because the loop variable is gone by the time an event arrives.
    for (std::string name : {"test://ready", "test://seq-done", "test://odd-back", "test://should-not"})
        app->listen(name, [&m, &got, name](std::string_view data, const std::shared_ptr<core::AppState>&) {
            std::lock_guard l(m);
            got[name].emplace_back(data);
        });
    // Returns a copy taken under the lock, so the caller can parse it without holding the mutex.
    // Looking up a name that has had no event only adds an empty list, which reads as nothing yet.
    auto first = [&](const std::string& name) -> std::optional<std::string> {
        std::lock_guard l(m);
        if (got[name].empty()) return std::nullopt;
        return got[name].front();
    };
    platform->set_ipc_handler([app](commands::Call call) { commands::invoke(app, std::move(call)); });

    // Each piece of this text would do harm if the payload were pasted into script source: the
    // closing tag ends a script element, the quotes and the backtick end a string, `${x}` is
    // interpolated, and the backslash escapes what follows. Getting the same value back shows it
    // travelled as data.
    const json odd = {{"text", "</script><script>window.bad=1</script>\"'`${x}` \u2028 \\"}, {"n", nullptr}};
    drive(*platform, [&] {
        ASSERT_TRUE(eventually([&] { return first("test://ready").has_value(); }));
        const json results = json::parse(*first("test://ready"));
        // An unknown command rejects with a plain string, as does a missing argument below. A
        // failure of the command itself, as in results[3], arrives as an object with a code and a
        // message.
        EXPECT_EQ(results[0], (json{{"ok", false}, {"error", "Command Config not found"}}));
        EXPECT_EQ(results[1], (json{{"ok", false}, {"error", "Command get_transfer not found"}}));
        EXPECT_EQ(results[2],
                  (json{{"ok", false},
                        {"error", "invalid args `path` for command `reveal_path`: command reveal_path missing "
                                  "required key path"}}));
        EXPECT_EQ(results[3], (json{{"ok", false}, {"error", {{"code", -32603}, {"message", "Host cannot be empty"}}}}));
        // The key "value" is present with null. Had the promise resolved with undefined, JSON
        // would have dropped the key and this comparison would fail.
        EXPECT_EQ(results[4], (json{{"ok", true}, {"value", nullptr}}));
        // The object refers to itself, so turning it into JSON throws a TypeError, which reaches
        // the caller as the rejection.
        EXPECT_EQ(results[5], "TypeError");

        // Events from any thread reach the page in the order they were emitted.
        std::thread emitter([&] {
            for (int i = 0; i < 300; ++i)
                platform->emit_event({"test://seq", std::make_shared<const nlohmann::ordered_json>(i)});
        });
        // Joining first fixes the order across threads: all 300 numbers are emitted before the two
        // events below.
        emitter.join();
        platform->emit_event({"test://odd", std::make_shared<const nlohmann::ordered_json>(odd)});
        platform->emit_event({"test://gone", std::make_shared<const nlohmann::ordered_json>(1)});
        ASSERT_TRUE(eventually([&] { return first("test://seq-done") && first("test://odd-back"); }));
        json expected = json::array();
        for (int i = 0; i < 300; ++i) expected.push_back(i);
        // Comparing the whole array catches a lost, repeated or swapped event alike, since the
        // page reports exactly the first 300 payloads it saw.
        EXPECT_EQ(json::parse(*first("test://seq-done")), expected);
        EXPECT_EQ(json::parse(*first("test://odd-back")), odd);
        EXPECT_FALSE(first("test://should-not").has_value());
    });
}

TEST_F(GtkPlatformTest, ATransfersNewerUpdateReplacesItsWaitingOneButNothingMovesBehindALaterEvent) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    // The page writes down updates and marks in the order they arrive, and sends the log when it
    // sees the mark 'end'. That mark is emitted last, so the log is complete if order is kept.
    write_page("updates.html", R"JS(
(async () => {
  const log = [];
  await orvane.listen('zelmora-orvane://transfers-updated', (e) => {
    const t = e.payload.transfers[0];
    log.push(['u', t.uuid, t.seq]);
  });
  await orvane.listen('test://mark', (e) => {
    log.push(['m', e.payload]);
    if (e.payload === 'end') orvane.emit('test://log', log);
  });
  orvane.emit('test://ready', true);
})();
)JS");
    auto platform = make("updates.html");
    auto app = core::AppState::create(platform, nullptr);
    std::mutex m;
    std::optional<std::string> log;
    bool ready = false;
    app->listen("test://ready", [&](std::string_view, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        ready = true;
    });
    app->listen("test://log", [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        log = std::string(data);
    });
    // With these numbers a mark follows update 249, 499 and so on up to 2999, twelve in all.
    constexpr int kUpdates = 3000;
    constexpr int kMarkEvery = 250;
    // Updates alternate between two transfers, so replacing has to go by uuid: update 7 belongs to
    // "odd" and may replace a waiting 5, but must leave a waiting 6 of "even" alone.
    const auto update = [](int seq) {
        nlohmann::ordered_json t = {{"uuid", seq % 2 == 0 ? "even" : "odd"}, {"seq", seq}};
        nlohmann::ordered_json payload = {{"transfers", nlohmann::ordered_json::array({t})}};
        return core::AppEvent{"zelmora-orvane://transfers-updated", std::make_shared<const nlohmann::ordered_json>(payload)};
    };
    drive(*platform, [&] {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(m);
            return ready;
        }));
        // A burst from another thread, as the transfer manager sends them, with other events between.
        std::thread emitter([&] {
            for (int seq = 0; seq < kUpdates; ++seq) {
                platform->emit_event(update(seq));
                if (seq % kMarkEvery == kMarkEvery - 1)
                    platform->emit_event({"test://mark", std::make_shared<const nlohmann::ordered_json>(seq)});
            }
            // The payload is a string while the other marks carry numbers. The check loop below
            // has to stop at it before it reads a mark as an integer.
            platform->emit_event({"test://mark", std::make_shared<const nlohmann::ordered_json>("end")});
        });
        emitter.join();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(m);
            return log.has_value();
        }));
    });
    std::lock_guard l(m);
    const json entries = json::parse(*log);
    // Starting at -1 lets sequence number 0 pass the strictly greater check.
    std::map<std::string, int> newest = {{"even", -1}, {"odd", -1}};
    int marks = 0;
    // The highest number seen from either transfer, used to notice an update that overtook a mark.
    int latest = -1;
    std::size_t updates = 0;
    for (const auto& e : entries) {
        if (e[0] == "u") {
            ++updates;
            const std::string uuid = e[1].get<std::string>();
            const int seq = e[2].get<int>();
            // Each transfer's updates only move forward.
            EXPECT_GT(seq, newest[uuid]) << e.dump();
            newest[uuid] = seq;
            latest = std::max(latest, seq);
            continue;
        }
        if (e[1] == "end") break;
        // Everything sent before a mark arrived before it: the newest of each transfer at least.
        const int at = e[1].get<int>();
        ++marks;
        // For the mark at 249, "odd" must have reached 249 and "even" 248, the last even number
        // sent before it. Older updates may be absent, because a newer one may have replaced them.
        EXPECT_GE(newest["even"], at % 2 == 0 ? at : at - 1) << "mark " << at;
        EXPECT_GE(newest["odd"], at % 2 == 1 ? at : at - 1) << "mark " << at;
        // ...and nothing sent after it: a newer update never jumps ahead of an event sent before it.
        EXPECT_LE(latest, at) << "mark " << at;
    }
    EXPECT_EQ(marks, kUpdates / kMarkEvery);
    // The newest record of each transfer always arrives.
    EXPECT_EQ(newest["even"], kUpdates - 2);
    EXPECT_EQ(newest["odd"], kUpdates - 1);
    // How many updates are merged depends on timing, so the count has only an upper bound and is
    // printed for information.
    EXPECT_LE(updates, static_cast<std::size_t>(kUpdates));
    std::printf("%zu of %d updates reached the page\n", updates, kUpdates);
}

// While the page has not run a batch, what follows waits in the program, where a transfer's newer
// update replaces its older one; a report that never comes (engine and page both silent) delays the
// next batch but never stops it.
TEST_F(GtkPlatformTest, ABatchWaitsForThePagesReportButALostReportHoldsNothingBack) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    // Marks and sequence numbers go into one log, so the test can cut it into rounds. On 'end' the
    // page also invokes an unknown command and adds the answer, which shows that replies to calls
    // still get through when batch reports are lost.
    write_page("held.html", R"JS(
(async () => {
  const log = [];
  await orvane.listen('zelmora-orvane://transfers-updated', (e) => log.push(e.payload.transfers[0].seq));
  await orvane.listen('test://mark', async (e) => {
    log.push('mark');
    orvane.emit('test://got-mark', e.payload);
    if (e.payload !== 'end') return;
    let answer = null;
    try { await orvane.invoke('no_such_command'); } catch (err) { answer = err; }
    orvane.emit('test://log', { log, answer });
  });
  orvane.emit('test://ready', true);
})();
)JS");
    // Both modes must give the same result. Each gets a new platform, state and set of received
    // events, so nothing waiting in one run can leak into the next.
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "every report lost" : "reports kept");
        auto platform = make("held.html", {}, lose);
        auto app = core::AppState::create(platform, nullptr);
        std::mutex m;
        std::map<std::string, std::vector<std::string>> got;
        for (std::string name : {"test://ready", "test://got-mark", "test://log"})
            app->listen(name, [&m, &got, name](std::string_view data, const std::shared_ptr<core::AppState>&) {
                std::lock_guard l(m);
                got[name].emplace_back(data);
            });
        const auto count = [&](const std::string& name) {
            std::lock_guard l(m);
            return got[name].size();
        };
        // Round r sends the numbers from r * 1000 to r * 1000 + 999, all for one uuid, so each
        // update may replace the one waiting before it.
        constexpr int kRounds = 4;
        constexpr int kPerRound = 1000;
        drive(*platform, [&] {
            ASSERT_TRUE(eventually([&] { return count("test://ready") > 0; }));
            for (int round = 0; round < kRounds; ++round) {
                // One task of the window's thread: no report can come in between, so at most the
                // first update leaves before the page has run it.
                on_main(*platform, [&] {
                    for (int i = 0; i < kPerRound; ++i) {
                        nlohmann::ordered_json t = {{"uuid", "one"}, {"seq", round * kPerRound + i}};
                        platform->emit_event({"zelmora-orvane://transfers-updated",
                                              std::make_shared<const nlohmann::ordered_json>(
                                                  nlohmann::ordered_json{{"transfers", nlohmann::ordered_json::array({t})}})});
                    }
                    platform->emit_event({"test://mark", std::make_shared<const nlohmann::ordered_json>(round)});
                });
                // The next round starts only when this round's mark has come back, so its updates
                // can't mix with those of the round before. The count is compared for equality, so
                // a mark delivered twice would make a later wait fail.
                ASSERT_TRUE(eventually([&] { return count("test://got-mark") == static_cast<std::size_t>(round + 1); }))
                    << "round " << round;
            }
            platform->emit_event({"test://mark", std::make_shared<const nlohmann::ordered_json>("end")});
            ASSERT_TRUE(eventually([&] { return count("test://log") > 0; }));
        });
        std::lock_guard l(m);
        ASSERT_EQ(got["test://log"].size(), 1u);
        const json out = json::parse(got["test://log"].front());
        EXPECT_EQ(out["answer"], "Command no_such_command not found");
        // Per round: the newest update always arrives, and at most one older one before it.
        std::vector<int> round_updates;
        // Counts the marks passed so far, which is also the index of the round whose updates are
        // being collected.
        int round = 0;
        for (const auto& e : out["log"]) {
            if (e == "mark") {
                ASSERT_LT(round, kRounds + 1);
                // The fifth mark is 'end', which has no updates ahead of it, so the checks on
                // updates apply to the four real rounds only.
                if (round < kRounds) {
                    ASSERT_FALSE(round_updates.empty()) << "round " << round;
                    // Round 0 may read [0, 999] or just [999]: the first update can leave at once,
                    // and those after it collapse into the newest. A third entry would mean that
                    // an update left while a batch was still unreported.
                    EXPECT_EQ(round_updates.back(), (round + 1) * kPerRound - 1) << "round " << round;
                    EXPECT_LE(round_updates.size(), 2u) << "round " << round;
                }
                round_updates.clear();
                ++round;
                continue;
            }
            round_updates.push_back(e.get<int>());
        }
        // Four rounds and 'end' make five marks; fewer would mean the log was cut short.
        EXPECT_EQ(round, kRounds + 1);
    }
}

TEST_F(GtkPlatformTest, CallsWithLoneSurrogatesAreRejectedAndEveryPromiseSettles) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    // The first five calls put a lone surrogate in a value, a nested value, a nested key, an
    // argument's name and the command's name. The settle helper keeps string errors as they are
    // and reduces error objects to their name. Promise.all waits for all nine, so a promise that
    // never settled would show as a missing event.
    write_page("surrogates.html", R"JS(
(async () => {
  const settle = (p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: typeof e === 'string' ? e : e.name }));
  const results = await Promise.all([
    settle(orvane.invoke('exists', { path: '\ud800' })),
    settle(orvane.invoke('log', { message: 'a', data: { nested: ['ok', { deeper: 'x\udfffy' }] } })),
    settle(orvane.invoke('create_account', { account: { ['k\ud83d']: 1 } })),
    settle(orvane.invoke('exists', { ['\udc00']: '/' })),
    settle(orvane.invoke('exists\ud800', {})),
    // A well-formed pair is no lone surrogate: answered as usual.
    settle(orvane.invoke('exists', { path: '/\ud83d\ude00-not-there' })),
    settle(orvane.emit('test://x', { a: ['\ud800'] })),
    settle(orvane.emit('test://x', { ['\udbff']: 1 })),
    settle(orvane.emit('test://pair', '\ud83d\ude00')),
  ]);
  orvane.emit('test://settled', results);
})();
)JS");
    auto platform = make("surrogates.html");
    auto app = core::AppState::create(platform, nullptr);
    std::mutex m;
    std::optional<std::string> settled;
    std::vector<std::string> pairs;
    app->listen("test://settled", [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        settled = std::string(data);
    });
    app->listen("test://pair", [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        pairs.emplace_back(data);
    });
    std::atomic<int> calls{0};
    // Counts calls before handing them on, so a message refused before it becomes a call isn't
    // counted.
    platform->set_ipc_handler([app, &calls](commands::Call call) {
        ++calls;
        commands::invoke(app, std::move(call));
    });
    // The capture begins before the page runs, so no early warning is missed.
    telemetry::LogCapture log(telemetry::Level::Warn);
    drive(*platform, [&] {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(m);
            return settled.has_value();
        }));
    });
    const std::string unreadable = "Unreadable call: its message is not valid JSON text (a string may hold a lone surrogate)";
    const json results = json::parse(*settled);
    // A fatal check, because the lines below index up to results[8].
    ASSERT_EQ(results.size(), 9u) << results.dump();
    for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(results[i], (json{{"ok", false}, {"error", unreadable}})) << i;
    EXPECT_EQ(results[5], (json{{"ok", true}, {"value", false}}));
    // A refused emit gives a TypeError instead of the text above, and adds nothing to the five log
    // lines counted below.
    EXPECT_EQ(results[6], (json{{"ok", false}, {"error", "TypeError"}}));
    EXPECT_EQ(results[7], (json{{"ok", false}, {"error", "TypeError"}}));
    // A promise resolved with undefined loses its "value" key in JSON, unlike the null that a
    // command without a result returns.
    EXPECT_EQ(results[8], (json{{"ok", true}}));  // emit resolves with nothing
    // Only the readable call reached the dispatcher; each unreadable one left one line.
    EXPECT_EQ(calls.load(), 1);
    // The listener gets JSON text, so the quotes belong to the data. The surrogate pair has become
    // the four UTF-8 bytes of one character.
    EXPECT_EQ(pairs, std::vector<std::string>{"\"\xF0\x9F\x98\x80\""});
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Refused an unreadable message from the page") != std::string::npos; }),
              5);
}

// A page that floods the program with messages it cannot read gets every call answered, while the
// log keeps a bounded number of lines for them: at most ten a minute.
TEST_F(GtkPlatformTest, AFloodOfUnreadableMessagesLeavesABoundedNumberOfLogLines) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    // All 3000 calls are started without waiting for answers, and Promise.all sends the totals
    // only after the last one has settled.
    write_page("flood.html", R"JS(
(async () => {
  const calls = [];
  for (let i = 0; i < 3000; i++) {
    calls.push(orvane.invoke('exists', { path: '\ud800' }).then(() => 'answered', (e) => (typeof e === 'string' ? e : 'other')));
  }
  const results = await Promise.all(calls);
  orvane.emit('test://flooded', { count: results.length, refused: results.filter((r) => r.startsWith('Unreadable call')).length });
})();
)JS");
    auto platform = make("flood.html");
    auto app = core::AppState::create(platform, nullptr);
    std::mutex m;
    std::optional<std::string> flooded;
    app->listen("test://flooded", [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        flooded = std::string(data);
    });
    std::atomic<int> calls{0};
    platform->set_ipc_handler([app, &calls](commands::Call call) {
        ++calls;
        commands::invoke(app, std::move(call));
    });
    telemetry::LogCapture log(telemetry::Level::Warn);
    // Taken before the page starts, so the measured time covers all the messages and the limit
    // worked out from it can't be too low.
    const auto started = std::chrono::steady_clock::now();
    drive(*platform, [&] {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(m);
            return flooded.has_value();
        }, std::chrono::seconds(120)));
    });
    // The cast drops the fraction: 59 seconds count as 0 minutes and allow 10 lines, 61 seconds
    // count as 1 and allow 20.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(json::parse(*flooded), (json{{"count", 3000}, {"refused", 3000}}));
    // None of the messages could be read, so the dispatcher must not have seen a single call.
    EXPECT_EQ(calls.load(), 0);
    const auto lines = log.lines();
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Refused an unreadable message from the page") != std::string::npos;
    });
    // With 3000 refusals the first allowance is always used up, so fewer than ten lines would mean
    // that warnings went missing.
    EXPECT_GE(refused, 10);
    EXPECT_LE(refused, 10 * (minutes + 1)) << "after " << minutes << " min";
}

TEST_F(GtkPlatformTest, TheWindowNeverLeavesTheAppsPages) {
    // The pauses give each attempt time to be decided before the next one starts. If any of them
    // replaced the page, its script would end with it and the last event would never come.
    write_page("nav.html", R"JS(
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await wait(100);
  location.href = 'https://example.invalid/docs?a=1';
  await wait(300);
  location.href = 'file:///etc/hostname';
  await wait(300);
  window.open('http://example.invalid/popup');
  await wait(300);
  orvane.emit('test://still-here', location.href);
})();
)JS");
    // A stand-in opener on PATH records its arguments instead of starting a browser.
    testutil::TempDir bin;
    const fs::path opened = bin.path() / "opened.txt";
    {
        // The inner scope closes the file before anything runs it; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(bin.path() / "xdg-open");
        // Each argument gets its own line and lines are appended, so a split address or a second
        // launch would both show in the text.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << opened.string() << "'; done\n";
    }
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    // The folder goes in front of the old PATH, so this script is found before an installed
    // opener.
    testutil::EnvVar path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    auto platform = make("nav.html");
    Inbox inbox;
    inbox.listen(*platform, "test://still-here");
    inbox.attach(*platform);
    drive(*platform, [&] {
        auto here = inbox.wait("test://still-here");
        ASSERT_TRUE(here);
        // The address is still that of the first page, so none of the three attempts moved the
        // window.
        EXPECT_EQ(json::parse(*here), "orvane-app://localhost/nav.html");
        // Opened off the main thread: only the web link, as one argument.
        auto opened_text = [&] {
            // A file that doesn't exist yet reads as an empty string, so this can be polled before
            // the opener has run.
            std::ifstream in(opened);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_TRUE(eventually([&] { return !opened_text().empty(); }));
        EXPECT_EQ(opened_text(), "https://example.invalid/docs?a=1\n");
        // The platform's own record has to agree with what the opener received: neither the file
        // address nor the popup's address is in it.
        EXPECT_EQ(platform->opened_targets(), std::vector<std::string>{"https://example.invalid/docs?a=1"});
    });
}

TEST_F(GtkPlatformTest, CloseHidesShowRestoresAndTheRunnerDropsLateTasks) {
    write_page("plain.html", "");
    auto platform = make("plain.html");
    std::atomic<int> ran{0};
    drive(*platform, [&] {
        // The pointer is only kept here. GTK isn't made for use from several threads, so calls on
        // the widget go through on_main.
        auto* window = static_cast<GtkWidget*>(platform->native_window());
        EXPECT_TRUE(eventually([&] { return on_main(*platform, [&] { return gtk_widget_get_mapped(window) != 0; }); }));
        auto size = on_main(*platform, [&] {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(window), &w, &h);
            return std::pair{w, h};
        });
        EXPECT_EQ(size, (std::pair{800, 600}));
        // A close request hides the window and the program goes on.
        on_main(*platform, [&] { gtk_window_close(GTK_WINDOW(window)); });
        // GTK carries out the close request later, from its loop, so the result has to be awaited.
        EXPECT_TRUE(eventually([&] { return !on_main(*platform, [&] { return gtk_widget_get_visible(window) != 0; }); }));
        EXPECT_FALSE(platform->main_window_visible());
        platform->show_main_window();
        EXPECT_TRUE(eventually([&] { return on_main(*platform, [&] { return gtk_widget_get_mapped(window) != 0; }); }));
        EXPECT_TRUE(platform->main_window_visible());
        auto monitors = platform->available_monitors();
        // The private X server offers one screen of 1280 by 1024. The check is fatal because the
        // next lines read the first element.
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].width, 1280u);
        EXPECT_EQ(monitors[0].height, 1024u);
        auto current = platform->current_monitor();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->width, 1280u);
        // Tasks posted in order run in order.
        std::vector<int> order;
        for (int i = 0; i < 50; ++i) platform->main_thread_runner()->run_on_main_thread([&order, i] { order.push_back(i); });
        // An empty task serves as a fence. It is queued behind the fifty and on_main waits for it,
        // so they have all run by then and order can be read without a lock.
        on_main(*platform, [] {});
        std::vector<int> expected(50);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(order, expected);
    });
    // After the loop: dropped without running.
    platform->main_thread_runner()->run_on_main_thread([&] { ++ran; });
    // Dispatches whatever is still pending on the default context without blocking. A task that
    // had been queued and not dropped would run here and raise ran.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
