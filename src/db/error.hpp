#pragma once
// The database component's error value: a kind with a fixed message plus the details of that kind.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.hpp"

namespace db {

class Error {
public:
    enum class Kind {
        Database,       // an error returned by SQLite (code and its text)
        PoolTimedOut,   // no connection became free in time
        PoolClosed,     // the pool was closed
        ColumnDecode,   // a column did not hold the expected type
        Configuration,  // connection settings that cannot be used
        Migrate,        // the migration run refused or failed
        Io,             // a file operation failed
    };
    enum class MigrateKind { Dirty, VersionMissing, VersionMismatch, Execute };

    static Error database(int code, std::string message);
    static Error pool_timed_out();
    static Error pool_closed();
    static Error column_decode(int index, std::string detail);
    static Error configuration(std::string detail);
    static Error migrate(MigrateKind kind, std::int64_t version, std::optional<Error> cause = std::nullopt);
    static Error io(std::string detail);

    Kind kind() const noexcept { return kind_; }
    // SQLite's result code for Kind::Database (extended code), else 0.
    int code() const noexcept { return code_; }
    std::optional<MigrateKind> migrate_kind() const noexcept { return migrate_kind_; }
    std::optional<std::int64_t> version() const noexcept { return version_; }

    // The one-line message.
    std::string display() const;
    // The same error as the shared error value (the migration's database error as its cause).
    foundation::Error to_error() const;

private:
    Kind kind_ = Kind::Database;
    int code_ = 0;
    std::string detail_;
    std::optional<MigrateKind> migrate_kind_;
    std::optional<std::int64_t> version_;
    std::optional<foundation::Error> cause_;
};

}  // namespace db
