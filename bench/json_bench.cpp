// Reading a 1 MiB array of transfer-specification-like records: the toolkit's single-pass text
// reader against a generic parse into a value tree followed by conversion from that tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"

namespace json = foundation::json;

namespace {

enum class Direction { Send, Receive };
enum class ContentProtection { Decrypt, Encrypt };
enum class RatePolicy { Fixed, High, Fair, Low };
enum class ResumePolicy { None, Attributes, SparseChecksum, FullChecksum };

struct Path {
    std::string source;
    std::optional<std::string> destination;
};
struct DralProxy {
    std::string url;
    std::string username;
    std::string password;
};
struct Spec {
    Direction direction = Direction::Send;
    std::vector<Path> paths;
    std::string remote_host;
    std::string remote_user;
    std::optional<std::string> cipher;
    std::optional<ContentProtection> content_protection;
    std::optional<std::string> content_protection_password;
    std::optional<std::string> cookie;
    std::optional<std::string> client_pubkey;
    std::optional<bool> create_dir;
    std::optional<bool> delete_before_transfer;
    std::optional<bool> delete_source;
    std::optional<std::string> destination_root;
    std::optional<std::string> exclude_newer_than;
    std::optional<std::string> exclude_older_than;
    std::optional<bool> fail_bad_filepass;
    std::optional<std::uint64_t> dral_port;
    std::optional<DralProxy> dral_proxy;
    std::optional<std::string> file_checksum;
    std::optional<bool> http_fallback;
    std::optional<std::uint64_t> http_fallback_port;
    std::optional<bool> lock_rate_policy;
    std::optional<bool> lock_target_rate_kbps;
    std::optional<std::string> move_after_transfer;
    std::optional<std::uint64_t> multi_session;
    std::optional<std::uint64_t> multi_session_threshold;
    bool obfuscate_file_names = false;
    std::optional<std::string> overwrite;
    std::optional<bool> precalculate_job_size;
    std::optional<bool> preserve_access_time;
    std::optional<bool> preserve_creation_time;
    std::optional<std::string> preserve_extended_attrs;
    std::optional<bool> preserve_file_owner_uid;
    std::optional<bool> preserve_file_owner_gid;
    std::optional<bool> preserve_modification_time;
    std::optional<std::string> preserve_remote_extended_attrs;
    std::optional<bool> preserve_source_access_time;
    std::optional<bool> preserve_times;
    std::optional<RatePolicy> rate_policy;
    std::optional<std::string> remote_access_key;
    std::optional<std::string> remote_password;
    std::optional<bool> remove_after_transfer;
    std::optional<bool> remove_empty_directories;
    std::optional<bool> remove_empty_source_dir;
    std::optional<ResumePolicy> resume_policy;
    std::optional<std::uint64_t> retry_duration;
    std::optional<bool> save_before_overwrite;
    std::optional<bool> skip_duplicate_check;
    std::optional<bool> skip_special_files;
    std::optional<std::string> source_root;
    std::optional<std::string> src_base64;
    std::optional<std::uint64_t> ssh_port;
    std::optional<std::string> ssh_private_key;
    std::optional<std::string> ssh_private_key_passphrase;
    std::optional<std::string> ssh_private_key_path;
    std::optional<std::string> ssh_fingerprint;
    std::optional<std::string> symlink_policy;
    std::optional<std::map<std::string, nlohmann::json>> tags;
    std::optional<std::string> tags64;
    std::optional<std::uint64_t> target_rate_cap_kbps;
    std::optional<std::uint64_t> target_rate_kbps;
    std::optional<std::string> title;
    std::optional<std::string> token;
    std::optional<bool> use_trunn4;
};

}  // namespace

template <>
struct foundation::json::Enum<Direction> {
    static constexpr std::string_view name = "Direction";
    static constexpr auto variants = std::array{json::variant("send", Direction::Send), json::variant("receive", Direction::Receive)};
};
template <>
struct foundation::json::Enum<ContentProtection> {
    static constexpr std::string_view name = "ContentProtection";
    static constexpr auto variants =
        std::array{json::variant("decrypt", ContentProtection::Decrypt), json::variant("encrypt", ContentProtection::Encrypt)};
};
template <>
struct foundation::json::Enum<RatePolicy> {
    static constexpr std::string_view name = "RatePolicy";
    static constexpr auto variants = std::array{json::variant("fixed", RatePolicy::Fixed), json::variant("high", RatePolicy::High),
                                                json::variant("fair", RatePolicy::Fair), json::variant("low", RatePolicy::Low)};
};
template <>
struct foundation::json::Enum<ResumePolicy> {
    static constexpr std::string_view name = "ResumePolicy";
    static constexpr auto variants =
        std::array{json::variant("none", ResumePolicy::None), json::variant("attributes", ResumePolicy::Attributes),
                   json::variant("sparse_checksum", ResumePolicy::SparseChecksum),
                   json::variant("full_checksum", ResumePolicy::FullChecksum)};
};
template <>
struct foundation::json::Record<Path> {
    static constexpr std::string_view name = "Path";
    static constexpr auto members = std::tuple{json::member("source", &Path::source), json::member("destination", &Path::destination)};
};
template <>
struct foundation::json::Record<DralProxy> {
    static constexpr std::string_view name = "DralProxy";
    static constexpr auto members = std::tuple{json::member("url", &DralProxy::url), json::member("username", &DralProxy::username),
                                               json::member("password", &DralProxy::password)};
};
template <>
struct foundation::json::Record<Spec> {
    using S = Spec;
    static constexpr std::string_view name = "TransferSpec";
    static constexpr auto members = std::tuple{
        json::member("direction", &S::direction),
        json::member("paths", &S::paths),
        json::member("remote_host", &S::remote_host),
        json::member("remote_user", &S::remote_user),
        json::member("cipher", &S::cipher),
        json::member("content_protection", &S::content_protection),
        json::member("content_protection_password", &S::content_protection_password).alias("content_protection_passphrase"),
        json::member("cookie", &S::cookie),
        json::member("client_pubkey", &S::client_pubkey),
        json::member("create_dir", &S::create_dir),
        json::member("delete_before_transfer", &S::delete_before_transfer),
        json::member("delete_source", &S::delete_source),
        json::member("destination_root", &S::destination_root),
        json::member("exclude_newer_than", &S::exclude_newer_than),
        json::member("exclude_older_than", &S::exclude_older_than),
        json::member("fail_bad_filepass", &S::fail_bad_filepass),
        json::member("dral_port", &S::dral_port),
        json::member("dral_proxy", &S::dral_proxy),
        json::member("file_checksum", &S::file_checksum),
        json::member("http_fallback", &S::http_fallback),
        json::member("http_fallback_port", &S::http_fallback_port),
        json::member("lock_rate_policy", &S::lock_rate_policy),
        json::member("lock_target_rate_kbps", &S::lock_target_rate_kbps).alias("lock_target_rate"),
        json::member("move_after_transfer", &S::move_after_transfer),
        json::member("multi_session", &S::multi_session),
        json::member("multi_session_threshold", &S::multi_session_threshold),
        json::member("obfuscate_file_names", &S::obfuscate_file_names).defaulted(),
        json::member("overwrite", &S::overwrite).alias("overwrite_policy"),
        json::member("precalculate_job_size", &S::precalculate_job_size),
        json::member("preserve_access_time", &S::preserve_access_time),
        json::member("preserve_creation_time", &S::preserve_creation_time),
        json::member("preserve_extended_attrs", &S::preserve_extended_attrs),
        json::member("preserve_file_owner_uid", &S::preserve_file_owner_uid),
        json::member("preserve_file_owner_gid", &S::preserve_file_owner_gid),
        json::member("preserve_modification_time", &S::preserve_modification_time),
        json::member("preserve_remote_extended_attrs", &S::preserve_remote_extended_attrs),
        json::member("preserve_source_access_time", &S::preserve_source_access_time),
        json::member("preserve_times", &S::preserve_times),
        json::member("rate_policy", &S::rate_policy),
        json::member("remote_access_key", &S::remote_access_key),
        json::member("remote_password", &S::remote_password),
        json::member("remove_after_transfer", &S::remove_after_transfer),
        json::member("remove_empty_directories", &S::remove_empty_directories),
        json::member("remove_empty_source_dir", &S::remove_empty_source_dir),
        json::member("resume_policy", &S::resume_policy).alias("resume"),
        json::member("retry_duration", &S::retry_duration),
        json::member("save_before_overwrite", &S::save_before_overwrite).alias("save-before-overwrite"),
        json::member("skip_duplicate_check", &S::skip_duplicate_check),
        json::member("skip_special_files", &S::skip_special_files),
        json::member("source_root", &S::source_root),
        json::member("src_base64", &S::src_base64),
        json::member("ssh_port", &S::ssh_port),
        json::member("ssh_private_key", &S::ssh_private_key),
        json::member("ssh_private_key_passphrase", &S::ssh_private_key_passphrase),
        json::member("ssh_private_key_path", &S::ssh_private_key_path),
        json::member("ssh_fingerprint", &S::ssh_fingerprint).alias("sshfp"),
        json::member("symlink_policy", &S::symlink_policy),
        json::member("tags", &S::tags),
        json::member("tags64", &S::tags64),
        json::member("target_rate_cap_kbps", &S::target_rate_cap_kbps),
        json::member("target_rate_kbps", &S::target_rate_kbps),
        json::member("title", &S::title),
        json::member("token", &S::token),
        json::member("use_trunn4", &S::use_trunn4),
    };
};

namespace {

Spec sample(std::size_t i) {
    Spec s;
    s.direction = i % 2 ? Direction::Receive : Direction::Send;
    s.remote_host = "files" + std::to_string(i % 7) + ".example.internal";
    s.remote_user = "user_" + std::to_string(i);
    for (std::size_t p = 0; p < 1 + i % 3; ++p) {
        Path path{"/data/projects/run-" + std::to_string(i) + "/part " + std::to_string(p) + ".bin", std::nullopt};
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
    s.target_rate_cap_kbps = 18446744073709551615ull;
    s.tags = std::map<std::string, nlohmann::json>{
        {"orvane", {{"xfer_id", "0f8e5b7a-" + std::to_string(i)}, {"retry", i % 3}, {"files", {1, 2.5, nullptr, "x"}}}}};
    s.token = "Bearer eyJhbGciOiJIUzI1NiJ9." + std::to_string(i);
    s.title = "Transfer #" + std::to_string(i) + " \xc3\xa9t\xc3\xa9";
    s.use_trunn4 = true;
    return s;
}

const std::string& document() {
    static const std::string text = [] {
        std::vector<Spec> specs;
        std::string out;
        std::size_t i = 0;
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

BENCHMARK(strict_reader)->Unit(benchmark::kMillisecond);
BENCHMARK(generic_parse_then_convert)->Unit(benchmark::kMillisecond);

// Prints the ratio strict / generic after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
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
