// Restarts of the real program from its window on a loaded machine: each comes back in the same
// process under the program's own name (also when its file was removed meanwhile), shows the account
// cards in the order they had before, runs a transfer, and leaves no child of an earlier image behind.
#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

struct Child {
    pid_t pid = 0;
    std::string comm;
    char state = '?';
};

// The program's children, from /proc.
std::vector<Child> children_of(pid_t parent) {
    std::vector<Child> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testutil::read_file(e.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (std::atol(stat.c_str() + close + 4) != parent) continue;
        out.push_back({static_cast<pid_t>(std::atol(name.c_str())), stat.substr(open + 1, close - open - 1), stat[close + 2]});
    }
    return out;
}

std::string describe(const std::vector<Child>& children) {
    std::string out;
    for (const auto& c : children) out += std::to_string(c.pid) + " " + c.comm + " " + c.state + "\n";
    return out;
}

std::string comm_of(pid_t pid) {
    std::string comm = testutil::read_file(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// The names on the account cards, from the top.
std::vector<std::string> card_names(App& app) {
    auto v = app.eval("return [...document.querySelectorAll('li.account h2')].map((h) => h.textContent);");
    return v && v->is_array() ? v->get<std::vector<std::string>>() : std::vector<std::string>();
}

TEST(Restart, RestartsUnderLoadComeBackUnderTheProgramsNameRunATransferAndLeaveNoChildBehind) {
    // Four busy processes beside the program for the whole test (and never longer than 15 minutes).
    const pid_t load = spawn_with_input({"/usr/bin/stress-ng", "--cpu", "4", "--timeout", "900"}, "",
                                        kept_dir("logs") / "restart-stress.log", testutil::environment_with({}));
    ASSERT_GT(load, 0);
    struct EndLoad {
        pid_t pid;
        ~EndLoad() { testutil::stop_process(pid); }
    } end_load{load};

    App app;
    app.options.own_copy = true;
    app.options.start_limit = std::chrono::seconds(180);
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    const pid_t pid = app.pid();
    // The kernel keeps 15 characters of a process name.
    const std::string name = app.program_file().filename().string().substr(0, 15);
    ASSERT_EQ(comm_of(pid), name);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // The last restart finds the program's file gone (its package removed): it runs on from its image.
        if (round == 3) { ASSERT_TRUE(fs::remove(app.program_file())); }
        // Before the last restart more accounts come; their cards show in the same order after it.
        std::vector<std::string> seeded, cards_before;
        if (round == 3) {
            for (const char* n : {"delta", "Alpha", "echo", "Charlie", "bravo"}) {
                json account = ssh_account();
                account["name"] = n;
                seeded.push_back(seed_account(app, account));
                ASSERT_FALSE(seeded.back().empty());
            }
            ASSERT_TRUE(go(app, "/accounts"));
            ASSERT_TRUE(eventually([&] { return (cards_before = card_names(app)).size() == 6u; })) << app.page_text();
        }
        ASSERT_TRUE(go(app, "/about"));
        // This image's children: none of them may outlive the restart by more than the time they take
        // to end (the new image reaps what the old one could not wait for).
        const std::vector<Child> before = children_of(pid);
        ASSERT_TRUE(click_in_view(app, ".view-about .restart"));
        ASSERT_TRUE(app.restarted(static_cast<std::size_t>(round) + 1)) << app.log_text();
        std::vector<Child> lingering;
        EXPECT_TRUE(eventually([&] {
            const auto now = children_of(pid);
            lingering.clear();
            for (const auto& c : now)
                if (std::any_of(before.begin(), before.end(), [&](const Child& b) { return b.pid == c.pid; }))
                    lingering.push_back(c);
            return lingering.empty();
        })) << "children of the earlier image still there:\n" << describe(lingering);
        ASSERT_TRUE(app.wait_for("body[data-ready=true]")) << app.page_text();
        if (round == 3) {
            ASSERT_TRUE(go(app, "/accounts"));
            std::vector<std::string> cards_after;
            EXPECT_TRUE(eventually([&] { return (cards_after = card_names(app)).size() == 6u; })) << app.page_text();
            EXPECT_EQ(cards_after, cards_before);
            // The upload below chooses the one account the dialog offers.
            for (const auto& id : seeded) ASSERT_TRUE(app.invoke("remove_account", {{"id", id}})) << app.last_error();
            ASSERT_TRUE(go(app, "/about"));
            ASSERT_TRUE(go(app, "/accounts"));
            EXPECT_TRUE(eventually([&] { return card_names(app).size() == 1u; })) << app.page_text();
        }
        EXPECT_EQ(app.pid(), pid);
        EXPECT_EQ(comm_of(pid), name);
        // The arguments as the program was started with them: its own path first.
        const std::string cmdline = testutil::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
        EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), app.program_file().string());

        // A transfer through the window of the new image.
        ASSERT_TRUE(go(app, "/"));
        const fs::path file = make_file(app.root() / "home" / ("after-restart-" + std::to_string(round) + ".bin"), 1 << 20);
        const std::string uuid = upload(app, app.root() / "dest", [&] {
            ASSERT_TRUE(app.click(dlg(".pick-files")));
            ASSERT_TRUE(pick_file(file));
        });
        ASSERT_FALSE(uuid.empty()) << app.page_text();
        ASSERT_TRUE(wait_status(app, uuid, "completed"))
            << row_state(app, uuid).dump() << "\nthe program's transfers: " << app.invoke("get_transfers").value_or(json()).dump()
            << "\n" << app.log_text();
    }

    // Every child of the earlier images was reaped: no zombie, and one daemon (the running image's).
    std::vector<Child> children;
    EXPECT_TRUE(eventually([&] {
        children = children_of(pid);
        return std::none_of(children.begin(), children.end(), [](const Child& c) { return c.state == 'Z'; });
    })) << describe(children);
    children = children_of(pid);
    EXPECT_EQ(std::count_if(children.begin(), children.end(), [](const Child& c) { return c.comm == "transferd"; }), 1)
        << describe(children);
    // Before each exec the old image's web processes were told to end. Most are gone by the exec; on a
    // loaded machine one may still be ending then, which the checks after each restart cover.
    const std::string log = app.log_text();
    const auto count_of = [&](const std::string& piece) {
        std::size_t n = 0;
        for (auto at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count_of("Window processes ended for the restart count="), 3u) << log;
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
