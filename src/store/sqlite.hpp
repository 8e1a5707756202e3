// A thin RAII layer over SQLite: a connection, a prepared statement with typed
// binding and column reads, and a transaction that rolls back unless committed.
// Every value from outside is bound through a Statement, never spliced into SQL.
//
// Failures come back as std::expected whose error is SQLite's own message
// (sqlite3_errmsg). Callers that must tell kinds of failure apart read
// Connection::error_code() right after the failing call.
//
// Threads: connections are opened without SQLite's per-connection mutex
// (SQLITE_OPEN_NOMUTEX). A Connection and every Statement made from it must be
// used by one thread at a time; the owner's mutex (db::Db, db::Reader) provides
// that. A Statement must not outlive its Connection.
//
// Example:
//   auto st = conn.prepare("SELECT id, title FROM assets WHERE kind = ?1");
//   if (!st) return std::unexpected(st.error());
//   st->bind(1, kind);
//   while (auto row = st->step()) {
//     if (!*row) break;                       // done
//     int64_t id = st->column_int64(0);
//     std::optional<std::string> title = st->column_opt_text(1);
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

template <typename T>
using Result = std::expected<T, std::string>;

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with sqlite3_open_v2 and the given SQLITE_OPEN_* flags. On
  // failure the handle is closed; when `error_code` is given it receives SQLite's
  // extended result code of the failure (SQLITE_OK on success).
  static Result<Connection> open(const std::filesystem::path& path, int flags, int* error_code = nullptr);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Closes now (also done by the destructor). Unfinished statements of this
  // connection must be gone first.
  void close();

  // Runs one or more statements without parameters (schema batches, pragmas).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  Result<void> busy_timeout(int milliseconds);

  int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Extended result code and message of the most recent failed call.
  int error_code() const;
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding: `index` is 1-based, as in "?1". Text and blobs are copied by SQLite,
  // so the argument need not outlive the call. Each returns *this; a failure to
  // bind (a wrong index) is kept and returned by the next step() until reset().
  Statement& bind_int64(int index, int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const uint8_t> value);
  Statement& bind_null(int index);

  Statement& bind(int index, std::nullptr_t) { return bind_null(index); }
  Statement& bind(int index, double value) { return bind_double(index, value); }
  Statement& bind(int index, float value) { return bind_double(index, value); }
  Statement& bind(int index, std::string_view value) { return bind_text(index, value); }
  Statement& bind(int index, const std::string& value) { return bind_text(index, value); }
  Statement& bind(int index, const char* value) { return bind_text(index, value); }
  Statement& bind(int index, std::span<const uint8_t> value) { return bind_blob(index, value); }
  Statement& bind(int index, const std::vector<uint8_t>& value) { return bind_blob(index, value); }
  template <typename T>
    requires std::is_integral_v<T>
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<int64_t>(value));
  }
  // An empty optional binds NULL.
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows (INSERT, UPDATE, DELETE, DDL).
  Result<void> run();
  // Makes the statement ready to step again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  // Column reads of the current row; `col` is 0-based. A NULL reads as 0, 0.0,
  // empty text or an empty blob; the opt_ forms give nothing for NULL.
  int column_count() const;
  bool column_is_null(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<uint8_t> column_blob(int col) const;
  // The blob bytes in place, valid until the next step, reset or column read of `col`.
  std::span<const uint8_t> column_blob_view(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const;
  std::optional<double> column_opt_double(int col) const;
  std::optional<std::string> column_opt_text(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string bind_error_;  // first failed bind since the last reset
};

// A transaction on one connection: rolled back by the destructor unless
// commit() succeeded. Writers use Immediate so that the write lock is taken at
// BEGIN (waiting up to the busy time-out) instead of failing half-way through.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate, Exclusive };

  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Immediate);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void> commit();
  // Rolls back now; later calls and the destructor do nothing.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;  // null once finished
};

}  // namespace sql
