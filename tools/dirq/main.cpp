// Stand-in remote command server. Reads one command line at a time on standard input and answers
// each with one reply frame on standard output, working on this machine's file system.
//
//   dirq [-V2] [--journal FILE] [--scenario FILE]
//
// Run by sshd as a forced command, it serves only the command "dirq -V2" (SSH_ORIGINAL_COMMAND).
// --journal FILE   appends every line received (several server processes may share the file).
// --scenario FILE  faults, one per line: "<command word> <occurrence|*> <fault> [argument]", where
//                  the occurrence counts that command word across the journal (so across
//                  connections); the waits (gate, delay) of every matching line come first, then
//                  the first other matching fault. The faults are:
//                    tag N          answer with an empty frame of tag N instead of executing
//                    cut            execute, send half of the reply frame, exit
//                    huge           declare a 2 GiB value, send a few bytes, exit
//                    delay MS       wait MS milliseconds, then execute and answer
//                    gate FILE      wait until FILE exists, then execute and answer
//                    close-before   exit without executing
//                    close-after    execute, exit without answering
//                    exit-after     execute, answer, exit
//                    errno N        answer with an error reply of errno N instead of executing
//                    trickle MS     execute, then send the reply one byte every MS milliseconds
//                    pace MS        execute, then send the reply in even pieces, one every 20 ms,
//                                   spread over MS milliseconds (a slow but steady link)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"

namespace {

struct Rule {
    std::string command;
    std::optional<int> occurrence;  // nothing: every time
    std::string fault;
    std::string argument;
};

std::vector<Rule> load_scenario(const std::string& file) {
    std::vector<Rule> rules;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        Rule r;
        std::string occ;
        if (!(s >> r.command >> occ >> r.fault)) continue;
        if (occ != "*") r.occurrence = std::atoi(occ.c_str());
        s >> r.argument;
        rules.push_back(std::move(r));
    }
    return rules;
}

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(1, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_journal(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line << '\n';
}

// How many lines of the journal start with this command word (the current one included).
int occurrences(const std::string& journal, const std::string& word, int& local_count) {
    if (journal.empty()) return ++local_count;
    std::ifstream in(journal);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, word.size(), word) == 0 && (line.size() == word.size() || line[word.size()] == ' ')) ++n;
    }
    return n;
}

// Splits a command line into words: a word in double quotes keeps spaces, with \\ and \" escapes.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string w;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                w.push_back(line[i++]);
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') w.push_back(line[i++]);
        }
        words.push_back(std::move(w));
    }
    return words;
}

std::optional<dirq::DirqReply> execute(const std::string& line, const std::vector<std::string>& w) {
    using namespace dirq_standin;
    const std::string& c = w[0];
    auto argc = w.size() - 1;
    if (c == "ov_session_init") {
        if (line.find("--protocol=2") == std::string::npos) return error(EPROTONOSUPPORT);
        return info_reply();
    }
    if (c == "ov_info") return info_reply();
    if (c == "ov_df") return df();
    if (c == "ov_exit") {
        if (argc >= 1 && w[1] == "-n") std::exit(0);
        write_all(dirq::encode_reply(dirq::DirqReply::Success{}));
        std::exit(0);
    }
    if (argc == 1) {
        if (c == "ov_ls") return ls(w[1]);
        if (c == "ov_du") return du(w[1]);
        if (c == "ov_mkdir") return mkdir(w[1]);
        if (c == "ov_rm") return rm(w[1]);
        if (c == "ov_md5sum") return md5sum(w[1]);
    }
    if (argc == 2) {
        if (c == "ov_cp") return cp(w[1], w[2]);
        if (c == "ov_mv") return mv(w[1], w[2]);
    }
    return error(EINVAL);
}

}  // namespace

int main(int argc, char** argv) {
    std::string journal, scenario;
    bool v2 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--journal" && i + 1 < argc) journal = argv[++i];
        else if (a == "--scenario" && i + 1 < argc) scenario = argv[++i];
        else if (a == "-V2") v2 = true;
        else {
            std::cerr << "dirq: unknown argument " << a << '\n';
            return 2;
        }
    }
    if (const char* original = std::getenv("SSH_ORIGINAL_COMMAND")) v2 = std::string_view(original) == "dirq -V2";
    if (!v2) {
        std::cerr << "dirq: only \"dirq -V2\" is served\n";
        return 2;
    }
    const std::vector<Rule> rules = scenario.empty() ? std::vector<Rule>{} : load_scenario(scenario);
    int local_count = 0;

    std::string line;
    std::string pending;
    char buf[4096];
    for (;;) {
        std::size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!journal.empty()) append_journal(journal, line);
        const auto words = split(line);
        if (words.empty()) continue;

        // Every matching wait (gate, delay) is served in order; then the first other matching fault.
        const Rule* rule = nullptr;
        const int count = occurrences(journal, words[0], local_count);
        for (const auto& r : rules) {
            if (r.command != words[0] || (r.occurrence && *r.occurrence != count)) continue;
            if (r.fault == "gate") {
                while (::access(r.argument.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (r.fault == "delay") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(r.argument.c_str())));
            } else if (!rule) {
                rule = &r;
            }
        }
        if (rule && rule->fault == "close-before") return 0;
        if (rule && rule->fault == "tag") {
            std::string frame;
            dirq::append_element(frame, static_cast<std::uint8_t>(std::atoi(rule->argument.c_str())), "");
            write_all(frame);
            continue;
        }
        if (rule && rule->fault == "errno") {
            write_all(dirq::encode_reply(dirq_standin::error(std::atoi(rule->argument.c_str()))));
            continue;
        }
        if (rule && rule->fault == "huge") {
            write_all(std::string("\x02\x80\x00\x00\x00" "abc", 8));
            return 0;
        }
        auto reply = execute(line, words);
        if (!reply) continue;
        if (rule && rule->fault == "close-after") return 0;
        const std::string frame = dirq::encode_reply(*reply);
        if (rule && rule->fault == "cut") {
            write_all(std::string_view(frame).substr(0, std::max<std::size_t>(1, frame.size() / 2)));
            return 0;
        }
        if (rule && rule->fault == "trickle") {
            const auto pause = std::chrono::milliseconds(std::atoi(rule->argument.c_str()));
            for (char byte : frame) {
                write_all(std::string_view(&byte, 1));
                std::this_thread::sleep_for(pause);
            }
            continue;
        }
        if (rule && rule->fault == "pace") {
            // Each piece is due at its share of the span from the start, so the whole reply takes
            // the span however the sleeps run over.
            using clock = std::chrono::steady_clock;
            const auto span = std::chrono::milliseconds(std::atoi(rule->argument.c_str()));
            const std::size_t pieces = std::max<std::size_t>(1, static_cast<std::size_t>(span / std::chrono::milliseconds(20)));
            const auto start = clock::now();
            std::size_t sent = 0;
            for (std::size_t i = 1; i <= pieces; ++i) {
                const std::size_t until = frame.size() * i / pieces;
                write_all(std::string_view(frame).substr(sent, until - sent));
                sent = until;
                if (i < pieces) std::this_thread::sleep_until(start + span * static_cast<long>(i) / static_cast<long>(pieces));
            }
            continue;
        }
        write_all(frame);
        if (rule && rule->fault == "exit-after") return 0;
    }
}
