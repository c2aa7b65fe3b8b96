// A library named libsqlite3.so.0 that has none of SQLite's entry points: found first through
// LD_LIBRARY_PATH, it is what the program loads in place of SQLite.
extern "C" int qeb_sqlite_stand_in() { return 0; }
