// A transfer record made of the input's bytes (counters and announced sessions as the daemon could
// report them, texts of any bytes) is written as the window's event text and read back: the text is
// JSON, it holds what the value form holds, the remaining-time estimate is never negative and a total
// of announced files is never below 1. A record whose texts are not
// UTF-8 is refused with its reason instead.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "transfer_manager/view.hpp"

namespace {

namespace te = transfer_exports;

// Takes values from the input in order; past its end every value is zero or empty.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::int64_t i64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        std::int64_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    double f64() {
        const std::int64_t bits = i64();
        double out;
        std::memcpy(&out, &bits, sizeof out);
        return out;
    }
    // A length byte, then that many bytes (at most what is left).
    std::string text() {
        const std::size_t length = byte();
        const std::size_t n = std::min(length, static_cast<std::size_t>(end_ - p_));
        std::string out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return out;
    }
    std::optional<std::string> maybe_text() {
        if (byte() % 2 == 0) return std::nullopt;
        return text();
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

te::TransferProperties record_from(Bytes& in) {
    te::TransferProperties t;
    t.id = in.text();
    t.app_id = in.text();
    t.destination_root = in.text();
    t.add_time_usec = in.i64();
    t.status = static_cast<te::TransferStatus>(in.byte() % 11);
    t.previous_status = static_cast<te::TransferStatus>(in.byte() % 11);
    t.current_file = in.text();
    t.bytes_expected = in.i64();
    t.bytes_written = in.i64();
    t.calc_rate_kbps = in.i64();
    t.elapsed_usec = in.i64();
    t.end_time_usec = in.i64();
    t.progress = in.f64();
    t.file_counts = {in.i64(), in.i64(), in.i64(), in.i64()};
    t.bandwidth_rate.target_rate_cap_kbps = static_cast<std::uint64_t>(in.i64());
    t.bandwidth_rate.target_rate_kbps = static_cast<std::uint64_t>(in.i64());
    t.bandwidth_rate.lock_target_rate_kbps = in.byte() % 2;
    t.error_code = in.maybe_text();
    t.error_desc = in.maybe_text();
    if (const auto flag = in.byte() % 3; flag != 0) t.has_encrypted_files = flag == 2;
    t.input_spec.direction = in.byte() % 2 ? te::Direction::Receive : te::Direction::Send;
    t.input_spec.remote_host = in.text();
    t.input_spec.title = in.maybe_text();
    t.input_spec.destination_root = in.maybe_text();
    t.input_spec.source_root = in.maybe_text();
    for (int n = in.byte() % 4; n > 0; --n) {
        std::string source = in.text();
        t.input_spec.paths.push_back({std::move(source), in.maybe_text()});
    }
    // Sessions as the daemon announces them: bytes and files of any size (the monitor keeps counts up
    // to the largest 64-bit value), the same session named twice.
    for (int n = in.byte() % 4; n > 0; --n) {
        std::string session = in.text();
        t.session_data[session].pre_transfer_bytes = in.i64();
        t.session_files[session] = in.i64();
    }
    return t;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_transfer_view: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const te::TransferProperties t = record_from(in);

    if (auto remaining = transfer_manager::estimate_remaining_usec(t); remaining && *remaining < 0)
        fault("negative remaining time");

    std::string event;
    auto written = transfer_manager::serialize_transfer_value(event, t);
    auto value = transfer_manager::to_json_value(t);
    if (!written) {
        const std::string reason = written.error().display();
        if (reason != "text contains invalid UTF-8 characters" && reason != "path contains invalid UTF-8 characters" &&
            (value || value.error().display() != reason))
            fault("event text refused for an unknown reason");
        return 0;
    }
    if (!foundation::valid_utf8(event)) fault("event text is not UTF-8");
    if (!value) fault("event text written for a record the value form refuses");
    auto read = foundation::json::parse(event);
    if (!read) fault("event text does not read back");
    if (*read != *value) fault("event text reads back other than the value form");
    const auto& remaining = (*read)["remaining_usec"];
    if (!remaining.is_number_integer() || remaining.get<std::int64_t>() < 0) fault("remaining_usec read back wrong");
    if (read->contains("files_expected")) {
        const auto& files = (*read)["files_expected"];
        if (!files.is_number_integer() || files.get<std::int64_t>() < 1) fault("files_expected read back wrong");
    }

    // The ordered text of the lists holds the same members and values.
    auto text = transfer_manager::serialize_transfer(t);
    if (!text) fault("ordered text refused a record the event text took");
    auto ordered = foundation::json::parse(*text);
    if (!ordered) fault("ordered text does not read back");
    if (*ordered != *value) fault("ordered text reads back other than the value form");
    return 0;
}
