// The file methods: whole and chunked reads, checksums and directory listings of paths the user
// handed to the calling page. Every method checks its path first, the same way (authorize_path), and
// then works on the resolved path it checked; all file work runs on the blocking pool.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base64.hpp"
#include "foundation/mime.hpp"
#include "foundation/utf8.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/file_api.hpp"
#include "rpc_api/file_records.hpp"
#include "rpc_api/path_authority.hpp"

namespace rpc_api {

namespace {

constexpr std::string_view kFileApiTarget = "rpc_api::file_api";

using core::executor::JoinError;

// Takes the errno value as an argument, so the caller has to read errno before another call can
// change it.
foundation::Error os_error(int err) { return foundation::Error(std::system_category().message(err)); }

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted, as two
// owners would close the same number twice, the second time perhaps a file opened since.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The message becomes the text the page gets, and the cause stays inside the wrapped error: a
// failed open answers "Failed to read file ..." without the system's reason.
RpcError internal(std::string message, foundation::Error cause) {
    return RpcError::internal(foundation::Error(std::move(message), std::move(cause)));
}

// ── whole-file read ──
std::expected<std::string, RpcError> read_whole(const std::string& requested, const std::string& real) {
    // This first size check refuses a large file before it is opened. The file may still change
    // before the open, so the opened descriptor is examined again below.
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::unexpected(internal("Failed to get file metadata " + requested, os_error(errno)));
    const std::string too_big = "File " + requested + " exceeds allowed maximum: " + std::string(kMaxReadSizeText);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadSize) return std::unexpected(RpcError::internal(too_big));
    const std::string failed = "Failed to read file " + requested;
    // Non-blocking open and a regular-file check: a FIFO or device answers at once instead of
    // holding a pool thread or streaming without end.
    Fd file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) return std::unexpected(internal(failed, os_error(errno)));
    struct stat fst {};
    if (::fstat(file.fd, &fst) != 0) return std::unexpected(internal(failed, os_error(errno)));
    if (!S_ISREG(fst.st_mode)) return std::unexpected(internal(failed, foundation::Error("not a regular file")));
    // Never more than the limit, even when the file grew after the size check.
    std::string bytes;
    // The extra byte leaves room for the read that reports the end: a 10-byte file gets an 11-byte
    // buffer, one read takes the 10 bytes and the next returns 0 without growing it. At the limit
    // the buffer is 52428801 bytes, enough to notice one byte too many.
    bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(fst.st_size), kMaxReadSize) + 1);
    std::size_t have = 0;
    while (true) {
        // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
        // would pass for the end of the file. A file reported as empty starts with 1 byte, then 2,
        // 4 and so on; doubling stops at kMaxReadSize + 1, so have passes the limit by one byte at
        // most.
        if (have == bytes.size()) {
            if (have > kMaxReadSize) return std::unexpected(RpcError::internal(too_big));
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxReadSize + 1));
        }
        ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            // A signal interrupted the read before it took any bytes, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(internal(failed, os_error(errno)));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kMaxReadSize) return std::unexpected(RpcError::internal(too_big));
    // Cuts off the unread tail, which would otherwise be encoded as zero bytes after the content.
    bytes.resize(have);
    return foundation::base64::encode(std::string_view(bytes));
}

// ── chunked read ──
std::expected<std::string, RpcError> read_chunk(const std::string& requested, const std::string& real, std::uint64_t offset,
                                                std::uint64_t chunk_size) {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::unexpected(internal("Failed to get file metadata " + requested, os_error(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An offset at or past the end is answered from the metadata alone; only then is size - offset formed.
    if (size <= offset) return std::string();
    // The last chunk is shortened to what is left: size 100, offset 90 and chunk 64 give 10 bytes.
    // The handler has held chunk_size within 1 to kMaxReadSize, so n is at least 1 and the buffer
    // below stays bounded.
    const std::uint64_t n = std::min(chunk_size, size - offset);
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link by now; the path was
    // resolved earlier and is expected to name the file itself.
    Fd file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.fd < 0) return std::unexpected(internal("Failed to open file " + requested, os_error(errno)));
    if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(internal("Failed to seek to position/offset " + std::to_string(offset), os_error(errno)));
    const std::string failed = "Failed to read file " + requested;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    std::size_t have = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the whole chunk is
    // there.
    while (have < bytes.size()) {
        ssize_t r = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(internal(failed, os_error(errno)));
        }
        // The file shrank after its size was taken. This is an error rather than a short chunk,
        // because the rest of the buffer is zero filling and not file content.
        if (r == 0) return std::unexpected(internal(failed, foundation::Error("the file ended early")));
        have += static_cast<std::size_t>(r);
    }
    return foundation::base64::encode(std::string_view(bytes));
}

// Waits for a blocking job for at most `limit`; nullopt when the limit came first (the job goes on).
// A job already finished is taken even with a zero limit.
template <class R>
Task<std::optional<std::expected<R, JoinError>>> join_within(core::executor::JoinHandle<R>& handle,
                                                             std::chrono::nanoseconds limit) {
    if (handle.is_finished()) co_return co_await handle.try_join();
    // The handle is only borrowed, so the caller must keep it alive until this task ends, as
    // read_directory does by awaiting the task at once.
    auto waited = co_await core::executor::with_timeout(limit, handle.try_join());
    if (!waited) co_return std::nullopt;
    co_return std::move(*waited);
}

// The end of every file method's frame: a failure of its body is recorded on the method's traced
// operation, and the outcome is the answer.
template <class R>
Outcome<R> recorded(telemetry::Span& span, Outcome<R> outcome) {
    // The formatter for a success returns an empty text instead of rendering the answer, which may
    // be megabytes of base64.
    record_outcome(span, Traced{kFileApiTarget, false, true}, outcome, [](const R&) { return std::string(); });
    return outcome;
}

// The traced operation of a method that records its request and application identifier.
template <class Request>
telemetry::Span file_span(std::string_view name, const FileParams<Request>& p) {
    // The request is rendered with its debug names, so the path, offsets and filters of the call
    // stand in the trace next to the application identifier.
    return telemetry::Span(telemetry::Level::Info, kFileApiTarget, name,
                           {telemetry::display("request", foundation::debug::to_string(p.request)),
                            telemetry::display("app_id", foundation::debug::to_string(p.app_id))});
}

// The answer of a read job: its base64 text with the path's MIME type, or its error.
Outcome<ArrayBufferResponse> read_answer(const std::string& path, std::expected<std::expected<std::string, RpcError>, JoinError> joined) {
    // Two layers can fail: the outer one when the job itself could not be joined, the inner one
    // when the read reported an error, which already has its message and passes on unchanged. The
    // MIME type comes from the path as the page sent it, not from the resolved path or the
    // content.
    if (!joined) return std::unexpected(internal("Failed to read file " + path, foundation::Error(joined.error().display())));
    if (!*joined) return std::unexpected(std::move(joined->error()));
    return ArrayBufferResponse{std::move(**joined), std::string(foundation::mime::type_for_path(path))};
}

}  // namespace

std::expected<std::string, RpcError> authorize_path(const RpcContext& context, const PathOwner& owner, std::string_view path,
                                                    bool full_stop) {
    // The refusal quotes the path as the page wrote it and drops the authority's own error, so the
    // page learns that the path was refused but not why.
    auto real = authorize_local_path(context.allowed_paths, owner, path);
    if (!real) return std::unexpected(RpcError::validation(ValidationError::path_not_allowed_by_user(std::string(path), full_stop)));
    return std::move(*real);
}

// Registers four handlers of one shape: open a span, authorize the path, run a job on the blocking
// pool, unpack its result. Each handler holds its own shared_ptr to the context. The inner body is
// a coroutine lambda that captures by reference, so its closure and the handler's locals must
// outlive it; awaiting it inside the handler ensures that. Every early co_return in a body thus
// still passes through recorded.
void add_file_methods(MethodTable& table, const AreaHandles& handles) {
    std::shared_ptr<RpcContext> context = handles.context;
    // All four sit behind the host filter: a site must be approved before it may touch local files.
    const MethodOptions guarded{.kind = MethodKind::Async, .open = false};
    // The two reads hold file content and its base64 text: few at a time, the others wait.
    const MethodOptions reads{.kind = MethodKind::Async, .open = false, .large_answer = true};

    using ReadParams = FileParams<ReadAsArrayBufferRequest>;
    add_method<ReadParams>(table, "read_as_array_buffer", reads,
                           [context](ReadParams p, const CallInfo& call) -> Task<Outcome<ArrayBufferResponse>> {
        auto span = file_span("read_as_array_buffer", p);
        auto body = [&]() -> Task<Outcome<ArrayBufferResponse>> {
            // The call information is a reference the handler does not own; it is used here only,
            // before the first wait on the pool.
            auto real = authorize_path(*context, call.owner(p.app_id), p.request.path, true);
            if (!real) co_return std::unexpected(std::move(real.error()));
            // The job runs on another thread and so owns its strings. The requested path is
            // copied, not moved, because read_answer needs it after the wait.
            auto job = [requested = p.request.path, real = std::move(*real)] { return read_whole(requested, real); };
            auto handle = core::executor::spawn_blocking(std::move(job));
            co_return read_answer(p.request.path, co_await handle.try_join());
        };
        co_return recorded(span, co_await body());
    });

    using ChunkParams = FileParams<ReadChunkAsArrayBufferRequest>;
    add_method<ChunkParams>(table, "read_chunk_as_array_buffer", reads,
                            [context](ChunkParams p, const CallInfo& call) -> Task<Outcome<ArrayBufferResponse>> {
        auto span = file_span("read_chunk_as_array_buffer", p);
        auto body = [&]() -> Task<Outcome<ArrayBufferResponse>> {
            auto real = authorize_path(*context, call.owner(p.app_id), p.request.path, true);
            if (!real) co_return std::unexpected(std::move(real.error()));
            // Checked after the path, so a path the user did not allow gets that refusal whatever
            // the sizes are. A zero chunk would yield empty data, which is also the answer at the
            // end of the file, and a page reading in a loop could not tell the two apart.
            if (p.request.chunk_size == 0) co_return std::unexpected(RpcError::internal("Chunk size value should be greater than 0"));
            // Bounds the buffer that read_chunk allocates; a chunk of exactly 52428800 bytes is
            // still accepted.
            if (p.request.chunk_size > kMaxReadSize)
                co_return std::unexpected(RpcError::internal("Chunk size specified exceeds maximum: " + std::string(kMaxReadSizeText)));
            auto job = [requested = p.request.path, real = std::move(*real), offset = p.request.offset, chunk = p.request.chunk_size] {
                return read_chunk(requested, real, offset, chunk);
            };
            auto handle = core::executor::spawn_blocking(std::move(job));
            co_return read_answer(p.request.path, co_await handle.try_join());
        };
        co_return recorded(span, co_await body());
    });

    using ChecksumParams = FileParams<FileChecksumRequest>;
    add_method<ChecksumParams>(table, "get_checksum", guarded,
                               [context](ChecksumParams p, const CallInfo& call) -> Task<Outcome<FileChecksumResponse>> {
        // Built directly instead of through file_span, so this span carries neither the request
        // nor the application identifier.
        telemetry::Span span(telemetry::Level::Info, kFileApiTarget, "get_checksum");
        auto body = [&]() -> Task<Outcome<FileChecksumResponse>> {
            auto real = authorize_path(*context, call.owner(p.app_id), p.request.path, false);
            if (!real) co_return std::unexpected(std::move(real.error()));
            // Refers into p, which lives in the handler's frame, so it is still valid after the
            // wait, when the checksum method is read again for the answer.
            const auto& rq = p.request;
            // The offset and chunk size go on as sent, with no range check at this level.
            auto job = [real = std::move(*real), offset = rq.offset, chunk = rq.chunk_size, method = rq.checksum_method] {
                return file_checksum::calculate_checksum(real, offset, chunk, method);
            };
            auto handle = core::executor::spawn_blocking(std::move(job));
            auto joined = co_await handle.try_join();
            if (!joined)
                co_return std::unexpected(RpcError::internal(foundation::Error("Checksum task failed to execute", foundation::Error(joined.error().display()))));
            if (!*joined) {
                foundation::Error wrapped = joined->error().error().context("Failed to calculate checksum");
                {
                    // The long form is logged while the span is entered, and before wrapped is
                    // moved into the answer. The block ends the entry before the coroutine
                    // returns.
                    auto entered = span.enter();
                    OV_ERROR(kFileApiTarget, "Failed to calculate checksum: " + wrapped.long_form());
                }
                co_return std::unexpected(RpcError::internal(std::move(wrapped)));
            }
            co_return FileChecksumResponse{std::move(**joined), rq.checksum_method};
        };
        co_return recorded(span, co_await body());
    });

    using DirectoryParams = FileParams<ReadDirectoryContentsRequest>;
    add_method<DirectoryParams>(table, "read_directory", guarded,
                                [context](DirectoryParams p, const CallInfo& call) -> Task<Outcome<ListDirectoryContentsResponse>> {
        auto span = file_span("read_directory", p);
        auto body = [&]() -> Task<Outcome<ListDirectoryContentsResponse>> {
            auto real = authorize_path(*context, call.owner(p.app_id), p.request.path, false);
            if (!real) co_return std::unexpected(std::move(real.error()));
            dir_walker::WalkOptions options;
            options.name_pattern = p.request.filters.name_pattern;
            options.include_hidden = p.request.filters.hidden;
            options.type_filter = p.request.filters.entry_type;
            // Without a depth in the request the walk gets kMaxDepth. The entry limit is set by
            // the server alone; the request has no member for it.
            options.max_depth = p.request.depth ? *p.request.depth : dir_walker::kMaxDepth;
            options.max_entries = dir_walker::kMaxEntries;
            // After a timeout the walk runs on while this coroutine ends, so the job must hold its
            // root and options by value.
            auto job = [root = std::move(*real), options = std::move(options)] { return dir_walker::walk_directory(root, options); };
            auto handle = core::executor::spawn_blocking(std::move(job));
            // The wait for a pool thread counts against the limit; a late walk finishes unobserved.
            const auto limit = context->config.listing_time_limit;
            // The result is three layers deep: an empty optional means the time ran out, then
            // comes the JoinError, then the walk's own error, and only ***joined is the list of
            // entries. The checks below must keep that order, as each one makes the next
            // dereference valid.
            auto joined = co_await join_within(handle, limit);
            // The message shows whole seconds: the cast cuts a limit of 1500 ms down to 1.
            if (!joined) co_return std::unexpected(RpcError::directory_listing_timeout(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
            if (!*joined)
                co_return std::unexpected(RpcError::internal(foundation::Error("Directory listing task failed", foundation::Error(joined->error().display()))));
            if (!**joined) {
                foundation::Error wrapped = (**joined).error().error().context("Failed to enumerate directory");
                {
                    auto entered = span.enter();
                    OV_ERROR(kFileApiTarget, "Failed to enumerate directory: " + wrapped.long_form());
                }
                co_return std::unexpected(RpcError::internal(std::move(wrapped)));
            }
            ListDirectoryContentsResponse response;
            response.entries = std::move(***joined);
            // Counted after the move, from the new owner of the list. It is the number of entries
            // in this answer, not of what the directory may hold beyond the depth, filters and
            // entry limit.
            response.total_count = response.entries.size();
            co_return response;
        };
        co_return recorded(span, co_await body());
    });
}

}  // namespace rpc_api
