// Reading a 1 MiB array of transfer specifications: the toolkit's single-pass text
// reader against a generic parse into a value tree followed by conversion from that tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace json = foundation::json;

using transfer_exports::ContentProtection;
using transfer_exports::Direction;
using transfer_exports::DralProxy;
using transfer_exports::Path;
using transfer_exports::RatePolicy;
using transfer_exports::ResumePolicy;
using Spec = transfer_exports::TransferSpec;

namespace {

// Everything is derived from the index, so each run reads the same document while neighbouring
// records differ in shape. For i = 5 the result is a Receive from files5 with three paths (1 + 5 %
// 3), no proxy (5 % 4 is 1) and multi_session 0.
Spec sample(std::size_t i) {
    Spec s;
    s.direction = i % 2 ? Direction::Receive : Direction::Send;
    s.remote_host = "files" + std::to_string(i % 7) + ".example.internal";
    s.remote_user = "user_" + std::to_string(i);
    for (std::size_t p = 0; p < 1 + i % 3; ++p) {
        Path path{"/data/projects/run-" + std::to_string(i) + "/part " + std::to_string(p) + ".bin", std::nullopt};
        // Even parts get a destination with quotes and a tab, which JSON must escape, so the
        // readers also have to undo escapes; odd parts leave the optional empty.
        if (p % 2 == 0) path.destination = "/incoming/" + std::to_string(i) + "/\"quoted\"\tname";
        s.paths.push_back(std::move(path));
    }
    s.cipher = "aes-128";
    s.content_protection = ContentProtection::Encrypt;
    s.cookie = "cookie-" + std::to_string(i * 7919);
    s.create_dir = true;
    s.destination_root = "/incoming";
    s.dral_port = 33001;
    if (i % 4 == 0) s.dral_proxy = DralProxy{"dnats://proxy.example.internal:9092", "proxy-user", "proxy-password"};
    s.http_fallback = false;
    s.lock_target_rate_kbps = true;
    s.multi_session = i % 5;
    s.overwrite = "diff";
    s.rate_policy = RatePolicy::Fair;
    s.remote_password = "secret";
    s.resume_policy = ResumePolicy::SparseChecksum;
    s.ssh_port = 33001;
    s.target_rate_kbps = 100000 + i;
    // The largest 64-bit unsigned value: a reader that went through double could not keep it
    // exactly.
    s.target_rate_cap_kbps = 18446744073709551615ull;
    // Mixes strings, integers, a fraction, null and a nested array, so the tags exercise free-form
    // values as well as fixed fields.
    s.tags = transfer_exports::Tags{
        {"orvane", {{"xfer_id", "0f8e5b7a-" + std::to_string(i)}, {"retry", i % 3}, {"files", {1, 2.5, nullptr, "x"}}}}};
    s.token = "Bearer eyJhbGciOiJIUzI1NiJ9." + std::to_string(i);
    s.title = "Transfer #" + std::to_string(i) + " \xc3\xa9t\xc3\xa9";
    s.use_trunn4 = true;
    return s;
}

// Built on the first call and then shared. Both benchmarks call it before their timed loop, so
// building the text is not measured and both read identical bytes.
const std::string& document() {
    static const std::string text = [] {
        std::vector<Spec> specs;
        std::string out;
        std::size_t i = 0;
        // Running estimate of the array's length: 2 for the brackets, then each record's own text
        // plus 1 for a comma. Records are added until it reaches 1,048,576, so the last one may
        // carry it slightly past.
        std::size_t size = 2;
        while (size < (1u << 20)) {
            specs.push_back(sample(i++));
            size += json::write(specs.back()).size() + 1;
        }
        return json::write(specs);
    }();
    return text;
}

void strict_reader(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto specs = json::read<std::vector<Spec>>(text);
        if (!specs) state.SkipWithError(specs.error().display().c_str());
        benchmark::DoNotOptimize(specs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The value tree is built and destroyed inside each iteration, so its allocations count towards
// the time. Malformed text would make parse throw; the check on specs covers only the conversion.
void generic_parse_then_convert(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        auto specs = json::from_value<std::vector<Spec>>(value);
        if (!specs) state.SkipWithError(specs.error().display().c_str());
        benchmark::DoNotOptimize(specs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// These registered names are what RatioReporter matches by prefix, so renaming either function
// means changing the reporter too.
BENCHMARK(strict_reader)->Unit(benchmark::kMillisecond);
BENCHMARK(generic_parse_then_convert)->Unit(benchmark::kMillisecond);

// Prints the ratio strict / generic after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the wall time per iteration of the two benchmarks, for example 2 s over 500 iterations
    // gives 0.004. Aggregate rows such as means are skipped, as are runs with no iterations, which
    // would divide by zero. With repetitions the last matching run wins.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            double t = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (r.benchmark_name().starts_with("strict_reader")) strict_ = t;
            if (r.benchmark_name().starts_with("generic_parse_then_convert")) generic_ = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Both times stay 0 until measured, so a filter that selects only one benchmark prints no
        // ratio. Times of 0.004 and 0.010 print 0.400: below 1 the strict reader is faster.
        if (strict_ > 0 && generic_ > 0) {
            std::printf("document: %zu bytes\nratio strict_reader / generic_parse_then_convert = %.3f\n", document().size(),
                        strict_ / generic_);
        }
    }

private:
    double strict_ = 0;
    double generic_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
