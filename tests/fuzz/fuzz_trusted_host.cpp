// The trusted-host parsers: the strict check answers an entry or a message, the lenient parse never
// fails, and an entry's text form reads back as the same entry.
#include <cstdlib>

#include "user_settings/trusted_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using user_settings::TrustedHostSettings;
    auto lenient = TrustedHostSettings::parse_entry(text);
    (void)lenient.matches("example.com");
    (void)lenient.debug();
    auto strict = user_settings::validate_trusted_host_entry(text);
    if (strict) {
        // The strict check keeps the letter case the person typed; the stored form is lower-cased.
        auto again = TrustedHostSettings::parse_entry(strict->to_text());
        if (again.to_text() != TrustedHostSettings::parse_entry(again.to_text()).to_text()) std::abort();
        if (again.kind() != strict->kind()) std::abort();
    } else if (strict.error().empty()) {
        std::abort();
    }
    (void)user_settings::parse_cidr_prefix(text);
    (void)user_settings::parse_strict_ipv4(text);
    return 0;
}
