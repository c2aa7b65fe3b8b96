#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>

#include "base/shared_library.hpp"

// SQLITE_OPEN_NOFOLLOW, which the stores are opened with, came with SQLite 3.31.0; an older
// library would ignore it.
#define QEB_SQLITE_MINIMUM_VERSION 3031000
#define QEB_SQLITE_MINIMUM_TEXT "3.31.0"
#if SQLITE_VERSION_NUMBER < QEB_SQLITE_MINIMUM_VERSION
#error "SQLite 3.31.0 or later is needed"
#endif

namespace qeb {
namespace {

// The SQLite entry points the program uses, reached through dlopen at the first store opened, so
// that runs without a proof store (--verify above all) never load the library.
struct LibSqlite {
  decltype(&sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_close_v2) close_v2 = nullptr;
  decltype(&sqlite3_column_blob) column_blob = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_type) column_type = nullptr;
  decltype(&sqlite3_db_config) db_config = nullptr;
  decltype(&sqlite3_errcode) errcode = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;
  decltype(&sqlite3_errstr) errstr = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_extended_result_codes) extended_result_codes = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_limit) limit = nullptr;
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_libversion_number) libversion_number = nullptr;
  std::string load_error;  // empty when every entry point is there and the version will do
};

LibSqlite load_sqlite() {
  LibSqlite api;
  void* library = open_shared_library("libsqlite3.so.0", "libsqlite3", api.load_error);
  if (library == nullptr) return api;
  if (!(resolve_symbol(library, "sqlite3_bind_blob", api.bind_blob) &&
        resolve_symbol(library, "sqlite3_bind_int64", api.bind_int64) &&
        resolve_symbol(library, "sqlite3_bind_text", api.bind_text) &&
        resolve_symbol(library, "sqlite3_close", api.close) &&
        resolve_symbol(library, "sqlite3_close_v2", api.close_v2) &&
        resolve_symbol(library, "sqlite3_column_blob", api.column_blob) &&
        resolve_symbol(library, "sqlite3_column_bytes", api.column_bytes) &&
        resolve_symbol(library, "sqlite3_column_int64", api.column_int64) &&
        resolve_symbol(library, "sqlite3_column_text", api.column_text) &&
        resolve_symbol(library, "sqlite3_column_type", api.column_type) &&
        resolve_symbol(library, "sqlite3_db_config", api.db_config) &&
        resolve_symbol(library, "sqlite3_errcode", api.errcode) &&
        resolve_symbol(library, "sqlite3_errmsg", api.errmsg) &&
        resolve_symbol(library, "sqlite3_errstr", api.errstr) &&
        resolve_symbol(library, "sqlite3_exec", api.exec) &&
        resolve_symbol(library, "sqlite3_extended_result_codes", api.extended_result_codes) &&
        resolve_symbol(library, "sqlite3_finalize", api.finalize) &&
        resolve_symbol(library, "sqlite3_limit", api.limit) &&
        resolve_symbol(library, "sqlite3_open_v2", api.open_v2) &&
        resolve_symbol(library, "sqlite3_prepare_v2", api.prepare_v2) &&
        resolve_symbol(library, "sqlite3_reset", api.reset) &&
        resolve_symbol(library, "sqlite3_step", api.step) &&
        resolve_symbol(library, "sqlite3_libversion_number", api.libversion_number))) {
    api.load_error = "cannot load libsqlite3: missing symbols";
  } else if (const int version = api.libversion_number(); version < QEB_SQLITE_MINIMUM_VERSION) {
    api.load_error = "SQLite " QEB_SQLITE_MINIMUM_TEXT " or later is needed, found " +
                     std::to_string(version / 1000000) + "." +
                     std::to_string(version / 1000 % 1000) + "." + std::to_string(version % 1000);
  }
  return api;
}

// The library, loaded on the first call; a library that cannot be used stops the run.
const LibSqlite& sqlite() {
  static const LibSqlite instance = load_sqlite();
  if (!instance.load_error.empty()) throw InternalError(instance.load_error);
  return instance;
}

// SQLite's message for `code`, with the database's own when it has one. Out of memory stops the
// run, except while reading a file that is not trusted: SQLite reports some damaged files (a
// schema that does not parse, say) as SQLITE_NOMEM, and its allocations there are bounded by the
// connection's limits, so the file is refused instead.
std::string sqlite_error_text(sqlite3* database, int code, bool untrusted) {
  if (code == SQLITE_NOMEM) {
    if (!untrusted) throw InternalError("SQLite: out of memory");
    return "out of memory reading the file (SQLite reports some damaged files so)";
  }
  std::string text = sqlite().errstr(code);
  if (database != nullptr && sqlite().errcode(database) == code) {
    const char* message = sqlite().errmsg(database);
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

void SqliteCloser::operator()(sqlite3* database) const { sqlite().close_v2(database); }

void SqliteFinalizer::operator()(sqlite3_stmt* statement) const { sqlite().finalize(statement); }

Status SqliteStatement::checked(int code) const {
  if (code == SQLITE_OK) return ok_status();
  return fail(sqlite_error_text(database_, code, untrusted_));
}

Status SqliteStatement::bind_int64(int index, std::int64_t value) {
  return checked(sqlite().bind_int64(statement_.get(), index, value));
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  return checked(sqlite().bind_text(statement_.get(), index, value.data(),
                                    checked_length(value.size()), SQLITE_TRANSIENT));
}

Status SqliteStatement::bind_blob(int index, ByteView value) {
  return checked(sqlite().bind_blob(statement_.get(), index, value.data(),
                                    checked_length(value.size()), SQLITE_TRANSIENT));
}

Result<bool> SqliteStatement::step() {
  const int code = sqlite().step(statement_.get());
  if (code == SQLITE_ROW) return ok(true);
  if (code == SQLITE_DONE) return ok(false);
  return fail(sqlite_error_text(database_, code, untrusted_));
}

Status SqliteStatement::reset() {
  // sqlite3_reset repeats the error of the last step; that step has reported it already.
  sqlite().reset(statement_.get());
  return ok_status();
}

SqliteType SqliteStatement::column_type(int index) const {
  switch (sqlite().column_type(statement_.get(), index)) {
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
  return sqlite().column_int64(statement_.get(), index);
}

std::string_view SqliteStatement::column_text(int index) const {
  const auto* text = sqlite().column_text(statement_.get(), index);
  if (text == nullptr) {
    if (sqlite().errcode(database_) == SQLITE_NOMEM) throw InternalError("SQLite: out of memory");
    return {};
  }
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite().column_bytes(statement_.get(), index))};
}

ByteView SqliteStatement::column_blob(int index) const {
  const void* blob = sqlite().column_blob(statement_.get(), index);
  const int size = sqlite().column_bytes(statement_.get(), index);
  if (blob == nullptr) {
    if (size != 0 || sqlite().errcode(database_) == SQLITE_NOMEM) {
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
  const int code = sqlite().open_v2(path.c_str(), &raw, flags, nullptr);
  const bool untrusted = mode == SqliteOpenMode::kReadOnly;
  SqliteDatabase database(raw, untrusted);
  if (raw == nullptr) throw InternalError("SQLite: out of memory");
  if (code != SQLITE_OK) return fail(sqlite_error_text(raw, code, untrusted));
  sqlite().extended_result_codes(raw, 0);
  if (untrusted) {
    // What a file may make SQLite hold: no text or blob above kSqliteUntrustedValueBytes, no
    // statement deeper than SQLite's defaults, no attached databases.
    sqlite().limit(raw, SQLITE_LIMIT_LENGTH, kSqliteUntrustedValueBytes);
    sqlite().limit(raw, SQLITE_LIMIT_ATTACHED, 0);
    sqlite().db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  }
  return database;
}

Status SqliteDatabase::execute(const std::string& sql) {
  const int code = sqlite().exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) return ok_status();
  return fail(sqlite_error_text(database_.get(), code, untrusted_));
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite().prepare_v2(database_.get(), sql.data(), checked_length(sql.size()), &raw, nullptr);
  SqliteStatement statement(database_.get(), raw, untrusted_);
  if (code != SQLITE_OK) return fail(sqlite_error_text(database_.get(), code, untrusted_));
  if (raw == nullptr) return fail("SQLite: an empty statement");
  return statement;
}

Status SqliteDatabase::close() {
  sqlite3* raw = database_.release();
  const int code = sqlite().close(raw);
  if (code == SQLITE_OK) return ok_status();
  database_.reset(raw);
  return fail(sqlite_error_text(raw, code, untrusted_));
}

}  // namespace qeb
