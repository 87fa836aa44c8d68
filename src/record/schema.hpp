// The record's tables and how an older database is brought up to them. The
// schema's number is the database's user_version; version 0 is an empty file.
#pragma once

#include <span>
#include <string_view>

#include "record/sqlite.hpp"

namespace expdeployd {

// The SQL that takes a database from version - 1 to version.
struct schema_step {
    int version;
    std::string_view sql;
};

// Every step the daemon knows, in order; the last one's version is the current one.
std::span<const schema_step> schema_steps();

// The version of the last step the daemon knows.
int current_schema_version();

// The database's schema number.
int schema_version(sqlite::connection& db);

struct schema_upgrade {
    int found;      // the version the database had
    bool too_new;   // newer than the last step: nothing was touched
};

// Runs every step newer than the database, each in a transaction of its own
// that also sets the new version, so that rows are kept and a failure leaves
// the database at the last version it reached. Leaves a database newer than
// the steps untouched.
schema_upgrade upgrade_schema(sqlite::connection& db, std::span<const schema_step> steps = schema_steps());

}  // namespace expdeployd
