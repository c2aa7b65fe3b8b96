#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace qeb {
namespace {

// SQLite's message for `code`, with the database's own when it has one. Out of memory stops the
// run, except while reading a file that is not trusted: SQLite reports some damaged files (a
// schema that does not parse, say) as SQLITE_NOMEM, and its allocations there are bounded by the
// connection's limits, so the file is refused instead.
std::string sqlite_error_text(sqlite3* database, int code, bool untrusted) {
  if (code == SQLITE_NOMEM) {
    if (!untrusted) throw InternalError("SQLite: out of memory");
    return "out of memory reading the file (SQLite reports some damaged files so)";
  }
  std::string text = sqlite3_errstr(code);
  if (database != nullptr && sqlite3_errcode(database) == code) {
    const char* message = sqlite3_errmsg(database);
    if (message != nullptr && text != message) text = std::string(message) + " (" + text + ")";
  }
  return text;
}

int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw InternalError("SQLite: a value larger than 2 GiB");
  }
  return static_cast<int>(size);
}

}  // namespace

void SqliteCloser::operator()(sqlite3* database) const { sqlite3_close_v2(database); }

void SqliteFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Status SqliteStatement::checked(int code) const {
  if (code == SQLITE_OK) return ok_status();
  return fail(sqlite_error_text(database_, code, untrusted_));
}

Status SqliteStatement::bind_int64(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_.get(), index, value));
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  return checked(sqlite3_bind_text(statement_.get(), index, value.data(),
                                   checked_length(value.size()), SQLITE_TRANSIENT));
}

Status SqliteStatement::bind_blob(int index, ByteView value) {
  return checked(sqlite3_bind_blob(statement_.get(), index, value.data(),
                                   checked_length(value.size()), SQLITE_TRANSIENT));
}

Result<bool> SqliteStatement::step() {
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return ok(true);
  if (code == SQLITE_DONE) return ok(false);
  return fail(sqlite_error_text(database_, code, untrusted_));
}

Status SqliteStatement::reset() {
  // sqlite3_reset repeats the error of the last step; that step has reported it already.
  sqlite3_reset(statement_.get());
  return ok_status();
}

SqliteType SqliteStatement::column_type(int index) const {
  switch (sqlite3_column_type(statement_.get(), index)) {
    case SQLITE_INTEGER:
      return SqliteType::kInteger;
    case SQLITE_FLOAT:
      return SqliteType::kFloat;
    case SQLITE_TEXT:
      return SqliteType::kText;
    case SQLITE_BLOB:
      return SqliteType::kBlob;
    default:
      return SqliteType::kNull;
  }
}

std::int64_t SqliteStatement::column_int64(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

std::string_view SqliteStatement::column_text(int index) const {
  const auto* text = sqlite3_column_text(statement_.get(), index);
  if (text == nullptr) {
    if (sqlite3_errcode(database_) == SQLITE_NOMEM) throw InternalError("SQLite: out of memory");
    return {};
  }
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), index))};
}

ByteView SqliteStatement::column_blob(int index) const {
  const void* blob = sqlite3_column_blob(statement_.get(), index);
  const int size = sqlite3_column_bytes(statement_.get(), index);
  if (blob == nullptr) {
    if (size != 0 || sqlite3_errcode(database_) == SQLITE_NOMEM) {
      throw InternalError("SQLite: out of memory");
    }
    return {};
  }
  return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(size)};
}

Result<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& path,
                                            SqliteOpenMode mode) {
  // No URI names, no shared cache, no mutexes (one thread uses a handle), and no symbolic link at
  // the end of the path.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW;
  flags |= mode == SqliteOpenMode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  const bool untrusted = mode == SqliteOpenMode::kReadOnly;
  SqliteDatabase database(raw, untrusted);
  if (raw == nullptr) throw InternalError("SQLite: out of memory");
  if (code != SQLITE_OK) return fail(sqlite_error_text(raw, code, untrusted));
  sqlite3_extended_result_codes(raw, 0);
  if (untrusted) {
    // What a file may make SQLite hold: no text or blob above kSqliteUntrustedValueBytes, no
    // statement deeper than SQLite's defaults, no attached databases.
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kSqliteUntrustedValueBytes);
    sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  }
  return database;
}

Status SqliteDatabase::execute(const std::string& sql) {
  const int code = sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) return ok_status();
  return fail(sqlite_error_text(database_.get(), code, untrusted_));
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v2(database_.get(), sql.data(), checked_length(sql.size()), &raw, nullptr);
  SqliteStatement statement(database_.get(), raw, untrusted_);
  if (code != SQLITE_OK) return fail(sqlite_error_text(database_.get(), code, untrusted_));
  if (raw == nullptr) return fail("SQLite: an empty statement");
  return statement;
}

Status SqliteDatabase::close() {
  sqlite3* raw = database_.release();
  const int code = sqlite3_close(raw);
  if (code == SQLITE_OK) return ok_status();
  database_.reset(raw);
  return fail(sqlite_error_text(raw, code, untrusted_));
}

}  // namespace qeb
