#pragma once
// A password written into an address's user information, as any reader of account addresses in the
// program finds it. Used to keep such passwords out of the settings file: an address is judged by
// every reading applied to it, and a password found by any one of them counts.
#include <optional>
#include <string>
#include <string_view>

namespace http_client {

struct UrlPassword {
    std::string url;       // the address without the password (the user name, when any, stays)
    std::string password;  // the password as a server reads it from the Basic credentials (percent-decoded)
};

// The password of the address and the address without it; nothing when no reading finds one.
// The readings, each on the text as written and on the text as the page trims it (white space and
// control characters at either end; tabs and line breaks inside dropped, as a browser reads a URL):
// - the HTTP client's (libcurl's URL reader with the flags a request is read with: a text without
//   "scheme:/" gets a guessed scheme, so "user:pw@host/?next=https://x" is an address with a password;
//   lenient spellings such as "http:///:pw@host" and "http:/user:pw@host" count too), also with a path
//   put after it as the service clients do;
// - the standard one (RFC 3986, Boost.URL), as written and, for a text without "://", with "http://" or
//   "ssh://" in front, as the SSH account's host is read;
// - the program's reading of an address as a URI reference (how it shows addresses and checks a
//   request's), where "//user:pw@host/e" is a network path holding user information;
// - the program's own reading of an address's parts (address_parts), which every other caller in the
//   program and the window's check read by too: the user information up to the last "@" of the text
//   where a user is written and a ':' comes before that "@" ("alice@corp.example:pa#x@host"), which
//   may come after a "/", "?" or "#" typed in the password; this one goes first where that user
//   information holds an "@" of its own ("alice:pa@ss@host"), which the other readings would split at
//   its first "@". A text with backslashes after a special scheme is read with them as slashes
//   (with_special_slashes), as every request is made of it.
// A user name that holds ':' once decoded ("user%3Apw") counts as a password: the Basic credentials sent
// for it carry the rest as the password. The address given back is judged again until no reading
// finds one (it is then never found in it by any reading); a text that does not get clean that way
// comes back empty.
std::optional<UrlPassword> take_url_password(std::string_view url);

// The address with every "@" of its user information but the last written "%40": the host follows the
// last "@", as a browser and ssh read it ("alice@corp.com@h.example" is the user "alice%40corp.com" at
// h.example), where the URI grammar and libcurl, which have no "@" in user information, would not. The
// user information is where address_parts finds it (a "://" in a query starts nothing). Other addresses
// come back as they are.
std::string user_at_signs_encoded(std::string_view url);

// Where the authority written in `text` starts as a person reads it: after a scheme and the slashes or
// backslashes that follow it ("https:////", "http:/", "https:\\"), after the slashes or backslashes
// that start a text without one ("//", "\/", "/\"), else at the text's start (also after "bob:" not
// followed by a slash). Nothing for a file URL, which holds no user information. Give it the text as the
// page trims it, without tabs and line breaks.
std::optional<std::size_t> written_authority_start(std::string_view text);

// Where the authority written in `text` from `from` (its start, written_authority_start) ends: just
// after the "@" that ends a user information holding a password, where address_parts finds one after
// the first "/", "?" or "#"; else at that "/", "?" or "#" (a backslash does not end it).
std::size_t written_authority_end(std::string_view text, std::size_t from);

// The schemes whose addresses always name a host (a browser's "special" schemes); the one list every
// reader of account addresses goes by.
bool special_scheme(std::string_view scheme);

// Where the parts of a written address lie, as every reader of account addresses in the program reads
// them (give it the text as the page trims it, without tabs and line breaks):
// - the authority starts after a scheme and the slashes or backslashes that follow it (a special
//   scheme written again after it, "http://http://", is skipped), after those that start a text without one,
//   else at the text's start (also after "bob:" not followed by a slash); a file URL has none;
// - when an "@" comes before the first "/", "?" or "#" after that start, a user is written: the user
//   information runs to the last "@" of the text when a ':' (or "%3A") comes anywhere before that
//   "@" (a password, whatever it holds), else to the last "@" before that "/", "?" or "#";
// - when no "@" comes before it, the authority's ':' followed by more than a port's digits, by a
//   port's digits and then "#", or by nothing and then "?" or "/", begins a password that runs to the
//   last "@" of the text ("bob:pa#ss@host"); digits and then "/" or "?" are a port ("host:8443/a@b");
// - the host (with its port) follows the user information and ends at the next "/", "?" or "#" (or a
//   backslash, for a special scheme).
// `ambiguous` marks a text that is also an address without a password: a host with a port (or none)
// followed by "/", "?" or "#", and a later "@" that would end a user information holding a password
// ("http://alice@h.example:8080/a@b", "bob:2024#x@host").
struct AddressParts {
    std::size_t scheme_end = 0;  // the scheme is text[0, scheme_end) (0: none)
    bool special = false;        // the scheme is special, or there is none (read as a page's own "http:")
    std::size_t from = 0;        // where the authority starts
    std::optional<std::size_t> at;  // the "@" that ends the user information, when there is one
    std::optional<std::size_t> colon;  // where the user information's password begins (its ':' or "%3A")
    std::size_t colon_length = 0;
    std::size_t host = 0;  // the host and its port: text[host, end)
    std::size_t end = 0;
    bool ambiguous = false;
};
std::optional<AddressParts> address_parts(std::string_view text);

// The address with the backslashes of the run after a special scheme written as the slashes a browser
// and a person read them as ("https:\\\\bob@host" is "https://bob@host"; libcurl would read "https" as a
// user): the text every request is made of.
std::string with_special_slashes(std::string_view url);

// Whether the address, as written or as the page trims it, is ambiguous (AddressParts::ambiguous).
bool ambiguous_address(std::string_view url);

// A character that looks like "@" or ":" and that a reader folding compatibility forms (as a host's
// reading does) would take for one; none when the text has no such character.
std::optional<std::string> look_alike_separator(std::string_view text);

}  // namespace http_client
