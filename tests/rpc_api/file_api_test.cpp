// The file methods over HTTP on 127.0.0.1 against the real server: reads whole and in chunks,
// checksums and directory listings of granted paths, with the one path check they share.
#include "fixture.hpp"

#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_checksum/file_checksum.hpp"
#include "foundation/base64.hpp"
#include "rpc_api/file_api.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace rpctest;
using nlohmann::json;


// Makes a file of the given size without writing its content: truncate extends the empty file and
// the added bytes read as zeros. The assertion returns from this helper only, so after a failure
// the calling test still runs on.
void sparse_file(const fs::path& p, std::uint64_t size) {
    write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

class FileApi : public ServerFixture {
protected:
    FileApi() = default;
    explicit FileApi(core::executor::RuntimeOptions runtime) : ServerFixture(runtime) {}
    // Lets a derived fixture change the server's settings. SetUp calls it and not the constructor,
    // because a virtual call during base construction would not reach the override.
    virtual rpc_api::RpcServerConfig server_config() { return {}; }

    void SetUp() override {
        // The server follows symbolic links before it decides on a path, so the root is resolved
        // first. Otherwise a temporary folder reached through a link could differ from the granted
        // path.
        root_ = fs::canonical(files_.path());
        port_ = start(server_config());
        ASSERT_NE(port_, 0);
        trust("127.0.0.1");
    }

    // Writes straight into the running server's store, with no dialog. The default site and
    // application are the ones the request helpers below use, so a plain grant(p) matches a plain
    // whole(p). Granting adds to earlier grants.
    void grant(const fs::path& p, std::string app = kApp, std::string site = "127.0.0.1") {
        auto ctx = server()->context();
        rpc_api::JsonRpcServer::allow_paths(ctx->allowed_paths, rpc_api::PathOwner{std::move(site), std::move(app)}, {p});
    }

    json rpc(const std::string& method, const json& params, std::optional<std::string> origin = std::nullopt) {
        return parse(call(port_, method, params.dump(), std::move(origin)));
    }
    // Sends the parameters exactly as written, for the positional forms and for text that is
    // easier to give literally than to build.
    json rpc_text(const std::string& method, const std::string& params) { return parse(call(port_, method, params)); }

    // The object has no "data" member, so comparing a whole error with it also checks that the
    // server sent none.
    static json error(json code, std::string message) { return json{{"code", std::move(code)}, {"message", std::move(message)}}; }

    json chunk(const fs::path& p, std::uint64_t offset, std::uint64_t size, const std::string& app = kApp) {
        return rpc("read_chunk_as_array_buffer", {{"request", {{"path", p.string()}, {"offset", offset}, {"chunkSize", size}}}, {"app_id", app}});
    }
    // This helper sends "appId" where the others send "app_id". Both spellings are accepted, and
    // using both keeps both covered.
    json whole(const fs::path& p, const std::string& app = kApp) {
        return rpc("read_as_array_buffer", {{"request", {{"path", p.string()}}}, {"appId", app}});
    }
    json checksum(json request, const std::string& app = kApp) { return rpc("get_checksum", {{"request", std::move(request)}, {"app_id", app}}); }
    json listing(json request, const std::string& app = kApp) { return rpc("read_directory", {{"request", std::move(request)}, {"app_id", app}}); }

    // Keeps the order of the reply, so comparing with a vector checks the sorting too. An error
    // reply has no "result", and at() then throws, which fails the test.
    static std::vector<std::string> names(const json& reply) {
        std::vector<std::string> out;
        for (const auto& e : reply.at("result").at("entries")) out.push_back(e.at("relativePath").get<std::string>());
        return out;
    }
    // The two read methods end this message with a full stop, while checksum and listing do not.
    // Callers pass true for the first pair and false for the second.
    std::string not_allowed(const fs::path& p, bool stop) const {
        return "The specified path has not been allowed by the user: " + p.string() + (stop ? "." : "");
    }

    testutil::TempDir files_;
    fs::path root_;
    std::uint16_t port_ = 0;
};

// A NUL byte would cut the path short where it reaches the system: "F/abc.txt\0.png" would read
// F/abc.txt. Every file method refuses such a path as invalid parameters, by name and by position,
// before the path check, even inside a granted folder.
TEST_F(FileApi, APathHoldingNulIsInvalidParamsForEveryMethod) {
    const fs::path folder = root_ / "F";
    write_file(folder / "abc.txt", "secret");
    grant(folder);
    // The length has to be given: built from a plain literal, the string would end at the NUL and
    // add nothing to the path. The five bytes are the NUL and ".png".
    const std::string cut = (folder / "abc.txt").string() + std::string("\0.png", 5);
    const std::string tail = folder.string() + std::string("\0/x", 3);
    // Every method appears with its request as an object and as an array, since each form is
    // decoded by position or by name and both have to refuse the NUL.
    const std::vector<std::tuple<std::string, std::string, json>> cases = {
        {"read_as_array_buffer", cut, {{"path", cut}}},
        {"read_as_array_buffer", tail, json::array({tail})},
        {"read_chunk_as_array_buffer", cut, {{"path", cut}, {"offset", 0}, {"chunkSize", 4}}},
        {"read_chunk_as_array_buffer", cut, json::array({cut, 0, 4})},
        {"get_checksum", cut, {{"path", cut}}},
        {"get_checksum", cut, json::array({cut, 0, 0, "sha256"})},
        {"read_directory", tail, {{"path", tail}, {"depth", 1}}},
        {"read_directory", tail, json::array({tail, nullptr, json::object()})},
    };
    telemetry::LogCapture log(telemetry::Level::Debug);
    for (const auto& [method, path, request] : cases) {
        // The outer parameters vary as well, by name and by position, so the eight requests make
        // sixteen calls.
        for (const json& params : {json{{"request", request}, {"app_id", kApp}}, json::array({request, kApp})}) {
            auto reply = rpc(method, params);
            EXPECT_EQ(reply["error"], (json{{"code", -32602}, {"message", "Invalid params"}, {"data", "the path holds a NUL byte"}}))
                << method << " " << params.dump() << ": " << reply.dump();
        }
    }
    EXPECT_TRUE(log.contains("Refused JSON-RPC params"));
    // The same path without the NUL byte is read as before.
    EXPECT_EQ(whole(folder / "abc.txt")["result"]["data"], foundation::base64::encode(std::string_view("secret")));
}

std::string b64(const std::string& s) { return foundation::base64::encode(std::string_view(s)); }

// Reads a ten-byte file around and far beyond its end. A range that crosses the end is shortened,
// and one that starts at or after it gives empty data and no error, so a client can read chunks
// until it gets an empty one.
TEST_F(FileApi, ChunkArithmeticUpToTheLargestOffset) {
    auto ten = root_ / "ten.bin";
    write_file(ten, "0123456789");
    write_file(root_ / "empty.md", "");
    grant(root_);
    struct Case {
        std::uint64_t offset, size;
        std::string data;
    };
    // Offset 8 with size 4 leaves only "89", and offset 10 is exactly the end. With the largest
    // 64-bit offset, adding 4 would wrap round to 3 and look like a range inside the file, so the
    // answer has to be empty there too.
    const Case cases[] = {
        {0, 4, "0123"}, {4, 4, "4567"}, {8, 4, "89"}, {9, ~std::uint64_t{0} >> 40, "9"},
        {10, 4, ""},    {11, 4, ""},    {~std::uint64_t{0}, 4, ""}, {~std::uint64_t{0}, 52428800, ""},
    };
    for (const auto& c : cases) {
        auto r = chunk(ten, c.offset, std::min<std::uint64_t>(c.size, 52428800));
        EXPECT_EQ(r["result"], (json{{"data", b64(c.data)}, {"type", "application/octet-stream"}})) << c.offset << " " << r.dump();
    }
    // An empty file answers the same at every offset, and its type still comes from the extension.
    for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0}})
        EXPECT_EQ(chunk(root_ / "empty.md", off, 1)["result"], (json{{"data", ""}, {"type", "text/markdown"}}));

    // A size of 0 or one byte above 52428800, which is 50 * 1024 * 1024, is an internal error and
    // not invalid parameters. Exactly 52428800 is accepted, even for a file of ten bytes.
    EXPECT_EQ(chunk(ten, 0, 0)["error"], error(-32603, "Chunk size value should be greater than 0"));
    EXPECT_EQ(chunk(ten, 0, 52428801)["error"], error(-32603, "Chunk size specified exceeds maximum: 50 MiB"));
    EXPECT_EQ(chunk(ten, 0, 52428800)["result"]["data"], b64("0123456789"));
    // The path check comes before the chunk-size check.
    EXPECT_EQ(chunk(root_.parent_path() / "elsewhere", 0, 0)["error"], error(-32003, not_allowed(root_.parent_path() / "elsewhere", true)));
    // The array form of the request, and "chunk_size" which is not a member name.
    auto arr = rpc_text("read_chunk_as_array_buffer", "[[" + json(ten.string()).dump() + ",2,3],\"" + kApp + "\"]");
    // Offset 2 and size 3 select the bytes at 2, 3 and 4.
    EXPECT_EQ(arr["result"]["data"], b64("234"));
    auto wrong = rpc("read_chunk_as_array_buffer", {{"request", {{"path", ten.string()}, {"offset", 0}, {"chunk_size", 4}}}, {"app_id", kApp}});
    EXPECT_EQ(wrong["error"]["code"], -32602);
    // Offsets are unsigned, so -1 already fails when the parameters are decoded, with -32602.
    auto negative = rpc("read_chunk_as_array_buffer", {{"request", {{"path", ten.string()}, {"offset", -1}, {"chunkSize", 4}}}, {"app_id", kApp}});
    EXPECT_EQ(negative["error"]["code"], -32602);
}

// Two limits apply in turn: 50 MiB for the file itself, then a smaller one for the finished
// answer, which base64 makes a third larger. The sparse files sit at the first limit, one byte
// above it, and just under the second.
TEST_F(FileApi, WholeReadsWithTheirLimitsAndTypes) {
    write_file(root_ / "one.txt", "a");
    write_file(root_ / "two.xml", "ab");
    write_file(root_ / "photo.JPG", "jpeg");
    write_file(root_ / "README", "");
    sparse_file(root_ / "exact.bin", 52428800);
    sparse_file(root_ / "over.bin", 52428801);
    sparse_file(root_ / "fits.bin", 40000000);
    grant(root_);

    // One byte encodes with two padding signs and two bytes with one, so these short files cover
    // both endings.
    EXPECT_EQ(whole(root_ / "one.txt")["result"], (json{{"data", "YQ=="}, {"type", "text/plain"}}));
    EXPECT_EQ(whole(root_ / "two.xml")["result"], (json{{"data", "YWI="}, {"type", "text/xml"}}));
    // The extension is matched without regard to case. A name without one, like README below, gets
    // the general binary type.
    EXPECT_EQ(whole(root_ / "photo.JPG")["result"]["type"], "image/jpeg");
    EXPECT_EQ(whole(root_ / "README")["result"], (json{{"data", ""}, {"type", "application/octet-stream"}}));
    EXPECT_EQ(whole(root_ / "over.bin")["error"], error(-32603, "File " + (root_ / "over.bin").string() + " exceeds allowed maximum: 50 MiB"));
    // Within the read limit but above what one answer may carry.
    auto exact = whole(root_ / "exact.bin");
    // 52428800 bytes become 69905068 characters of base64. The read succeeds, and the answer is
    // then replaced by an error because of its size.
    EXPECT_EQ(exact["error"]["code"], -32008);
    EXPECT_EQ(exact["error"]["message"], "Response is too big");
    // Just below the answer limit: 40,000,000 bytes are 53,333,336 characters of base64.
    auto fits = call(port_, "read_as_array_buffer", json{{"request", {{"path", (root_ / "fits.bin").string()}}}, {"app_id", kApp}}.dump());
    const std::string head = R"({"jsonrpc":"2.0","result":{"data":"AAAAAAAA)";
    // The raw text is compared, and a failure prints only its first 200 characters instead of more
    // than 53 million.
    ASSERT_EQ(fits.substr(0, head.size()), head) << fits.substr(0, 200);
    // 40,000,000 is one more than a multiple of three, so the last group holds a single zero byte
    // and ends in "==".
    EXPECT_NE(fits.find(std::string(R"(AA==","type":"application/octet-stream"})")), std::string::npos);
    EXPECT_GT(fits.size(), 53333336u);

    // The path check lets a missing file below a granted folder through, so the failure comes from
    // reading its metadata. A folder does have metadata and fails one step later, at the read.
    EXPECT_EQ(whole(root_ / "gone.txt")["error"], error(-32603, "Failed to get file metadata " + (root_ / "gone.txt").string()));
    EXPECT_EQ(whole(root_)["error"], error(-32603, "Failed to read file " + root_.string()));
}

// Opening a pipe for reading normally waits for a writer, and none ever comes here, so a method
// that simply opened it would hold its thread for good. The whole read and the checksum report an
// error, while the chunk read answers with empty data.
TEST_F(FileApi, FifoInAGrantedFolderIsAnsweredAtOnce) {
    auto fifo = root_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    grant(root_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(whole(fifo)["error"], error(-32603, "Failed to read file " + fifo.string()));
    EXPECT_EQ(chunk(fifo, 0, 10)["result"]["data"], "");
    EXPECT_EQ(checksum({{"path", fifo.string()}})["error"], error(-32603, "Failed to calculate checksum"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::kPatience);  // an open of the pipe would never end
}

// The hashes of "abc" are the well-known test values. Ranges are checked by comparison: hashing
// part of a file has to equal hashing another file with just those bytes.
TEST_F(FileApi, ChecksumsOfEveryMethodAndRange) {
    write_file(root_ / "abc.txt", "abc");
    std::string data(10000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    write_file(root_ / "data.bin", data);
    write_file(root_ / "part.bin", data.substr(1024, 4096));
    write_file(root_ / "empty", "");
    grant(root_);
    auto abc = (root_ / "abc.txt").string();
    // Without a method md5 is used, and the reply names the method that was applied.
    EXPECT_EQ(checksum({{"path", abc}})["result"], (json{{"checksum", "900150983cd24fb0d6963f7d28e17f72"}, {"checksumMethod", "md5"}}));
    EXPECT_EQ(checksum({{"path", abc}, {"checksumMethod", "sha1"}})["result"]["checksum"], "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(checksum({{"path", abc}, {"checksumMethod", "sha256"}})["result"]["checksum"],
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto sha512 = checksum({{"path", abc}, {"checksumMethod", "sha512"}})["result"];
    // 512 bits are 128 hexadecimal digits.
    EXPECT_EQ(sha512["checksum"].get<std::string>().size(), 128u);
    EXPECT_EQ(sha512["checksumMethod"], "sha512");

    auto range = checksum({{"path", (root_ / "data.bin").string()}, {"checksumMethod", "sha512"}, {"offset", 1024}, {"chunkSize", 4096}});
    auto part = checksum({{"path", (root_ / "part.bin").string()}, {"checksumMethod", "sha512"}});
    EXPECT_EQ(range["result"], part["result"]);
    // From 9000 a size of 5000 would run past the end at 10000, so it is cut to the last 1000
    // bytes. Leaving the size out means up to the end, which gives the same hash.
    auto to_end = checksum({{"path", (root_ / "data.bin").string()}, {"offset", 9000}, {"chunkSize", 5000}});
    auto to_end0 = checksum({{"path", (root_ / "data.bin").string()}, {"offset", 9000}});
    EXPECT_EQ(to_end["result"], to_end0["result"]);

    telemetry::LogCapture cap(telemetry::Level::Error);
    const json failed = error(-32603, "Failed to calculate checksum");
    // Unlike a chunk read, a checksum with nothing to read is an error: an empty file, an offset
    // equal to the size, or one far beyond it. The client gets one general message in each case,
    // and the detail goes to the log.
    EXPECT_EQ(checksum({{"path", (root_ / "empty").string()}})["error"], failed);
    EXPECT_EQ(checksum({{"path", (root_ / "data.bin").string()}, {"offset", 10000}})["error"], failed);
    EXPECT_EQ(checksum({{"path", (root_ / "data.bin").string()}, {"offset", ~std::uint64_t{0}}})["error"], failed);
    EXPECT_EQ(checksum({{"path", root_.string()}})["error"], failed);
    EXPECT_TRUE(cap.contains("Unable to read file of size 0 at offset 0"));

    // Method names are case-sensitive, and an explicit null is refused although leaving the member
    // out is fine. The last request lacks the path, which is required.
    for (json bad : {json{{"path", abc}, {"checksumMethod", "SHA256"}}, json{{"path", abc}, {"checksumMethod", "crc32"}},
                     json{{"path", abc}, {"checksumMethod", nullptr}}, json{{"path", abc}, {"offset", -1}},
                     json{{"path", abc}, {"chunkSize", nullptr}}, json{{"offset", 1}}})
        EXPECT_EQ(checksum(bad)["error"]["code"], -32602) << bad.dump();
    EXPECT_EQ(checksum({{"path", (root_.parent_path() / "x").string()}})["error"], error(-32003, not_allowed(root_.parent_path() / "x", false)));
}

// The tree has eight visible entries, plus ".git" and ".git/HEAD", which count as hidden. The
// expected sizes below follow from that.
TEST_F(FileApi, ListingOrderDepthHiddenTypeAndPattern) {
    write_file(root_ / "b.txt", "12345");
    write_file(root_ / "a", "");
    write_file(root_ / "B/x", "xy");
    write_file(root_ / "B/inner/A.PDF", "");
    write_file(root_ / ".git/HEAD", "");
    write_file(root_ / "docs/b.pdf", "");
    grant(root_);
    auto path = root_.string();

    auto all = listing({{"path", path}});
    // Names sort with upper case before lower case, and a folder comes directly before its own
    // content.
    EXPECT_EQ(names(all), (std::vector<std::string>{"B", "B/inner", "B/inner/A.PDF", "B/x", "a", "b.txt", "docs", "docs/b.pdf"}));
    EXPECT_EQ(all["result"]["totalCount"], 8);
    // The raw text is searched because parsing into json sorts the members by name, which would
    // hide the order in which the server writes them.
    auto text = call(port_, "read_directory", json{{"request", {{"path", path}, {"filters", {{"type", "file"}, {"namePattern", "b.*"}}}}}, {"app_id", kApp}}.dump());
    auto at = text.find("\"result\":");
    ASSERT_NE(at, std::string::npos);
    const std::string head = R"("result":{"entries":[{"relativePath":"b.txt","type":"file","size":5,"lastModified":)";
    EXPECT_EQ(text.substr(at, head.size()), head);

    // Depth 0 lists only the folder's direct entries. Depth 1 adds "B/inner", "B/x" and
    // "docs/b.pdf", which makes seven, and "B/inner/A.PDF" needs depth 2. The largest 32-bit value
    // is accepted and lists everything.
    EXPECT_EQ(names(listing({{"path", path}, {"depth", 0}})), (std::vector<std::string>{"B", "a", "b.txt", "docs"}));
    EXPECT_EQ(names(listing({{"path", path}, {"depth", 1}})).size(), 7u);
    EXPECT_EQ(names(listing({{"path", path}, {"depth", 4294967295u}})).size(), 8u);
    // Null for the depth, type or pattern means the same as leaving it out. Null for "filters"
    // itself or for "hidden" is refused further down.
    EXPECT_EQ(names(listing({{"path", path}, {"depth", nullptr}, {"filters", {{"type", nullptr}, {"namePattern", nullptr}}}})).size(), 8u);
    EXPECT_EQ(names(listing({{"path", path}, {"filters", json::object()}})).size(), 8u);
    EXPECT_EQ(names(listing({{"path", path}, {"filters", {{"hidden", true}}}})).size(), 10u);
    EXPECT_EQ(names(listing({{"path", path}, {"filters", {{"type", "directory"}}}})), (std::vector<std::string>{"B", "B/inner", "docs"}));
    // The pattern ignores case and is matched against the last component. Folders that do not
    // match are still entered, or neither file would be found.
    EXPECT_EQ(names(listing({{"path", path}, {"filters", {{"namePattern", "*.pdf"}}}})), (std::vector<std::string>{"B/inner/A.PDF", "docs/b.pdf"}));
    // By position the request is path, depth and filters, and the filters are type, pattern and
    // hidden. With hidden entries on, ".git" joins the three visible folders.
    auto arr = rpc_text("read_directory", "[[" + json(path).dump() + ",2,[\"directory\",\"*\",true]],\"" + kApp + "\"]");
    EXPECT_EQ(names(arr), (std::vector<std::string>{".git", "B", "B/inner", "docs"}));
    // Unknown members are ignored.
    EXPECT_EQ(names(listing({{"path", path}, {"extra", {1, 2}}})).size(), 8u);
    EXPECT_EQ(names(rpc("read_directory", {{"request", {{"path", path}}}, {"appId", kApp}})).size(), 8u);

    // The depth has to be a whole number of 32 bits without sign: 4294967296 is one too many. The
    // type is case-sensitive, so "File" is refused.
    for (json bad : {json{{"path", path}, {"filters", nullptr}}, json{{"path", path}, {"filters", {{"hidden", nullptr}}}},
                     json{{"path", path}, {"filters", {{"type", "File"}}}}, json{{"path", path}, {"depth", -1}},
                     json{{"path", path}, {"depth", 4294967296u}}, json{{"path", path}, {"depth", 1.5}}, json{{"depth", 1}}})
        EXPECT_EQ(listing(bad)["error"]["code"], -32602) << bad.dump();
    // The two spellings of the application are one parameter, so giving both is an error. The path
    // "/x" was not granted either, and the answer is still -32602: parameters are decoded before
    // the path is checked.
    EXPECT_EQ(rpc_text("read_directory", R"({"request":{"path":"/x"},"app_id":"a","appId":"b"})")["error"]["code"], -32602);

    const json failed = error(-32603, "Failed to enumerate directory");
    EXPECT_EQ(listing({{"path", (root_ / "b.txt").string()}})["error"], failed);
    EXPECT_EQ(listing({{"path", (root_ / "gone").string()}})["error"], failed);
    // A malformed pattern is noticed only during the enumeration, so it gives the same error as a
    // missing folder and not invalid parameters.
    EXPECT_EQ(listing({{"path", path}, {"filters", {{"namePattern", "[abc"}}}})["error"], failed);
    auto empty_dir = root_ / "B/inner/empty";
    fs::create_directories(empty_dir);
    EXPECT_EQ(listing({{"path", empty_dir.string()}})["result"], (json{{"entries", json::array()}, {"totalCount", 0}}));
}

TEST_F(FileApi, ListingStopsAtOneHundredThousandEntries) {
    // A hundred folders with a thousand files each make 100100 entries, a hundred over the limit.
    // Numbering from 100 and 1000 gives all names the same length, so sorting as text equals
    // sorting by number.
    for (int d = 0; d < 100; ++d) {
        auto dir = root_ / ("d" + std::to_string(100 + d));
        fs::create_directories(dir);
        for (int f = 0; f < 1000; ++f) ::close(::open((dir / std::to_string(1000 + f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    grant(root_);
    auto r = listing({{"path", root_.string()}});
    ASSERT_TRUE(r.contains("result"));
    // The count is that of the returned entries, not of everything on disk, and the cut listing is
    // still a success.
    EXPECT_EQ(r["result"]["totalCount"], 100000);
    EXPECT_EQ(r["result"]["entries"].size(), 100000u);
    // The first 99 folders take 99 * 1001 = 99099 entries. The remaining 901 are "d199" itself and
    // its first 900 files, 1000 to 1899.
    EXPECT_EQ(r["result"]["entries"].back()["relativePath"], "d199/1899");
}

TEST_F(FileApi, PathsOutsideTheGrantsAreRefusedTheSameWay) {
    write_file(root_ / "granted/in.txt", "in");
    write_file(root_ / "outside/secret.txt", "secret");
    // The first two links lead out of the granted folder, one to a folder and one to a file. The
    // third leads back to the granted folder itself.
    fs::create_directory_symlink(root_ / "outside", root_ / "granted/out");
    fs::create_symlink(root_ / "outside/secret.txt", root_ / "granted/secret-link");
    fs::create_directory_symlink(root_ / "granted", root_ / "granted/self");
    grant(root_ / "granted");
    auto in = root_ / "granted/in.txt";

    EXPECT_EQ(whole(in)["result"]["data"], b64("in"));
    // A link is judged by where it leads: this one stays inside the grant and is readable.
    EXPECT_EQ(whole(root_ / "granted/self/in.txt")["result"]["data"], b64("in"));
    EXPECT_EQ(whole(in, "app.two")["error"], error(-32003, not_allowed(in, true)));
    // A site the user has not approved is refused before anything is read (the dialog is cancelled).
    for (const char* method : {"read_as_array_buffer", "read_chunk_as_array_buffer", "get_checksum", "read_directory"}) {
        // One set of parameters serves all four methods, because each ignores the members it does
        // not know.
        json params{{"request", {{"path", in.string()}, {"offset", 0}, {"chunkSize", 1}}}, {"app_id", kApp}};
        EXPECT_EQ(rpc(method, params, "http://stranger.example")["error"]["code"], -32001) << method;
    }
    trust("other.example");
    EXPECT_EQ(rpc("read_as_array_buffer", {{"request", {{"path", in.string()}}}, {"app_id", kApp}}, "http://other.example")["error"],
              error(-32003, not_allowed(in, true)));
    // Climbing with either slash, passing through a link and naming the file directly all have to
    // fail alike. The message repeats the path as it was asked for, so it does not reveal where a
    // link leads.
    for (const fs::path& p : {root_ / "granted/../outside/secret.txt", fs::path((root_ / "granted").string() + "\\..\\outside\\secret.txt"),
                              root_ / "granted/out/secret.txt", root_ / "granted/secret-link", root_ / "outside/secret.txt"}) {
        EXPECT_EQ(whole(p)["error"], error(-32003, not_allowed(p, true))) << p;
        EXPECT_EQ(chunk(p, 0, 1)["error"], error(-32003, not_allowed(p, true))) << p;
        EXPECT_EQ(checksum({{"path", p.string()}})["error"], error(-32003, not_allowed(p, false))) << p;
    }
    for (const fs::path& p : {root_ / "granted/..", root_ / "granted/out", root_ / "outside"})
        EXPECT_EQ(listing({{"path", p.string()}})["error"], error(-32003, not_allowed(p, false))) << p;
    // The link inside the granted folder is listed as a file and not entered.
    auto r = listing({{"path", (root_ / "granted").string()}});
    // All three links appear by name only. Entering "self" would list the granted folder inside
    // itself without end.
    EXPECT_EQ(names(r), (std::vector<std::string>{"in.txt", "out", "secret-link", "self"}));
}

// A granted file named with a final "/" names nothing on Linux (opening it fails with ENOTDIR): it is
// refused like a path never granted, by every method, and so is a path going on below the file.
TEST_F(FileApi, AGrantedFileNamedWithAFinalSlashIsRefused) {
    write_file(root_ / "F/abc.txt", "abc");
    grant(root_ / "F/abc.txt");
    EXPECT_EQ(whole(root_ / "F/abc.txt")["result"]["data"], b64("abc"));
    // Comparing components alone would accept the first three, since empty and "." components do
    // not count in the store. The refusal therefore depends on a further check, which has to see
    // the text with its ending intact.
    for (const std::string& p : {(root_ / "F/abc.txt").string() + "/", (root_ / "F/abc.txt").string() + "/.",
                                 (root_ / "F/abc.txt").string() + "//", (root_ / "F/abc.txt/more").string()}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(whole(p)["error"], error(-32003, not_allowed(p, true)));
        EXPECT_EQ(chunk(p, 0, 1)["error"], error(-32003, not_allowed(p, true)));
        EXPECT_EQ(checksum({{"path", p}})["error"], error(-32003, not_allowed(p, false)));
        EXPECT_EQ(listing({{"path", p}})["error"], error(-32003, not_allowed(p, false)));
    }
    // A folder may be named with its final "/".
    write_file(root_ / "D/x.txt", "x");
    grant(root_ / "D");
    EXPECT_EQ(names(listing({{"path", (root_ / "D").string() + "/"}})), std::vector<std::string>{"x.txt"});
}

// One blocking thread, so a test can hold the walk back until the listing has answered.
class FileApiNoTime : public FileApi {
protected:
    // The worker threads stay free to serve the request while the only blocking thread is held.
    FileApiNoTime() : FileApi({.worker_threads = 2, .blocking_threads = 1}) {}
    rpc_api::RpcServerConfig server_config() override {
        rpc_api::RpcServerConfig config;
        // A limit of zero has run out as soon as the listing starts to wait, so the test needs no
        // slow disk.
        config.listing_time_limit = std::chrono::milliseconds(0);
        return config;
    }
};

TEST_F(FileApiNoTime, ListingPastItsTimeLimitAnswersAndTheWalkFinishesLate) {
    // Twenty folders with fifty files each make the 1020 entries expected in the log below.
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 50; ++f) write_file(root_ / ("d" + std::to_string(d)) / std::to_string(f), "");
    grant(root_);
    // Capturing starts before the request, so the late message from the pool thread cannot be
    // missed.
    telemetry::LogCapture cap(telemetry::Level::Info);
    // The pool's one thread is busy: the walk waits and cannot finish before the listing answers.
    std::promise<void> gate;
    // Takes the pool's thread until the gate opens, so the walk queues behind it.
    auto busy = core::executor::spawn_blocking([held = gate.get_future()] { held.wait(); });
    EXPECT_EQ(listing({{"path", root_.string()}})["error"], error(-32007, "Directory listing timed out after 0 seconds."));
    // The gate has to open before the join below, which would otherwise wait forever for a task
    // that waits for the gate.
    gate.set_value();
    EXPECT_TRUE(core::executor::block_on(busy.join()));
    // Running out of time ends only the answer, not the walk, which still goes through the whole
    // tree. It finishes on the pool thread at some later moment, so the log is polled.
    EXPECT_TRUE(eventually([&] { return cap.contains("Directory enumeration complete count=1020"); }));
    EXPECT_EQ(rpc_api::RpcError::directory_listing_timeout(30).to_error_object(),
              (rpc_api::ErrorObject{-32007, "Directory listing timed out after 30 seconds.", std::nullopt}));
}

}  // namespace
