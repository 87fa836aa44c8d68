// A thin layer over the embedded database: a connection, its prepared
// statements and a transaction guard, each owning its handle. Every failure
// is a sqlite::error carrying the database's own message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace expdeployd::sqlite {

class error : public std::runtime_error {
public:
    error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    // The extended result code.
    int code() const { return code_; }

private:
    int code_;
};

// A statement prepared on a connection, which must outlive it. Columns and
// parameters count as SQLite counts them: parameters from 1, columns from 0.
class statement {
public:
    statement(statement&& other) noexcept;
    statement& operator=(statement&& other) noexcept;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement();

    // Each bind sets parameter index and answers the statement, for chaining.
    statement& bind(int index, std::int64_t value);
    // The bytes as a blob, stored and compared exactly as they are.
    statement& bind_bytes(int index, std::string_view bytes);
    // The text as SQL text, for the fixed words the schema checks.
    statement& bind_text(int index, std::string_view text);
    statement& bind_null(int index);

    // Runs the statement up to its next row: true when there is one to read,
    // false once it is done.
    bool step();
    // Runs the statement to its end, its rows passed over.
    void run();
    // Makes the statement ready to run again, its parameters cleared.
    void reset();

    // The columns of the row step stopped at.
    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    std::string bytes(int column) const;

private:
    friend class connection;
    statement(sqlite3* db, sqlite3_stmt* handle) : db_(db), handle_(handle) {}
    void check(int result) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* handle_ = nullptr;
};

class connection {
public:
    enum class access { read_write_create, read_only };

    // Opens the database at path: read-write, creating it when missing, or
    // read-only, never creating it. Neither follows a symbolic link as the
    // last component. A busy database is waited for up to busy_ms.
    connection(const std::string& path, access how, int busy_ms);
    connection(connection&& other) noexcept;
    connection& operator=(connection&& other) noexcept;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // Runs statements that take no parameters, their rows passed over.
    void execute(std::string_view sql);
    // The statement sql, ready to be bound and run.
    statement prepare(std::string_view sql);
    // The first column of the first row of a statement without parameters.
    std::int64_t query_integer(std::string_view sql);
    std::string query_bytes(std::string_view sql);

    // True while a transaction is open.
    bool in_transaction() const;

    // Copies the whole database, as one read of it sees it, over target's.
    void copy_into(connection& target);
    // Keeps the write-ahead log and its index in place when the connection
    // closes, so that a later read-only reader need not create them.
    void keep_wal_files();

private:
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back unless commit was called,
// however the scope is left.
class transaction {
public:
    explicit transaction(connection& db);
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    ~transaction();

    // Commits the transaction; throws, and leaves it to be rolled back, when it cannot.
    void commit();

private:
    connection& db_;
    bool committed_ = false;
};

// A read transaction: every query made while it lasts sees the same
// committed state.
class snapshot {
public:
    explicit snapshot(connection& db);
    snapshot(const snapshot&) = delete;
    snapshot& operator=(const snapshot&) = delete;
    ~snapshot();

private:
    connection& db_;
};

}  // namespace expdeployd::sqlite
