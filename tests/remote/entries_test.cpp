// Listing entries made from stat records, and the remote host error forms.
#include <gtest/gtest.h>

#include "remote/remote.hpp"

namespace {

using remote::RemoteHostError;

// Builds a stat record as the server would send it. The defaults give a size of zero and the time
// 1970-01-01.
dirq::DirqFileStat stat(std::string name, std::string zmode, std::uint64_t mtime = 0, std::uint64_t size = 0) {
    dirq::DirqFileStat s;
    s.name = std::move(name);
    s.zmode = std::move(zmode);
    s.mtime = mtime;
    s.size = size;
    return s;
}

// The first byte of the mode text selects the type and the rest becomes the permissions. The two
// are judged separately, so a text too short to give a type can still give permissions.
TEST(ParseRemoteEntries, TypesAndPermissionsFromTheModeText) {
    struct Case {
        std::string zmode, file_type, mode;
    };
    // Only d, l, c and b are told apart; other first letters, such as p for a pipe, count as a
    // file. The last case is 10 bytes long, but cutting after its first byte would split a
    // two-byte character, so its mode is empty.
    const std::vector<Case> cases = {
        {"drwxr-xr-x", "folder", "rwxr-xr-x"}, {"lrwxrwxrwx", "link", "rwxrwxrwx"},
        {"crw-rw-rw-", "special", "rw-rw-rw-"}, {"brw-rw----", "special", "rw-rw----"},
        {"-rw-r--r--", "file", "rw-r--r--"},  {"prw-r--r--", "file", "rw-r--r--"},
        {"drwx", "file", "rwx"},  // not 10 bytes long: a file
        {"", "file", ""},         {"d", "file", ""},
        {"\xC3\xA9rwxr-xr-", "file", ""},  // the second byte continues a character
    };
    for (const auto& c : cases) {
        auto r = remote::parse_remote_entries({stat("n", c.zmode)});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].file_type, c.file_type) << c.zmode;
        EXPECT_EQ((*r)[0].mode, c.mode) << c.zmode;
        // The parser sees only the record and leaves the path unset.
        EXPECT_FALSE((*r)[0].path.has_value());
    }
}

// Times arrive unsigned but are read as signed seconds since 1970, so values near the top of the
// range are dates before it.
TEST(ParseRemoteEntries, ModifiedTimes) {
    struct Case {
        std::uint64_t mtime;
        std::string text;
    };
    // 86399 is one second short of a full day. Years past 9999 get a plus sign and a fifth digit.
    // Year 0000 is still written plainly, and one second earlier the year becomes -0001.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {86399, "1970-01-01T23:59:59.000Z"},
        {~std::uint64_t{0}, "1969-12-31T23:59:59.000Z"},  // minus one second
        {951782400, "2000-02-29T00:00:00.000Z"},
        {253402300799, "9999-12-31T23:59:59.000Z"},
        {253402300800, "+10000-01-01T00:00:00.000Z"},
        {static_cast<std::uint64_t>(-62167219200LL), "0000-01-01T00:00:00.000Z"},
        {static_cast<std::uint64_t>(-62167219201LL), "-0001-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::rfc3339_millis(c.mtime), c.text) << c.mtime;

    // Beyond the dates that can be written: the listing fails instead of the program stopping.
    auto r = remote::parse_remote_entries({stat("ok", "-rw-r--r--"), stat("far", "-rw-r--r--", std::uint64_t{1} << 62)});
    // Bit 62 leaves the sign bit clear, so this is a date far in the future and not a negative
    // time. The good entry in front of it is not returned either.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RemoteHostError::Kind::UnexpectedError);
    EXPECT_EQ(r.error().display(), "Invalid timestamp.");
}

TEST(ParseRemoteEntries, KeepsOrderNamesAndSizes) {
    // The names are deliberately out of alphabetical order: the listing must keep the order of the
    // server and not sort.
    auto r = remote::parse_remote_entries({stat("b", "drwxr-xr-x", 1, 4096), stat("a", "-rw-------", 2, 7)});
    ASSERT_TRUE(r);
    const std::vector<remote::RemoteEntry> want = {
        {"folder", "b", "rwxr-xr-x", "1970-01-01T00:00:01.000Z", std::nullopt, 4096},
        {"file", "a", "rw-------", "1970-01-01T00:00:02.000Z", std::nullopt, 7},
    };
    EXPECT_EQ(*r, want);
    // The unset path is left out of the JSON instead of being written as null. The exact text also
    // pins the order of the members.
    EXPECT_EQ(foundation::json::write((*r)[1]),
              R"({"file_type":"file","name":"a","mode":"rw-------","modified_time":"1970-01-01T00:00:02.000Z","size":7})");
}

TEST(RemoteHostError, ConversionsFromClientErrors) {
    using ssh_connection::DirqError;
    using ssh_connection::SshError;
    struct Case {
        DirqError from;
        RemoteHostError::Kind kind;
        std::string message;
    };
    // Connection errors get a fixed message that hides the low-level detail, while an error reply
    // becomes its text with the code in brackets, "File exists [17]". The checks after the loop
    // pick rows 1 and 3 by index, so new rows belong at the end.
    const std::vector<Case> cases = {
        {DirqError::from(SshError::authentication_failed({-18, "Authentication failed"})),
         RemoteHostError::Kind::AuthenticationFailed, "dirq client failed to authenticate."},
        {DirqError::from(SshError::connection_refused("h:1", foundation::Error("Connection refused (os error 111)"))),
         RemoteHostError::Kind::ConnectionRefused, "Remote host refused the connection."},
        {DirqError::from(SshError::write_failed(foundation::Error("broken pipe"))), RemoteHostError::Kind::Disconnected,
         "dirq client disconnected."},
        {DirqError::error_response({17, "File exists"}), RemoteHostError::Kind::ErrorResponse, "File exists [17]"},
        {DirqError::unexpected(foundation::Error("Failed to read tag byte.")), RemoteHostError::Kind::UnexpectedError,
         "Failed to read tag byte."},
    };
    for (const auto& c : cases) {
        const auto e = RemoteHostError::from(c.from);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.display(), c.message);
    }
    // The short message drops the address, but the converted error still carries it along with the
    // source error, for the long and debug forms.
    const auto refused = RemoteHostError::from(cases[1].from);
    EXPECT_EQ(refused.addr(), "h:1");
    EXPECT_NE(refused.long_form().find("dirq client failed to connect to the server."), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the debug text open.
    EXPECT_EQ(refused.debug().rfind("ConnectionRefused { source: ConnectionRefused { addr: \"h:1\"", 0), 0u) << refused.debug();
    // An error reply keeps only the finished text, with the code already inside it.
    EXPECT_EQ(RemoteHostError::from(cases[3].from).debug(), R"(ErrorResponse("File exists [17]"))");
}

}  // namespace
