/*
 * Wraps SQLite's C interface so that handles are released by destructors and failing result codes
 * become exceptions. A connection prepares statements. Each is bound, stepped row by row and read
 * by column, and must be reset before it is bound and run again. The transaction and snapshot
 * guards issue plain BEGIN, COMMIT and ROLLBACK through connection::execute, so they share the
 * connection's single transaction state and cannot be nested on it.
 */
#include "record/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <utility>

namespace expdeployd::sqlite {

namespace {

// The database's message for the last failure on db, with the system's
// reason when a system call failed under it.
error failure(sqlite3* db, int code) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // An extended code keeps its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR.
    const int primary = code & 0xff;
    if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL)) {
        const int system_error = sqlite3_system_errno(db);
        if (system_error != 0) message += std::string(" (") + std::strerror(system_error) + ")";
    }
    return error(message, code);
}

// SQLite takes these lengths as int: 2147483647 bytes still pass, one more throws before SQLite is
// called.
int length_of(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw error("value too large for the record", SQLITE_TOOBIG);
    return static_cast<int>(bytes.size());
}

}  // namespace

// The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
// finalized once.
statement::statement(statement&& other) noexcept
    : db_(other.db_), handle_(std::exchange(other.handle_, nullptr)) {}

statement& statement::operator=(statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(handle_);
        db_ = other.db_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

statement::~statement() { sqlite3_finalize(handle_); }

void statement::check(int result) const {
    if (result != SQLITE_OK) throw failure(db_, result);
}

statement& statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(handle_, index, value));
    return *this;
}

statement& statement::bind_bytes(int index, std::string_view bytes) {
    // A null pointer would bind NULL, not an empty blob.
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // before the statement is stepped.
    check(sqlite3_bind_blob(handle_, index, data, length_of(bytes), SQLITE_TRANSIENT));
    return *this;
}

statement& statement::bind_text(int index, std::string_view text) {
    const char* data = text.data() != nullptr ? text.data() : "";
    check(sqlite3_bind_text(handle_, index, data, length_of(text), SQLITE_TRANSIENT));
    return *this;
}

statement& statement::bind_null(int index) {
    check(sqlite3_bind_null(handle_, index));
    return *this;
}

// SQLITE_ROW and SQLITE_DONE are both successes but not SQLITE_OK, so check cannot be used here.
bool statement::step() {
    const int result = sqlite3_step(handle_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw failure(db_, result);
}

void statement::run() {
    while (step()) {
    }
}

// sqlite3_reset alone keeps the old bindings; once they are cleared, a parameter not bound again
// reads as NULL. Its result repeats the last step's failure, which step has already thrown.
void statement::reset() {
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
}

bool statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

std::int64_t statement::integer(int column) const { return sqlite3_column_int64(handle_, column); }

// The result is a copy, so it outlives the row. NULL and an empty blob both give an empty string;
// is_null tells them apart.
std::string statement::bytes(int column) const {
    // The pointer first, then the length, as SQLite asks.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(handle_, column));
    const int size = sqlite3_column_bytes(handle_, column);
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

connection::connection(const std::string& path, access how, int busy_ms) {
    const int flags = (how == access::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
    const int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (result != SQLITE_OK) {
        // The message is read from the handle, so it must be taken before the close. A constructor
        // that throws gets no destructor call, so the handle is closed here.
        const error fault = failure(db_, result);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw fault;
    }
    sqlite3_busy_timeout(db_, busy_ms);
}

connection::connection(connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

connection& connection::operator=(connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

connection::~connection() {
    // A statement still alive keeps the connection's handle until it is finalized.
    sqlite3_close_v2(db_);
}

void connection::execute(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    const std::string text(sql);
    char* message = nullptr;
    // sqlite3_exec runs the statements of a script in turn and stops at the first failure. Those
    // before it stay in effect unless a transaction around them is rolled back, which is why
    // upgrade_schema opens one for each step.
    const int result = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (result != SQLITE_OK) throw failure(db_, result);
}

statement connection::prepare(std::string_view sql) {
    sqlite3_stmt* handle = nullptr;
    const int result = sqlite3_prepare_v2(db_, sql.data(), length_of(sql), &handle, nullptr);
    if (result != SQLITE_OK) throw failure(db_, result);
    return statement(db_, handle);
}

// No row and a NULL column both give 0.
std::int64_t connection::query_integer(std::string_view sql) {
    statement query = prepare(sql);
    return query.step() ? query.integer(0) : 0;
}

std::string connection::query_bytes(std::string_view sql) {
    statement query = prepare(sql);
    return query.step() ? query.bytes(0) : std::string();
}


// SQLite turns autocommit off at BEGIN and on again when the transaction ends, including when an
// error rolls it back.
bool connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void connection::copy_into(connection& target) {
    sqlite3_backup* copy = sqlite3_backup_init(target.db_, "main", db_, "main");
    if (copy == nullptr) throw failure(target.db_, sqlite3_errcode(target.db_));
    // -1 copies all remaining pages in one call, so success is SQLITE_DONE, not SQLITE_OK.
    const int stepped = sqlite3_backup_step(copy, -1);
    // Finishing comes before either check so that the backup object is released even when one
    // throws. The step's result needs its own check, because finish does not report a busy or
    // locked step as an error.
    const int finished = sqlite3_backup_finish(copy);
    if (stepped != SQLITE_DONE) throw failure(nullptr, stepped);
    if (finished != SQLITE_OK) throw failure(target.db_, finished);
}

void connection::keep_wal_files() {
    int keep = 1;
    const int result = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    if (result != SQLITE_OK) throw failure(db_, result);
}

// IMMEDIATE takes the write lock now, not at the first write, so what is read inside cannot be
// changed by another writer before the commit. If BEGIN throws, the destructor does not run and
// there is nothing to roll back.
transaction::transaction(connection& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }

transaction::~transaction() {
    // A failed statement may have ended the transaction already.
    if (committed_ || !db_.in_transaction()) return;
    try {
        db_.execute("ROLLBACK");
    } catch (const error&) {
        // Nothing is committed either way: the next open rolls the journal back.
    }
}

void transaction::commit() {
    db_.execute("COMMIT");
    // Set only once COMMIT has succeeded: if it throws, for instance because the database is busy,
    // the destructor still sees an open transaction and rolls it back.
    committed_ = true;
}

// DEFERRED takes no lock yet: the state seen is fixed by the first read after this, not by the
// construction.
snapshot::snapshot(connection& db) : db_(db) { db_.execute("BEGIN DEFERRED"); }

snapshot::~snapshot() {
    if (!db_.in_transaction()) return;
    try {
        db_.execute("COMMIT");
    } catch (const error&) {
        // A read changed nothing; its lock goes with the connection at the latest.
    }
}

}  // namespace expdeployd::sqlite
