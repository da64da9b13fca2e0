// The pieces of the decryption task that need no application: names, one file's decryption into
// its output, the options' JSON and debug forms, and the running flag's guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "csear/decrypt.hpp"
#include "support/envelope_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(EnvelopeNames, EnvelopeTestAndOutputPath) {
    struct Case {
        std::string path;
        bool envelope;
        std::string output;
    };
    // The two answers are separate rules. The suffix is matched by exact case and removed as often
    // as it repeats, so "a.orvane-env.orvane-env" gives "a". A name that is only the suffix is no
    // envelope, yet its output is still cut to "/d/". A trailing slash is ignored by the envelope
    // test but not by the output path, which then just gains ".decrypted".
    const std::vector<Case> cases = {
        {"/d/report.pdf.orvane-env", true, "/d/report.pdf"},
        {"/d/a.orvane-env.orvane-env", true, "/d/a"},
        {"a.orvane-env", true, "a"},
        {"/d/x.ORVANE-ENV", false, "/d/x.ORVANE-ENV.decrypted"},
        {"/d/.orvane-env", false, "/d/"},
        {"/d/..orvane-env", true, "/d/."},
        {"/d.orvane-env/file", false, "/d.orvane-env/file.decrypted"},
        {"/d/x.orvane-env/", true, "/d/x.orvane-env/.decrypted"},
        {"/d/x.orvane-envx", false, "/d/x.orvane-envx.decrypted"},
        {"/d/x.orvane", false, "/d/x.orvane.decrypted"},
        {"/d/x", false, "/d/x.decrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(csear::is_envelope_path(c.path), c.envelope);
        EXPECT_EQ(csear::output_path_for(c.path), c.output);
    }
}

TEST(DecryptOptions, ReadsObjectAndArrayFormsAndNeverShowsThePassphrase) {
    using foundation::json::from_value;
    using nlohmann::json;
    // The unknown key "x" is ignored, and a missing transfer_id reads as no value.
    auto o = from_value<csear::DecryptOptions>(
        json{{"files", {"/a.orvane-env"}}, {"passphrase", "s3cret-pass"}, {"delete_after_decryption", true}, {"x", 1}});
    ASSERT_TRUE(o.has_value()) << o.error().display();
    EXPECT_EQ(o->files, std::vector<std::string>{"/a.orvane-env"});
    EXPECT_EQ(o->passphrase.expose(), "s3cret-pass");
    EXPECT_TRUE(o->delete_after_decryption);
    EXPECT_FALSE(o->transfer_id);

    // The array form goes by position: files, passphrase, delete_after_decryption, transfer_id.
    auto a = from_value<csear::DecryptOptions>(json::array({json::array({"f"}), "p", false, "t-1"}));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->transfer_id, std::optional<std::string>("t-1"));
    EXPECT_TRUE(from_value<csear::DecryptOptions>(json::array({json::array(), "p", false, nullptr})).has_value());

    // An object may leave transfer_id out, but an array needs all four places, with null for no
    // id; three elements are refused for their length.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::array({json::array(), "p", false}), "invalid length 3, expected struct DecryptOptions with 4 elements"},
        {json{{"files", json::array()}, {"passphrase", "p"}}, "missing field `delete_after_decryption`"},
        {json{{"files", json::array()}, {"passphrase", 5}, {"delete_after_decryption", true}},
         "invalid type: integer `5`, expected a string"},
        {json{{"files", "x"}, {"passphrase", "p"}, {"delete_after_decryption", true}},
         "invalid type: string \"x\", expected a sequence"},
    };
    for (const auto& [value, message] : refused) {
        auto r = from_value<csear::DecryptOptions>(value);
        ASSERT_FALSE(r.has_value()) << value.dump();
        EXPECT_EQ(r.error().message(), message);
    }

    const std::string debug = foundation::debug::to_string(*o);
    EXPECT_EQ(debug.find("s3cret-pass"), std::string::npos) << debug;
    EXPECT_NE(debug.find("passphrase: \"<redacted>\""), std::string::npos) << debug;
    // The written JSON must not hold the passphrase either, so it cannot be used to carry the
    // options to another reader.
    EXPECT_EQ(foundation::json::write(*o).find("s3cret-pass"), std::string::npos);
}

class OneFile : public ::testing::Test {
protected:
    std::string put(const std::string& name, std::string_view bytes) {
        auto p = (dir_.path() / name).string();
        envelope::write_file(p, bytes);
        return p;
    }
    // Every name in the folder.
    std::set<std::string> names() const {
        // A set sorts the names, so two listings compare equal whatever order the directory gives
        // them in.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
        return out;
    }
    testutil::TempDir dir_;
    envelope::Spec spec_;
};

TEST_F(OneFile, ReplacesTheOutputOnlyWhenEverythingSucceeded) {
    const std::string plain = envelope::pattern(70000, 2);
    const std::string good = put("r.pdf.orvane-env", envelope::make(spec_, plain));
    const std::string target = (dir_.path() / "r.pdf").string();
    envelope::write_file(target, "old contents");

    // Failures answer their text; the old file stays and no temporary file is left.
    struct Case {
        std::string passphrase;
        std::string input;
        std::string text;
    };
    // The empty passphrase has its own error text, apart from a wrong one. Building this list also
    // writes bad.orvane-env, so the folder may be recorded only afterwards.
    const std::vector<Case> failures = {
        {"wrong", good, "Passphrase doesn't match"},
        {"", good, "Failed to open encrypted file: ArgInvalid"},
        {spec_.passphrase, put("bad.orvane-env", std::string(300, 'z')), "File is corrupt or not encrypted"},
        {spec_.passphrase, (dir_.path() / "missing.orvane-env").string(), "Cannot read input file"},
    };
    // Compared after every failure: a temporary file left behind would show as an extra name.
    const auto before = names();
    for (const auto& c : failures) {
        auto r = csear::decrypt_file_with_progress(c.input, target, c.passphrase, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(testutil::read_file(target), "old contents");
        EXPECT_EQ(names(), before);
    }
    // The envelope and passphrase are good here, so the error can only come from the output's
    // missing folder.
    auto missing_folder = csear::decrypt_file_with_progress(good, (dir_.path() / "no" / "r.pdf").string(), spec_.passphrase, nullptr);
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_EQ(missing_folder.error(), "Failed to create output file: No such file or directory");

    // Success: the new content under the usual mode; a link at the output is replaced, not followed.
    const mode_t old_mask = ::umask(027);
    const std::string linked = (dir_.path() / "elsewhere").string();
    envelope::write_file(linked, "keep me");
    // create_symlink fails if the name exists, so the old target has to go first.
    fs::remove(target);
    fs::create_symlink(linked, target);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto r = csear::decrypt_file_with_progress(good, target, spec_.passphrase,
                                               [&](std::uint64_t a, std::uint64_t b) { reports.emplace_back(a, b); });
    ::umask(old_mask);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The value returned is the number of decrypted bytes, 70000 here, not the size of the
    // envelope.
    EXPECT_EQ(*r, plain.size());
    EXPECT_FALSE(fs::is_symlink(target));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes twice.
    EXPECT_TRUE(testutil::read_file(target) == plain);
    EXPECT_EQ(testutil::read_file(linked), "keep me");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 027 was set for the call: 0666 without those bits is 0640, the mode an ordinarily
    // created file would get.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Well under a second: no report.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(names(), (std::set<std::string>{"bad.orvane-env", "elsewhere", "r.pdf", "r.pdf.orvane-env"}));

    // An empty payload gives an empty file.
    const std::string empty = put("e.orvane-env", envelope::make(spec_, ""));
    // Zero bytes is a success that holds 0, so has_value() must be asked, not the number.
    auto zero = csear::decrypt_file_with_progress(empty, (dir_.path() / "e").string(), spec_.passphrase, nullptr);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, 0u);
    EXPECT_EQ(fs::file_size(dir_.path() / "e"), 0u);
}

TEST(RunningGuard, ClearsTheFlagOnceWhateverEndsTheTask) {
    // Guard and test share the flag through a shared_ptr, so it stays valid whichever of them goes
    // last.
    auto flag = std::make_shared<csear::RunningGuard::Flag>();
    auto set = [&] { flag->running = true; };
    // Released explicitly.
    set();
    {
        csear::RunningGuard g(flag);
        g.release();
        EXPECT_FALSE(flag->running);
        // Set again after release(), as a new task would do. The guard's destructor must leave it
        // alone, or it would mark that new task as not running.
        flag->running = true;  // a later task's flag is not touched by the guard going
    }
    EXPECT_TRUE(flag->running);
    // A job that never runs: dropping it clears the flag.
    {
        // The closure owns the guard and is never called, so release() does not run; destroying
        // the closure at the end of the block must clear the flag instead.
        auto job = [g = csear::RunningGuard(flag)]() mutable { g.release(); };
        EXPECT_TRUE(flag->running);
    }
    EXPECT_FALSE(flag->running);
    // A task that throws.
    set();
    // Unwinding destroys the guard before the exception reaches EXPECT_THROW, so the flag is
    // already clear at the check below.
    EXPECT_THROW(([&] {
                     csear::RunningGuard g(flag);
                     throw std::runtime_error("boom");
                 }()),
                 std::runtime_error);
    EXPECT_FALSE(flag->running);
}

}  // namespace
