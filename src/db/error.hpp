#pragma once
// The database component's error value: a kind with a fixed message plus the fields of that kind.
#include <cstdint>
#include <string_view>

#include "foundation/kind_error.hpp"

namespace db {

struct ErrorKinds {
    enum class Kind {
        Database,                // an error returned by SQLite: fields code (extended code) and message
        PoolTimedOut,            // no connection became free in time
        PoolClosed,              // the pool was closed
        ColumnDecode,            // a column did not hold the expected type: fields index and detail
        Configuration,           // connection settings that cannot be used: field detail
        Io,                      // a file operation failed: field detail
        MigrateDirty,            // the migration run refused: field version
        MigrateVersionMissing,   // field version
        MigrateVersionMismatch,  // field version
        MigrateExecute,          // a migration failed: fields version and detail, its error as the cause
    };
    static constexpr std::string_view type_name = "Error";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::Database, "Database", "error returned from database: (code: {code}) {message}"},
        {Kind::PoolTimedOut, "PoolTimedOut", "pool timed out while waiting for an open connection"},
        {Kind::PoolClosed, "PoolClosed", "attempted to acquire a connection on a closed pool"},
        {Kind::ColumnDecode, "ColumnDecode", "error occurred while decoding column {index}: {detail}"},
        {Kind::Configuration, "Configuration", "error with configuration: {detail}"},
        {Kind::Io, "Io", "error communicating with database: {detail}"},
        {Kind::MigrateDirty, "MigrateDirty",
         "migration {version} is partially applied; fix and remove row from the migrations table"},
        {Kind::MigrateVersionMissing, "MigrateVersionMissing",
         "migration {version} was previously applied but is missing in the resolved migrations"},
        {Kind::MigrateVersionMismatch, "MigrateVersionMismatch",
         "migration {version} was previously applied but has been modified"},
        {Kind::MigrateExecute, "MigrateExecute", "while executing migration {version}: {detail}"},
    };
};

using Error = foundation::KindError<ErrorKinds>;

// A failed migration step: the step's error shows in the message and is kept as the cause.
inline Error migrate_execute_error(std::int64_t version, const Error& cause) {
    return Error(Error::Kind::MigrateExecute, cause.to_error()).with("version", version).with("detail", cause.display());
}

}  // namespace db
