#pragma once
// Absolute URLs read the way a web browser reads them (the WHATWG URL standard, without a base URL):
// blanks and other characters outside the URL grammar are accepted and percent-encoded, a host that
// no browser would accept is refused, and the result is the URL's serialisation.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace foundation::web_url {

struct Url {
    std::string scheme;                // lower case, without the colon
    std::string href;                  // the serialisation of the whole URL
    std::optional<std::string> query;  // percent-encoded, without the question mark
};

// "Invalid URL: {reason}" when a browser would refuse the text.
std::expected<Url, Error> parse(std::string_view input);

}  // namespace foundation::web_url
