/*
 * Builds the database component's error values and turns them into text. A factory sets the kind
 * and the fields that kind needs, and display() reads those fields back, so a factory and its case
 * in display() have to agree on which field holds what. Migration failures carry a second kind, a
 * version and optionally a cause, and go through a second switch. to_error() converts the result
 * to the general foundation::Error.
 */
#include "db/error.hpp"

#include <fmt/format.h>

namespace db {

Error Error::database(int code, std::string message) {
    Error e;
    e.kind_ = Kind::Database;
    e.code_ = code;
    e.detail_ = std::move(message);
    return e;
}

Error Error::pool_timed_out() {
    Error e;
    e.kind_ = Kind::PoolTimedOut;
    return e;
}

Error Error::pool_closed() {
    Error e;
    e.kind_ = Kind::PoolClosed;
    return e;
}

Error Error::column_decode(int index, std::string detail) {
    Error e;
    e.kind_ = Kind::ColumnDecode;
    // code_ doubles as the column index for this kind; display() prints it as the column number.
    e.code_ = index;
    e.detail_ = std::move(detail);
    return e;
}

Error Error::configuration(std::string detail) {
    Error e;
    e.kind_ = Kind::Configuration;
    e.detail_ = std::move(detail);
    return e;
}

Error Error::migrate(MigrateKind kind, std::int64_t version, std::optional<Error> cause) {
    Error e;
    e.kind_ = Kind::Migrate;
    e.migrate_kind_ = kind;
    e.version_ = version;
    // The cause is stored in converted form, so a cause of its own stays linked through
    // to_error().
    if (cause) e.cause_ = cause->to_error();
    return e;
}

Error Error::io(std::string detail) {
    Error e;
    e.kind_ = Kind::Io;
    e.detail_ = std::move(detail);
    return e;
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Database:
            return fmt::format("error returned from database: (code: {}) {}", code_, detail_);
        case Kind::PoolTimedOut:
            return "pool timed out while waiting for an open connection";
        case Kind::PoolClosed:
            return "attempted to acquire a connection on a closed pool";
        case Kind::ColumnDecode:
            return fmt::format("error occurred while decoding column {}: {}", code_, detail_);
        case Kind::Configuration:
            return fmt::format("error with configuration: {}", detail_);
        case Kind::Io:
            return fmt::format("error communicating with database: {}", detail_);
        case Kind::Migrate:
            break;
    }
    // Fallbacks for unset fields: version 0 and the Execute wording.
    const auto v = version_.value_or(0);
    switch (migrate_kind_.value_or(MigrateKind::Execute)) {
        case MigrateKind::Dirty:
            return fmt::format("migration {} is partially applied; fix and remove row from the migrations table", v);
        case MigrateKind::VersionMissing:
            return fmt::format("migration {} was previously applied but is missing in the resolved migrations", v);
        case MigrateKind::VersionMismatch:
            return fmt::format("migration {} was previously applied but has been modified", v);
        case MigrateKind::Execute:
            // The cause's text goes into the message itself; a missing cause leaves nothing after
            // the colon and space.
            return fmt::format("while executing migration {}: {}", v, cause_ ? cause_->display() : std::string());
    }
    return {};
}

foundation::Error Error::to_error() const {
    // A migration error hands its cause on as a linked error; everything else passes on its text
    // alone.
    if (kind_ == Kind::Migrate && cause_) return foundation::Error(display(), *cause_);
    return foundation::Error(display());
}

}  // namespace db
