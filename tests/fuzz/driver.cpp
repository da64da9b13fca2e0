// Runs one fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: replays every file of the given
// corpus folders or files and, with --mutate N, feeds N mutations of them (bit flips, byte changes,
// insertions, deletions, splices, bytes that break UTF-8). Built with the sanitizers, a fault stops the
// run; the input that caused it is written to ./crash-<target>-<seed>-<run> first.
//
//   fuzz_<target> [--mutate N] [--seed S] [--max-len L] CORPUS...
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// C linkage keeps the name unmangled, so it links with the target's definition. run() ignores the
// returned value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#ifndef OV_FUZZ_TARGET
// Fallback for builds that set no name; the name goes into messages and crash file names.
#define OV_FUZZ_TARGET "target"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The input being run and where to save it if the run dies (written from a signal or death handler).
const Bytes* g_current = nullptr;
// Filled in before the runs, so the handler has no text to format at the moment of a fault.
char g_crash_path[256] = "crash";

// Sticks to open, write and close, which may be called from a signal handler, and allocates
// nothing because the heap may be damaged by then. Outside a run g_current is null, so a fault
// while loading or mutating writes no file.
void save_current() {
    if (g_current == nullptr) return;
    int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::uint8_t* p = g_current->data();
    std::size_t left = g_current->size();
    while (left > 0) {
        // write() may take fewer bytes than asked, so the loop moves on by n until nothing is left
        // or a call fails.
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char note[] = "fuzz: the failing input was saved\n";
    (void)!::write(2, note, sizeof note - 1);
}

void on_signal(int sig) {
    save_current();
    // Without this reset, raise() would lead back into this handler. With it, the process dies of
    // the original signal and its parent sees that in the exit status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
    // opened yields an empty input, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only a pointer is stored, so input must outlive the call. If the target throws, the reset is
// never reached and the abort that follows still finds the input. An empty input may arrive as a
// null pointer with size 0.
void run(const Bytes& input) {
    g_current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

// Builds each input from a copy of a random corpus entry, changed by one to four random steps. The
// generator's state carries over from call to call, so a result depends on the seed, the length
// limit, the corpus and its order, and the number of earlier calls. The distributions differ
// between standard libraries, so a seed repeats a run only with the same one.
class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    Bytes mutate(const std::vector<Bytes>& corpus) {
        Bytes b = corpus[pick(corpus.size())];
        int steps = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < steps; ++i) step(b, corpus);
        // The limit is applied after all steps, so b may be longer in between.
        if (b.size() > max_len_) b.resize(max_len_);
        return b;
    }

private:
    // Gives 0 to n - 1. For n == 0 it returns 0, since n - 1 would wrap around; the caller must
    // then not use the result as an index.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void step(Bytes& b, const std::vector<Bytes>& corpus) {
        // Bytes that parsers treat specially: quotes, brackets, escapes, digits, UTF-8 lead and
        // continuation bytes, protobuf tags and lengths.
        static const std::uint8_t interesting[] = {'"', '\'', '\\', '{', '}', '[', ']', ':', ',', '/', '*', '.', '-', '+',
                                                   '0', '9', 'e', 'u', 'x', '\n', 0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC2,
                                                   0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFE, 0xFF, 0x08, 0x0A,
                                                   0x12, 0x1A, 0x22};
        // An empty input can only take the two inserting cases, as the others index into b. The 7
        // counts cases 0 to 5 plus default and must grow with them.
        switch (pick(b.empty() ? 2 : 7)) {
            case 0:  // insert an interesting byte
                // size() + 1 positions, so the byte can also land after the last one.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), interesting[pick(sizeof interesting)]);
                break;
            case 1: {  // insert a slice of another input
                const Bytes& other = corpus[pick(corpus.size())];
                if (other.empty()) break;
                // from is set before len uses it. With 100 bytes and from = 90, len is 1 to 10, so
                // the slice never runs past the end.
                std::size_t from = pick(other.size()), len = 1 + pick(std::min<std::size_t>(other.size() - from, 64));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + len));
                break;
            }
            // Flipping one bit always changes the byte, whereas the next two cases may write the
            // value already there.
            case 2: b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
            case 3: b[pick(b.size())] = interesting[pick(sizeof interesting)]; break;
            case 4: b[pick(b.size())] = static_cast<std::uint8_t>(pick(256)); break;
            case 5: {  // delete a run
                // With 20 bytes and at = 18 the run is one or two bytes long, so it ends inside b.
                std::size_t at = pick(b.size()), len = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
                break;
            }
            default: {  // duplicate a run (deep nesting, long strings)
                std::size_t at = pick(b.size()), len = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
                // Copied out first, because inserting into b from its own range is not allowed.
                Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
                // n is drawn once, before the loop. Eight copies of 16 bytes add at most 128 bytes
                // per step.
                for (std::size_t k = 0, n = 1 + pick(8); k < n; ++k) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
            }
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
};

int usage() {
    std::fprintf(stderr, "usage: fuzz_%s [--mutate N] [--seed S] [--max-len L] CORPUS...\n", OV_FUZZ_TARGET);
    return 2;
}

}  // namespace

// Reads the options, loads the whole corpus, installs the crash handlers, replays the corpus
// unchanged and only then mutates it. Bad usage and a missing or empty corpus return 2.
int main(int argc, char** argv) {
    // Without --seed each start draws a new seed; it appears in crash names and the closing
    // message, so the run can be repeated.
    std::uint64_t mutations = 0, seed = std::random_device{}();
    std::size_t max_len = 4096;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as a path.
        // Text that does not start with a number becomes 0.
        auto number = [&](auto& out) {
            if (i + 1 >= argc) return false;
            out = static_cast<std::remove_reference_t<decltype(out)>>(std::strtoull(argv[++i], nullptr, 10));
            return true;
        };
        if (a == "--mutate") { if (!number(mutations)) return usage(); }
        else if (a == "--seed") { if (!number(seed)) return usage(); }
        else if (a == "--max-len") { if (!number(max_len)) return usage(); }
        else if (a.starts_with("--")) return usage();
        else inputs.emplace_back(a);
    }
    if (inputs.empty()) return usage();

    std::vector<Bytes> corpus;
    for (const auto& in : inputs) {
        // With an error code a missing path makes both checks false instead of throwing, and so
        // reaches the message below.
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(in))
                if (e.is_regular_file()) files.push_back(e.path());
            // Directory order is unspecified; sorting gives each file a stable index, which a
            // repeated seed relies on.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) corpus.push_back(read_file(f));
        } else if (fs::is_regular_file(in, ec)) {
            corpus.push_back(read_file(in));
        } else {
            std::fprintf(stderr, "fuzz: no such corpus: %s\n", in.c_str());
            return 2;
        }
    }
    // The mutator indexes the corpus without checking, so at least one entry must exist, though it
    // may be empty.
    if (corpus.empty()) {
        std::fprintf(stderr, "fuzz: the corpus is empty\n");
        return 2;
    }

    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) std::signal(sig, on_signal);
#if defined(__SANITIZE_ADDRESS__)
    // Covers sanitizer reports that end the process without raising one of the signals above.
    __sanitizer_set_death_callback(save_current);
#endif

    // All replayed inputs share this one name; mutated ones get the seed and run number.
    std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-seed", OV_FUZZ_TARGET);
    for (const auto& input : corpus) run(input);
    std::printf("fuzz_%s: replayed %zu inputs\n", OV_FUZZ_TARGET, corpus.size());

    if (mutations > 0) {
        Mutator mutator(seed, max_len);
        for (std::uint64_t n = 0; n < mutations; ++n) {
            Bytes input = mutator.mutate(corpus);
            std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-%llu-%llu", OV_FUZZ_TARGET,
                          static_cast<unsigned long long>(seed), static_cast<unsigned long long>(n));
            // g_current is null again after this, so the input may be moved away. Runs 0, 1024,
            // 2048 and so on join the corpus until it holds 4096 entries. That changes later
            // picks, so repeating run n means starting again from run 0.
            run(input);
            // Inputs that reach new lengths widen later splices a little.
            if (n % 1024 == 0 && corpus.size() < 4096) corpus.push_back(std::move(input));
        }
        std::printf("fuzz_%s: %llu mutations (seed %llu), no fault\n", OV_FUZZ_TARGET,
                    static_cast<unsigned long long>(mutations), static_cast<unsigned long long>(seed));
    }
    return 0;
}
