/*
 * Checks the user-facing text and the debug text of the manager's errors, built directly or
 * converted with passed_on, against one table of expected strings. A last step checks that the
 * underlying cause survives such a conversion.
 */
#include <gtest/gtest.h>

#include "transfer_manager/errors.hpp"

namespace tmg = transfer_manager;

TEST(Errors, TextAndDebugFormsOfTheManagerErrors) {
    using tmg::TransferManagerError;
    // The nested connection error is the cause looked for again at the end of the test.
    auto req = transferd::TransferServiceError::request(
        transferd::Status{14, "tcp connect error", foundation::Error("Connection refused (os error 111)")});
    struct Case {
        std::string display, debug, want_display, want_debug;
    };
    // Both texts are taken at once, so the table holds only strings and may be filled from
    // temporary errors.
    const auto form = [](const auto& e, std::string display, std::string debug) {
        return Case{e.display(), e.debug(), std::move(display), std::move(debug)};
    };
    const auto service = transferd::service_failure<TransferManagerError>(req);
    // The debug form escapes text values: bad "id" displays as it stands but becomes "bad \"id\""
    // inside TransferBuildError(...). A status such as Running stays unquoted, while an id such as
    // "a b" is quoted.
    const std::vector<Case> cases = {
        form(TransferManagerError(TransferManagerError::Kind::Dialog), "There is currently another dialog open.",
             "DialogError(DialogAlreadyOpen)"),
        form(TransferManagerError(TransferManagerError::Kind::DialogCanceled), "The user canceled the dialog.",
             "DialogCanceled"),
        form(TransferManagerError(TransferManagerError::Kind::TransferNotStartable), "The transfer is not startable.",
             "TransferNotStartable"),
        form(tmg::build_error("bad \"id\""), "bad \"id\"", R"(TransferBuildError("bad \"id\""))"),
        form(service, req.display(), "TransferServiceError(" + req.debug() + ")"),
        // Passed on by the direct start and the resumption under the same kind.
        form(tmg::passed_on<tmg::StartError>(service), req.display(), "TransferServiceError(" + req.debug() + ")"),
        form(tmg::passed_on<tmg::StartError>(transferd::transfer_not_found("t-1")), "Transfer not found: t-1.",
             R"(TransferNotFoundError("t-1"))"),
        form(tmg::passed_on<tmg::ResumeTransferError>(tmg::build_error("x")), "x", R"(TransferBuildError("x"))"),
        form(tmg::ResumeTransferError(tmg::ResumeTransferError::Kind::NotResumable).with("status", "Running"),
             "Invalid transfer. Transfer is currently: Running.", "NotResumable(Running)"),
        form(tmg::ResumeTransferError(tmg::ResumeTransferError::Kind::NotFound).with("id", "a b"),
             "Transfer not found: a b.", R"(NotFound("a b"))"),
    };
    // EXPECT rather than ASSERT, so one mismatch does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.display, c.want_display);
        EXPECT_EQ(c.debug, c.want_debug);
    }
    // The daemon status's cause stays the cause of the passed-on error.
    auto started = tmg::passed_on<tmg::StartError>(service);
    // Must stop the test on null, since the next line dereferences the cause.
    ASSERT_NE(started.cause(), nullptr);
    EXPECT_EQ(started.cause()->display(), "Connection refused (os error 111)");
}
