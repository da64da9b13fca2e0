#pragma once
// A password written into a URL's user information, as the HTTP client's URL reader (libcurl) finds
// it: what is judged is what would be sent. Used to keep such passwords out of the settings file.
#include <optional>
#include <string>
#include <string_view>

namespace http_client {

struct UrlPassword {
    std::string url;       // the URL without the password (the user name, when any, stays)
    std::string password;  // the password as written (percent-decoded)
};

// The password of the URL and the URL without it; nothing when the URL holds no password. A URL
// without a scheme is read as an "http://" address, as a person typing an address means it. Forms
// libcurl reads leniently count too ("http:///:pw@host", "http:/user:pw@host").
std::optional<UrlPassword> take_url_password(std::string_view url);

}  // namespace http_client
