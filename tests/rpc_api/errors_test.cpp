// Error objects and the allowed-path store: plain values, no server.
#include <gtest/gtest.h>

#include "rpc_api/allowed_paths.hpp"
#include "rpc_api/errors.hpp"

namespace {

using rpc_api::RpcError;
using rpc_api::ValidationError;

// Each row pairs an error with the code and text a client sees, and one loop checks them all
// through both conversions. A new error factory is covered by adding a row here.
TEST(RpcErrors, CodesAndMessages) {
    struct Case {
        RpcError error;
        int code;
        std::string message;
    };
    // A trailing false drops the final full stop, as in "Transfer not found: abc", and the exact
    // text is compared. For an internal error only the added context becomes the message: "disk
    // full" does not reach the client.
    const Case cases[] = {
        {RpcError::dialog_canceled(), -32002, "User canceled the select file or folder dialog."},
        {RpcError::dialog_already_open(), -32005, "There is currently another dialog open."},
        {RpcError::host_denied(), -32001, "User has denied the request from this host."},
        {RpcError::transfer_not_found("abc"), -32000, "Transfer not found: abc."},
        {RpcError::transfer_not_found(""), -32000, "Transfer not found: ."},
        {RpcError::transfer_not_found("abc", false), -32000, "Transfer not found: abc"},
        {RpcError::invalid_transfer_state("initiating"), -32006, "Invalid transfer. Transfer is currently: initiating."},
        {RpcError::directory_listing_timeout(30), -32007, "Directory listing timed out after 30 seconds."},
        {RpcError::validation(ValidationError::empty_paths()), -32003, "The `paths` array must not be empty."},
        {RpcError::validation(ValidationError::missing_destination_root()), -32003,
         "Missing field `destination_root`. This field is required when downloading to an absolute path."},
        {RpcError::validation(ValidationError::path_not_allowed_by_user("/data/a.txt")), -32003,
         "The specified path has not been allowed by the user: /data/a.txt."},
        {RpcError::validation(ValidationError::path_not_allowed_by_user("/data/a.txt", false)), -32003,
         "The specified path has not been allowed by the user: /data/a.txt"},
        {RpcError::validation(ValidationError::path_not_allowed(rpc_api::PathTraversal::DestinationPath)), -32003,
         "The specified path is not allowed: destination path contains \"..\""},
        {RpcError::internal(foundation::Error("disk full").context("Failed to resume the transfer.")), -32603,
         "Failed to resume the transfer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto object = c.error.to_error_object();
        EXPECT_EQ(object.code, c.code);
        EXPECT_EQ(object.message, c.message);
        // These errors carry no data, and the JSON has to leave the member out altogether instead
        // of writing a null.
        EXPECT_FALSE(object.data.has_value());
        // The row is const, so a copy is converted. Both conversions have to give equal objects.
        EXPECT_EQ(RpcError(c.error).into_error_object(), object);
        EXPECT_EQ(object.to_json().find("\"data\""), std::string::npos);
    }
}

// Here the object does carry data, which appears as a JSON string on the wire.
TEST(RpcErrors, WireFormAndDebugRendering) {
    auto e = rpc_api::invalid_params("No more params");
    EXPECT_EQ(e.to_json(), R"({"code":-32602,"message":"Invalid params","data":"No more params"})");
    // The debug form names the code instead of giving its number, and shows the data as raw JSON
    // text, quotes included.
    EXPECT_EQ(e.debug(), R"(ErrorObject { code: InvalidParams, message: "Invalid params", data: Some(RawValue("No more params")) })");
    // The code -32007 is also that of a directory listing timeout, so a client has to read the
    // message to tell the two apart.
    EXPECT_EQ(rpc_api::oversized_request(10485760).to_json(),
              R"({"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"})");
}

// Grants belong to a pair of site and application, and both have to match. A granted folder covers
// everything below it, compared component by component: "/photos" covers "/photos/2024/x.jpg" but
// not "/photosets/x.jpg".
TEST(AllowedPaths, ComponentsOwnersAndTraversal) {
    rpc_api::SharedAllowedPathStore store;
    const rpc_api::PathOwner a{"example.com", "app"};
    store.add(a, "/data/Report.PDF");
    store.add(a, "/photos");
    struct Case {
        rpc_api::PathOwner owner;
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {a, "/data/Report.PDF", true},
        {a, "/data/report.pdf", false},          // case matters
        {a, "/photos", true},
        {a, "/photos/2024/x.jpg", true},
        {a, "/photos//2024/./x.jpg", true},       // empty and "." components do not count
        {a, "/photosets/x.jpg", false},           // components, not text prefixes
        {a, "/", false},
        {a, "photos/x.jpg", false},               // relative is not below an absolute entry
        {a, "/photos/../etc/passwd", false},      // climbing is refused outright
        {a, "/photos/..\\etc", false},
        {a, "", false},
        {{"example.com", "other"}, "/photos/x.jpg", false},  // another application
        {{"evil.com", "app"}, "/photos/x.jpg", false},       // the same application on another site
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner.site + " " + c.owner.app_id + " " + c.path);
        EXPECT_EQ(store.is_allowed(c.owner, c.path), c.allowed);
    }
    // Replacing drops all earlier grants of this owner, so "/photos" stops working once "/only" is
    // set.
    store.replace(a, "/only");
    EXPECT_FALSE(store.is_allowed(a, "/photos/x.jpg"));
    EXPECT_TRUE(store.is_allowed(a, "/only/x"));
}

// Only a component that is exactly ".." counts, with either slash as separator, so "..a" and
// "a/...b" pass. The empty path passes here too, although the store above refuses it.
TEST(AllowedPaths, TraversalTest) {
    for (const char* bad : {"..", "../a", "a/..", "a/../b", "a\\..\\b", "..\\a"}) EXPECT_FALSE(rpc_api::is_traversal_free(bad)) << bad;
    for (const char* good : {"", "a", "a/b", "..a", "a..", "a/...b", "/x/y"}) EXPECT_TRUE(rpc_api::is_traversal_free(good)) << good;
}

}  // namespace
