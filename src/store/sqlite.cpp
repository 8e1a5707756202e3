// The SQLite wrapper; see sqlite.hpp for the contracts.
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace sql {

// ---- Connection ---------------------------------------------------------------

Connection::~Connection() { close(); }

// The moved-from object is left with a null handle, on which close() does nothing, so exactly one
// of the two objects closes the database.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-assignment would close the handle and then take over the null that
  // close() left behind.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, int* error_code) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the detailed message; it is null when
    // SQLite could not allocate one, and then only the general text for rc exists. Message and
    // code are both read before the close below, which destroys them.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (error_code) *error_code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return std::unexpected(std::move(message));
  }
  // Later calls on this handle return extended codes, for example 517 (SQLITE_BUSY_SNAPSHOT) where
  // the primary code is 5 (SQLITE_BUSY). Compare with SQLITE_OK, SQLITE_ROW or SQLITE_DONE
  // directly, but mask with 0xff before testing for a primary error code.
  sqlite3_extended_result_codes(db, 1);
  if (error_code) *error_code = SQLITE_OK;
  return Connection(db);
}

void Connection::close() {
  // The member is cleared as the handle is passed on, so a second close() or the destructor finds
  // nothing to do.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated string; batches are short.
  std::string text(sql);
  char* err = nullptr;
  // Stops at the first statement that fails. The ones before it keep their effect unless the batch
  // runs inside a transaction.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates err, so the text is copied before it is freed. Freeing a null err does
    // nothing.
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(std::move(message));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view need not be terminated. Only the first statement in the text
  // is compiled: the tail pointer is null, so anything after it is ignored without an error.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(error_message());
  return {};
}

// Kept per connection, not per statement: an insert through another Statement replaces it, so read
// it before the next insert.
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// For a null handle SQLite itself would answer "out of memory", here and in error_message(); the
// checks give a closed or moved-from connection an honest answer.
int Connection::error_code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }
std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

// ---- Statement ----------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

// A pending bind error moves along, so a statement moved between binding and stepping still
// reports it.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// Keeps the first failure only, and copies its text at once because the next SQLite call on the
// connection may overwrite it. With a wrong index in the first bind and a good second one, step()
// still reports the first.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

// Once stepped, a statement must be reset() before it is bound again; SQLite refuses the bind
// otherwise, and the next step() returns that refusal.
Statement& Statement::bind_int64(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // A non-null pointer even for empty text: a null pointer would bind NULL.
  note_bind(sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // An empty span may carry a null pointer, which would bind NULL. The address of this byte with
  // length 0 binds an empty blob instead.
  static const uint8_t kEmpty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, index, value.empty() ? &kEmpty : value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  // Checked before SQLite runs anything: a parameter whose bind failed would otherwise count as
  // NULL or keep its earlier value, and the statement would quietly act on that.
  if (!bind_error_.empty()) return std::unexpected(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

// Leaves the statement stepped, so call reset() before binding values for another run.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The return code only repeats the failure of the last step, which step() has already returned,
  // so it is dropped.
  sqlite3_reset(stmt_);
  bind_error_.clear();
}

// Sets the parameters to NULL but does not rewind: a statement that was stepped needs reset() as
// well.
void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and the byte
  // count must describe the converted form. Using the count also keeps embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::span<const uint8_t> Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; column_is_null() tells
  // them apart.
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::vector<uint8_t> Statement::column_blob(int col) const {
  auto view = column_blob_view(col);
  return {view.begin(), view.end()};
}

std::optional<int64_t> Statement::column_opt_int64(int col) const {
  // Tested before the read, since a NULL would come back as 0, the same as a stored 0.
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<double> Statement::column_opt_double(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_double(col);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

// ---- Transaction --------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  // SQLite does not nest BEGIN, so this fails while another transaction is open on the connection.
  const char* sql = kind == Kind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == Kind::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN";
  if (auto r = conn.exec(sql); !r) return std::unexpected(r.error());
  // Keeps the address of the Connection object, which must therefore not be moved or destroyed
  // while the transaction is open.
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

// The source gets a null conn_, so its destructor can't roll back the transaction that the new
// object now owns.
Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Result<void> Transaction::commit() {
  if (!conn_) return std::unexpected(std::string("transaction already finished"));
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT (SQLITE_BUSY) leaves the transaction open: the caller may
  // retry commit(), or let the destructor roll it back.
  if (r) conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (!conn_) return;
  // Some errors end the transaction by themselves; ROLLBACK then fails harmlessly.
  if (!sqlite3_get_autocommit(conn_->handle())) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace sql
