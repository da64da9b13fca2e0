// The co_await check script: it flags what g++ 12 destroys twice, nothing else, and the tree is clean.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

// status is the script's own exit code, 0 to 255, or -1 when the pipe could not be opened or the
// shell did not exit normally, so a failed start never passes for a result.
struct Run {
    int status;
    std::string output;
};

// args goes into the command as it is and the shell splits it at spaces, which is how one string
// carries many paths. Error output is merged in, so a failure message shows what the script
// printed.
Run run_check(const std::string& args) {
    const char* src = std::getenv("OV_SOURCE_DIR");
    std::string cmd = std::string("bash ") + (src ? src : ".") + "/scripts/check-coawait.sh " + args + " 2>&1";
    Run r{-1, {}};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    // Reading to end of file comes first: a script still writing into a full pipe would not end,
    // and pclose waits for it.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct Sample {
    const char* code;
    int flagged_line;  // 0: must pass
};

const Sample kSamples[] = {
    {"Task<void> f() {\n  co_await core::executor::run_blocking([x] { return x; });\n}\n", 2},
    {"Task<void> f() {\n  co_await run_blocking(\n      [&]() mutable {\n        work();\n      });\n}\n", 3},
    {"Task<void> f() {\n  auto r = co_await g(Holder{p});\n}\n", 2},
    {"Task<void> f() {\n  co_await q(std::vector<int>{1, 2});\n}\n", 2},
    {"Task<void> f() {\n  co_return co_await g(ns::Spec{.rate = 1});\n}\n", 2},
    // Named first, constructor calls, indexing, a block after an awaited condition, text in strings
    // and comments: all fine.
    {"Task<void> f() {\n  auto job = [x] { return x; };\n  co_await run_blocking(std::move(job));\n}\n", 0},
    {"Task<void> f() {\n  co_await g(std::string(\"a{b} [x] {\"), v[0], 1'000);\n}\n", 0},
    {"Task<void> f() {\n  if (co_await ready()) { co_return; }\n  while (co_await more()) {\n    step();\n  }\n}\n", 0},
    {"Task<void> f() {\n  co_await g(x);  // not Holder{p} nor [x] { }\n  /* co_await h(Holder{p}); */\n}\n", 0},
    {"Task<void> f() {\n  Holder h{p};\n  auto l = [h] { co_await g(h); };\n}\n", 0},
};

}  // namespace

TEST(CoawaitCheck, FlagsPlantedSamplesOnly) {
    testutil::TempDir dir;
    std::string args;
    std::vector<std::string> paths;
    for (const auto& s : kSamples) {
        // The size before push_back is the sample's index, so paths[i] belongs to kSamples[i]
        // below.
        auto path = (dir.path() / ("sample" + std::to_string(paths.size()) + ".cpp")).string();
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the script reads it.
        std::ofstream(path) << s.code;
        args += " " + path;
        paths.push_back(path);
    }
    auto r = run_check(args);  // one run: starting the interpreter is the slow part
    EXPECT_EQ(r.status, 1) << r.output;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& s = kSamples[i];
        if (s.flagged_line == 0) {
            EXPECT_EQ(r.output.find(paths[i] + ":"), std::string::npos) << s.code << r.output;
        } else {
            EXPECT_NE(r.output.find(paths[i] + ":" + std::to_string(s.flagged_line) + ":"), std::string::npos)
                << s.code << r.output;
        }
    }
}

TEST(CoawaitCheck, TheTreePasses) {
    auto r = run_check("");
    EXPECT_EQ(r.status, 0) << r.output;
}
