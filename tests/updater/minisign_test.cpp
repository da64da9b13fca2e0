/*
 * Checks the minisign reader and verifier against signatures made by the real tool. The suite
 * makes two key pairs and one data file, which the tests share and leave unchanged. One test takes
 * both signature forms through parsing, whole-buffer verification and the piecewise Verifier. The
 * other checks that a foreign key, an altered trusted comment and malformed text are refused.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace updater::minisign;

class Minisign : public ::testing::Test {
protected:
    // Runs once for the suite, since making a key pair starts the minisign program. dir_ comes
    // first because both keys and the data file live in it.
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir;
        key_ = new testutil::MinisignKey(dir_->path() / "a");
        other_ = new testutil::MinisignKey(dir_->path() / "b");
        std::ofstream(dir_->path() / "data.bin") << std::string(100000, 'z') << "tail";
    }
    static void TearDownTestSuite() {
        delete other_;
        delete key_;
        delete dir_;
    }
    static std::string data() { return testutil::read_file(dir_->path() / "data.bin"); }
    static testutil::TempDir* dir_;
    static testutil::MinisignKey* key_;
    static testutil::MinisignKey* other_;
};
testutil::TempDir* Minisign::dir_ = nullptr;
testutil::MinisignKey* Minisign::key_ = nullptr;
testutil::MinisignKey* Minisign::other_ = nullptr;

TEST_F(Minisign, PrehashedAndLegacySignaturesOfTheToolVerify) {
    auto key = PublicKey::parse(key_->public_key_b64());
    ASSERT_TRUE(key.has_value()) << key.error();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        auto text = key_->sign(dir_->path() / "data.bin", legacy);
        // Parsing takes the base64 form here and the tool's plain text in the next test, so both
        // inputs are covered.
        auto sig = Signature::parse(foundation::base64::encode(text));
        ASSERT_TRUE(sig.has_value()) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "release");
        EXPECT_TRUE(verify(*key, *sig, data()).has_value());
        // Fed in pieces as a download arrives.
        Verifier v(*key, *sig);
        auto d = data();
        // substr shortens the last piece: of 100004 bytes, 24 pieces of 4096 leave one of 1700.
        for (std::size_t i = 0; i < d.size(); i += 4096) v.update(std::string_view(d).substr(i, 4096));
        EXPECT_TRUE(v.finish(d).has_value());
        EXPECT_FALSE(verify(*key, *sig, d + "x").has_value());
    }
    // The plain key file text is read too.
    EXPECT_TRUE(PublicKey::parse(testutil::read_file(key_->pub())).has_value());
}

TEST_F(Minisign, OtherKeyTamperedCommentAndGarbageAreRefused) {
    auto text = key_->sign(dir_->path() / "data.bin");
    auto sig = Signature::parse(text);
    ASSERT_TRUE(sig.has_value());
    auto other = PublicKey::parse(other_->public_key_b64());
    ASSERT_TRUE(other.has_value());
    auto wrong = verify(*other, *sig, data());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "signature was made with another key");

    auto key = PublicKey::parse(key_->public_key_b64()).value();
    auto pos = text.find("trusted comment: release");
    ASSERT_NE(pos, std::string::npos);
    std::string tampered = text;
    tampered.replace(pos, std::string("trusted comment: release").size(), "trusted comment: releasX");
    // Parsing still succeeds because the comment's own signature is checked in verify. The data is
    // untouched, so the error must name the comment.
    auto t = Signature::parse(tampered);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(verify(key, *t, data()).error(), "trusted comment signature verification failed");

    for (const char* bad : {"", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
        EXPECT_FALSE(Signature::parse(bad).has_value()) << bad;
    EXPECT_FALSE(PublicKey::parse("garbage").has_value());
}

}  // namespace
