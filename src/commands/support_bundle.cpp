#include "commands/support_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/private_files.hpp"
#include "foundation/utf8.hpp"

namespace commands::bundle {

namespace fs = std::filesystem;

namespace {

// libzip's default (0) means level 9, several times slower on log text for a few percent of size.
constexpr zip_uint32_t kDeflateLevel = 6;

// 1980-01-01 00:00:00, the earliest time the format holds, as MS-DOS date and time fields.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kFileMode = S_IFREG | 0644;
constexpr zip_uint32_t kDirMode = S_IFDIR | 0755;
// Past this many bytes the archive writer marks a deflated entry for 64-bit sizes, since the
// compressed form could outgrow 32 bits; such files fail the bundle instead.
constexpr std::uint64_t kMaxFileSize = 4293656963u;
// An archive without entries: the end-of-central-directory record alone.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

ZipError io_error(int code, const fs::path& path) {
    return ZipError(ZipError::Kind::Io)
        .with("code", code)
        .with("message", std::system_category().message(code))
        .with("path", foundation::path_text(path));
}

ZipError zip_error(int code, const char* message, const fs::path& path) {
    return ZipError(ZipError::Kind::Zip).with("code", code).with("message", message).with("path", foundation::path_text(path));
}

// The first failure of the whole archive, with the path the archive writer's own error lacks.
struct Failure {
    std::optional<ZipError> first;
    void set(ZipError e) {
        if (!first) first = std::move(e);
    }
};

// A file to pack opened for reading, never waiting (a FIFO put there meanwhile). The folder's files
// without following a link at their name; with `own_only` (a log file elsewhere) as the log writer
// opens it: every link on the way judged, another user's never followed. -1 with errno on failure.
int open_entry(const fs::path& path, bool own_only) {
    if (!own_only) return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    auto opened = foundation::private_files::open_judged(path, O_RDONLY, /*create=*/false);
    if (opened) return opened->fd.release();
    errno = opened.error().code != 0 ? opened.error().code : EPERM;
    return -1;
}

// A file entry's data: opened (without following links) only when the writer reads it, so one file
// at a time is open, and read no further than the size the walk saw.
struct FileSource {
    fs::path path;
    std::uint64_t size = 0;
    Failure* failure = nullptr;
    int fd = -1;
    std::uint64_t done = 0;
    zip_error_t error{};

    bool own_only = false;

    FileSource(fs::path p, std::uint64_t s, Failure* f, bool own) : path(std::move(p)), size(s), failure(f), own_only(own) {
        zip_error_init(&error);
    }
    ~FileSource() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&error);
    }

    zip_int64_t fail(int zip_code, int sys) {
        failure->set(io_error(sys, path));
        zip_error_set(&error, zip_code, sys);
        return -1;
    }

    zip_int64_t open() {
        fd = open_entry(path, own_only);
        if (fd < 0) return fail(ZIP_ER_OPEN, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(ZIP_ER_READ, errno);
        // Replaced by something else since the walk: not read.
        if (!S_ISREG(st.st_mode) || (own_only && st.st_uid != ::geteuid())) return fail(ZIP_ER_OPEN, EINVAL);
        done = 0;
        return 0;
    }

    zip_int64_t read(void* data, zip_uint64_t len) {
        auto* out = static_cast<char*>(data);
        zip_uint64_t want = std::min<zip_uint64_t>(len, size - done);
        zip_uint64_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, out + got, want - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(ZIP_ER_READ, errno);
            }
            if (n == 0) break;  // shortened since the walk: what is there is archived
            got += static_cast<zip_uint64_t>(n);
        }
        done += got;
        return static_cast<zip_int64_t>(got);
    }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileSource*>(user);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                return self->open();
            case ZIP_SOURCE_READ:
                return self->read(data, len);
            case ZIP_SOURCE_CLOSE:
                if (self->fd >= 0) ::close(self->fd);
                self->fd = -1;
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
                if (st == nullptr) return -1;
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE;
                st->size = self->size;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_FREE:
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

ZipError zip_failure(zip_t* za, const fs::path& path) {
    zip_error_t* e = zip_get_error(za);
    return zip_error(zip_error_code_zip(e), zip_error_strerror(e), path);
}

struct Discard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

// Dated and marked as Unix entries with their modes.
bool finish_entry(zip_t* za, zip_int64_t index, zip_uint32_t mode) {
    const auto i = static_cast<zip_uint64_t>(index);
    return zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) == 0 &&
           zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16) == 0;
}

std::expected<void, ZipError> write_empty(const fs::path& archive_path) {
    fs::path temp = archive_path;
    temp += ".XXXXXX";
    std::string name = temp.string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected(io_error(errno, archive_path));
    bool ok = ::write(fd, kEmptyArchive, sizeof kEmptyArchive) == static_cast<ssize_t>(sizeof kEmptyArchive);
    int err = ok ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(name.c_str(), archive_path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(name.c_str());
        return std::unexpected(io_error(err, archive_path));
    }
    return {};
}

// Names after `archive_path` while it is taken: "name_1.zip" to "name_999.zip".
constexpr unsigned kMaxNameSuffix = 999;

fs::path suffixed(const fs::path& archive_path, unsigned n) {
    if (n == 0) return archive_path;
    fs::path p = archive_path.parent_path() / archive_path.stem();
    p += fmt::format("_{}", n);
    p += archive_path.extension();
    return p;
}

// Takes the first free name for the archive by creating its placeholder exclusively: nothing that
// stands at a name is replaced, and of two writers at once each gets a name of its own. The archive
// carries the user's logs: the placeholder is born 0600, and the archive writer makes its temporary
// file with the mode of the file at the archive path.
std::expected<fs::path, ZipError> take_name(const fs::path& archive_path) {
    for (unsigned n = 0; n <= kMaxNameSuffix; ++n) {
        fs::path candidate = suffixed(archive_path, n);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::unexpected(io_error(errno, candidate));
    }
    return std::unexpected(io_error(EEXIST, archive_path));
}

// Adds the regular file at `path` (opened as open_entry opens it) as the entry `name`, read when the
// archive is written; a file that is not regular, or with `own_only` not the user's (or not to be
// opened), is left out, as is a name the archive holds already. Whether an entry was added.
std::expected<bool, ZipError> add_file(zip_t* za, const fs::path& path, const std::string& name, Failure& failure,
                                       bool own_only) {
    const int fd = open_entry(path, own_only);
    // A log file elsewhere gone or refused since it was found is left out.
    if (fd < 0 && own_only) return false;
    if (fd < 0) return std::unexpected(io_error(errno, path));
    struct stat fst {};
    const int stat_rc = ::fstat(fd, &fst);
    const int stat_errno = errno;
    ::close(fd);
    if (stat_rc != 0) return std::unexpected(io_error(stat_errno, path));
    if (!S_ISREG(fst.st_mode) || (own_only && fst.st_uid != ::geteuid())) return false;
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    if (size > kMaxFileSize) return std::unexpected(ZipError(ZipError::Kind::LargeFile).with("path", foundation::path_text(path)));
    if (zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW) >= 0) return false;
    auto* data = new FileSource(path, size, &failure, own_only);
    zip_source_t* source = zip_source_function(za, &FileSource::callback, data);
    if (source == nullptr) {
        delete data;
        return std::unexpected(zip_failure(za, path));
    }
    zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return std::unexpected(zip_failure(za, path));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        !finish_entry(za, index, kFileMode))
        return std::unexpected(zip_failure(za, path));
    return true;
}

std::expected<void, ZipError> write_entries(const fs::path& logs_dir, const fs::path& archive_path,
                                            const std::optional<ReservedEntry>& reserved,
                                            const std::vector<fs::path>& log_files) {
    int zip_code = 0;
    // The archive writer builds the file under a temporary name beside the archive and renames it
    // into place when it is complete.
    Archive za(zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_code));
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zip_code);
        ZipError err = zip_error(zip_code, zip_error_strerror(&e), archive_path);
        zip_error_fini(&e);
        return std::unexpected(std::move(err));
    }
    Failure failure;
    std::size_t entries = 0;
    if (reserved && reserved->text) {
        // Read from memory when the archive is closed; `reserved` outlives that.
        zip_source_t* source = zip_source_buffer(za.get(), reserved->text->data(), reserved->text->size(), 0);
        if (source == nullptr) return std::unexpected(zip_failure(za.get(), archive_path));
        zip_int64_t index = zip_file_add(za.get(), reserved->name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(zip_failure(za.get(), archive_path));
        }
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
            !finish_entry(za.get(), index, kFileMode))
            return std::unexpected(zip_failure(za.get(), archive_path));
        ++entries;
    }

    // The log written outside the folder: at the top level under its own name, ahead of the folder's
    // entries. One that is gone (rotated away meanwhile) is left out.
    for (const fs::path& file : log_files) {
        const std::string name = foundation::path_text(file.filename());
        if (name.empty() || (reserved && name == reserved->name)) continue;
        // Only a regular file itself: a link there (one that leads nowhere included) is left out.
        if (std::error_code ec; !fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        auto added = add_file(za.get(), file, name, failure, /*own_only=*/true);
        if (!added) return std::unexpected(std::move(added.error()));
        entries += *added;
    }

    struct Folder {
        fs::path path;
        std::string name;  // "" for the logs folder, else "a/b/"
    };
    std::vector<Folder> stack{{logs_dir, ""}};
    while (!stack.empty()) {
        Folder folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder.path, ec);
        if (ec) return std::unexpected(io_error(ec.value(), folder.path));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path path = it->path();
            const fs::file_status st = it->symlink_status(ec);
            if (ec) return std::unexpected(io_error(ec.value(), path));
            const std::string name = folder.name + foundation::path_text(path.filename());
            if (reserved && folder.name.empty() && path.filename() == reserved->name) continue;
            if (fs::is_directory(st)) {
                std::string dir_name = name;
                if (!dir_name.ends_with('/') && !dir_name.ends_with('\\')) dir_name += '/';
                // Two names that read alike once made valid text keep the first entry.
                if (zip_name_locate(za.get(), dir_name.c_str(), ZIP_FL_ENC_RAW) < 0) {
                    zip_int64_t index = zip_dir_add(za.get(), dir_name.c_str(), ZIP_FL_ENC_UTF_8);
                    if (index < 0 || !finish_entry(za.get(), index, kDirMode))
                        return std::unexpected(zip_failure(za.get(), path));
                    ++entries;
                }
                stack.push_back({path, dir_name});
                continue;
            }
            // Links and special files are not archived: a link never pulls an outside file in.
            if (!fs::is_regular_file(st)) continue;
            auto added = add_file(za.get(), path, name, failure, /*own_only=*/false);
            if (!added) return std::unexpected(std::move(added.error()));
            entries += *added;
        }
        if (ec) return std::unexpected(io_error(ec.value(), folder.path));
    }

    // The archive writer makes no file for an archive without entries.
    if (entries == 0) return write_empty(archive_path);
    if (zip_close(za.get()) != 0) {
        ZipError err = failure.first ? *failure.first : zip_failure(za.get(), archive_path);
        return std::unexpected(std::move(err));
    }
    za.release();  // closed
    return {};
}

}  // namespace

std::expected<fs::path, ZipError> write_archive(const fs::path& logs_dir, const fs::path& archive_path,
                                                const std::optional<ReservedEntry>& reserved,
                                                const std::vector<fs::path>& log_files) {
    auto taken = take_name(archive_path);
    if (!taken) return taken;
    auto written = write_entries(logs_dir, *taken, reserved, log_files);
    // A failure leaves nothing: the placeholder goes too.
    if (!written) {
        ::unlink(taken->c_str());
        return std::unexpected(std::move(written.error()));
    }
    return taken;
}

}  // namespace commands::bundle
