// Settings writes killed at random moments: the file is always whole, what the killed writes left
// behind is private, and the next start removes exactly those leftovers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/executor.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using settings::SettingsFile;

namespace {

std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path());
    return out;
}

// The child: settings writes through the store, one after another, until it is killed.
[[noreturn]] void write_forever(const fs::path& file, int ready_fd) {
    core::executor::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto store = settings::SettingsStore::create([file] { return file; });
    const std::string pad(4096, 'x');
    for (int n = 0;; ++n) {
        auto done = store->update("settings", json{{"n", n}, {"pad", pad}});
        core::executor::block_on(done.wait());
        if (n == 0) {
            (void)!::write(ready_fd, "r", 1);
            ::close(ready_fd);
        }
    }
}

}  // namespace

TEST(SettingsKill, KilledWritesLeaveAWholeFileAndOnlyPrivateLeftoversTheStartRemoves) {
    testutil::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(SettingsFile::write_section(file, "accounts", json::array({"kept"})).has_value());
    std::mt19937 rng(std::random_device{}());
    std::size_t left_total = 0;
    for (int round = 0; round < 100; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            write_forever(file, ready[1]);
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never wrote";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ::kill(child, SIGKILL);
        int st = 0;
        ::waitpid(child, &st, 0);

        // Whole after every kill: the old or a new document, never a part.
        auto doc = SettingsFile::read(file);
        ASSERT_TRUE(doc.has_value()) << "round " << round << ": " << doc.error().long_form();
        ASSERT_EQ((*doc)["accounts"], json::array({"kept"})) << round;
        for (const auto& folder : leftovers(dir.path())) {
            struct stat fst {};
            if (::stat((folder / "temp_file").c_str(), &fst) == 0) { EXPECT_EQ(fst.st_mode & 0777, 0600u) << folder; }
        }
        left_total = leftovers(dir.path()).size();
    }
    // The settings were written at all in the rounds (not only killed before the first write).
    auto doc = SettingsFile::read(file);
    ASSERT_TRUE(doc->contains("settings"));
    std::printf("temporary folders left by 100 kills: %zu\n", left_total);

    // What is not a leftover of this writer stays: other names, other content, a link.
    fs::create_directory(dir.path() / ".tmpkeep01x");   // seven characters
    fs::create_directory(dir.path() / ".tmpAb_123");    // not a letter or digit
    fs::create_directory(dir.path() / ".tmpOther1");
    std::ofstream(dir.path() / ".tmpOther1" / "notes.txt") << "mine";
    fs::create_directory(dir.path() / "elsewhere");
    std::ofstream(dir.path() / "elsewhere" / "temp_file") << "x";
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / ".tmpLinked");
    fs::create_directory(dir.path() / ".tmpEmpty1");

    SettingsFile::remove_leftovers(file);
    std::vector<std::string> names;
    for (const auto& p : leftovers(dir.path())) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".tmpAb_123", ".tmpLinked", ".tmpOther1", ".tmpkeep01x"}));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "temp_file"));
    EXPECT_TRUE(SettingsFile::read(file).has_value());
}
