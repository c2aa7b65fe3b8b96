// A thin layer over SQLite (libsqlite3): a database handle and prepared statements that close and
// finalize themselves, and failures as values that carry SQLite's own message. Out of memory in
// SQLite is a fault of the run (InternalError), never a value, except on a database opened
// read-only, whose file is not trusted: SQLite reports some damaged files as out of memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qeb {

struct SqliteCloser {
  void operator()(sqlite3* database) const;
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};

// The type SQLite gives a value of a row.
enum class SqliteType : std::uint8_t { kInteger, kFloat, kText, kBlob, kNull };

// A prepared statement of one database. Its column readers are valid on a row that step() gave,
// and the views they return until the next step(), reset() or the statement's end.
class SqliteStatement {
 public:
  Status bind_int64(int index, std::int64_t value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, ByteView value);

  // Runs the statement up to its next row: true when there is one, false when it is done.
  Result<bool> step();
  // Makes the statement ready to run again, its bindings kept.
  Status reset();

  SqliteType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  // The text or the bytes of a column (valid until the next step or reset).
  std::string_view column_text(int index) const;
  ByteView column_blob(int index) const;

 private:
  friend class SqliteDatabase;
  SqliteStatement(sqlite3* database, sqlite3_stmt* statement, bool untrusted)
      : database_(database), untrusted_(untrusted), statement_(statement) {}
  Status checked(int code) const;

  sqlite3* database_;  // borrowed: the statement never outlives its database
  bool untrusted_;
  std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement_;
};

enum class SqliteOpenMode : std::uint8_t {
  kReadWrite,  // an existing (possibly empty) file of this program's, read and written
  // An existing file, never written (SQLITE_OPEN_READONLY) and not trusted: SQLite's defensive
  // mode, no attached databases, no value above kSqliteUntrustedValueBytes.
  kReadOnly,
};

// The largest text or blob that SQLite reads from an untrusted file.
inline constexpr int kSqliteUntrustedValueBytes = 256 << 20;

class SqliteDatabase {
 public:
  // Opens the database file at `path`; never creates one (a missing file is an error). The
  // error is SQLite's message.
  static Result<SqliteDatabase> open(const std::filesystem::path& path, SqliteOpenMode mode);

  // Runs one or more statements that return no rows.
  Status execute(const std::string& sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // Closes the database and reports a failure to do so (sqlite3_close_v2 otherwise in the
  // destructor, unchecked). Every statement must have ended first.
  Status close();

 private:
  SqliteDatabase(sqlite3* database, bool untrusted) : database_(database), untrusted_(untrusted) {}
  std::unique_ptr<sqlite3, SqliteCloser> database_;
  bool untrusted_ = false;
};

}  // namespace qeb
