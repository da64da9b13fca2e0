// Messages, causes, debug forms and conversions of the connection errors.
#include <gtest/gtest.h>

#include "ssh_connection/ssh_connection.hpp"

namespace {

using ssh_connection::DirqError;
using ssh_connection::LibraryError;
using ssh_connection::SshError;

// Pins the texts and conversions of the connection errors. A table pairs each SshError with its
// display text, whether it reports a cause, and the kind and text of the DirqError made from it by
// DirqError::from; one loop checks every row. Separate checks then cover the debug and long forms,
// server replies and general errors, and a connection's debug form, which must not show its
// password.
TEST(SshError, MessagesCausesAndConversions) {
    struct Case {
        SshError error;
        std::string message;
        // Independent of the wording: command_failed shows the library text in its message and
        // still reports a cause, while authentication_failed shows it and reports none.
        bool has_cause;
        DirqError::Kind converted;
        // Refused, authentication and disconnect kinds replace the text with a fixed sentence;
        // UnexpectedError keeps the SshError's display text unchanged.
        std::string converted_message;
    };
    const LibraryError lib{-18, "Authentication failed (username/password)"};
    const std::vector<Case> cases = {
        {SshError::address_resolution("nowhere:22"), "Failed to resolve socket address from: nowhere:22", false,
         DirqError::Kind::UnexpectedError, "Failed to resolve socket address from: nowhere:22"},
        {SshError::connection_refused("127.0.0.1:9", foundation::Error("Connection refused (os error 111)")),
         "Failed to connect to 127.0.0.1:9: Connection refused (os error 111)", false,
         DirqError::Kind::ConnectionRefused, "dirq client failed to connect to the server."},
        {SshError::pre_auth(LibraryError{-13, "Failed getting banner"}),
         "SSH error occurred before authentication: [-13] Failed getting banner", false,
         DirqError::Kind::AuthenticationFailed, "dirq client failed to authenticate."},
        {SshError::authentication_failed(lib), "SSH authentication failed: [-18] Authentication failed (username/password)",
         false, DirqError::Kind::AuthenticationFailed, "dirq client failed to authenticate."},
        {SshError::write_failed(foundation::Error("broken pipe")), "Failed to write to SSH channel.", true,
         DirqError::Kind::Disconnected, "dirq client disconnected."},
        {SshError::command_failed(lib), "Failed to execute command: [-18] Authentication failed (username/password)", true,
         DirqError::Kind::UnexpectedError, "Failed to execute command: [-18] Authentication failed (username/password)"},
        {SshError::channel_open(LibraryError{-21, "Channel open failure"}), "Failed to open SSH channel: [-21] Channel open failure",
         true, DirqError::Kind::UnexpectedError, "Failed to open SSH channel: [-21] Channel open failure"},
        {SshError::disconnect(LibraryError{-7, "Unable to send"}), "SSH connection failed to disconnect: [-7] Unable to send",
         true, DirqError::Kind::UnexpectedError, "SSH connection failed to disconnect: [-7] Unable to send"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.message);
        // The row's message is streamed so that a failure inside the loop tells which case broke.
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.message;
        const DirqError d = DirqError::from(c.error);
        EXPECT_EQ(d.kind(), c.converted) << c.message;
        EXPECT_EQ(d.display(), c.converted_message);
        // The wrapped connection failure is the cause of the first three kinds.
        if (d.kind() == DirqError::Kind::AuthenticationFailed || d.kind() == DirqError::Kind::Disconnected ||
            d.kind() == DirqError::Kind::ConnectionRefused) {
            // ASSERT rather than EXPECT: a null here ends the whole test, so the remaining rows
            // are not checked.
            ASSERT_NE(d.ssh_error(), nullptr);
            // The fixed sentence drops the detail, so the original text has to stay reachable
            // through the cause.
            EXPECT_EQ(d.to_error().cause()->message(), c.message);
        }
    }
    const DirqError refused = DirqError::from(
        SshError::connection_refused("127.0.0.1:9", foundation::Error("Connection refused (os error 111)")));
    EXPECT_EQ(refused.addr(), "127.0.0.1:9");
    // The raw string needs the x delimiter because the text itself contains )" after "os error
    // 111", which would end a plain R"(...)" early.
    EXPECT_EQ(refused.debug(),
              R"x(ConnectionRefused { addr: "127.0.0.1:9", source: ConnectionRefused { addr: "127.0.0.1:9", error: "Connection refused (os error 111)" } })x");
    EXPECT_EQ(SshError::write_failed(foundation::Error("broken pipe")).long_form(),
              SshError::write_failed(foundation::Error("broken pipe")).to_error().long_form());
    // The display text is only "Failed to write to SSH channel.", so the long form has to bring in
    // the reason from the cause.
    EXPECT_NE(SshError::write_failed(foundation::Error("broken pipe")).long_form().find("broken pipe"), std::string::npos);
}

TEST(DirqError, ErrorReplyAndGeneralErrors) {
    // The reply's number goes after its text in brackets: errno 2 gives "No such file or directory
    // [2]".
    const DirqError reply = DirqError::error_response(dirq::ErrorReply{2, "No such file or directory"});
    EXPECT_EQ(reply.display(), "No such file or directory [2]");
    EXPECT_EQ(reply.debug(), R"(ErrorResponse(ErrorReply { errno: 2, errstr: "No such file or directory" }))");
    const DirqError general =
        DirqError::unexpected(foundation::Error("Failed to read tag byte.", foundation::Error("failed to fill whole buffer")));
    // Display gives the outermost message alone; the nested error shows up in the long form.
    EXPECT_EQ(general.display(), "Failed to read tag byte.");
    EXPECT_NE(general.long_form().find("failed to fill whole buffer"), std::string::npos);
    const DirqError auth = DirqError::from(SshError::authentication_failed(LibraryError{-18, "Authentication failed"}));
    // The debug form keeps the code and library text, joined as one quoted string, which the
    // display of this kind leaves out.
    EXPECT_EQ(auth.debug(), R"(AuthenticationFailed(SshAuthenticationFailed("[-18] Authentication failed")))");
}

TEST(SshConnection, DebugFormHidesThePassword) {
    ssh_connection::SshConnection c{"h", "u", std::string("hunter2"), std::filesystem::path("/k"),
                                    std::chrono::seconds(20), 2222};
    const std::string d = c.debug();
    EXPECT_EQ(d.find("hunter2"), std::string::npos);
    // Checking for the placeholder as well proves that the field is still printed, so a reader can
    // tell that a password is set.
    EXPECT_NE(d.find("Some(<redacted>)"), std::string::npos);
    EXPECT_EQ(c.address_text(), "h:2222");
}

}  // namespace
