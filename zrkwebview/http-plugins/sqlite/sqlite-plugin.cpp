/*
 * Runs SQLite commands for web pages. invoke() picks a static handler by command name; the handler
 * checks its payload first, and only then asks a process-wide registry for the connection
 * belonging to the path. Commands naming one path share one connection, so a handler holds the
 * entry's lock for as long as it works on the database. Running a statement and reading rows share
 * one preparation step and differ in how they answer: JSON with a change count, or rows as
 * MessagePack. The registry's lock and an entry's lock are never held together: looking up the
 * entry ends before its use begins.
 */
#include "zrkwebview/http-plugins/sqlite/sqlite-plugin.h"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zrksqlite/sqlite-db.h"
#include "zrksqlite/statement.h"
#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http-plugins/sqlite/msgpack-rows.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;
using payload::boolOr;
using payload::stringOr;

// registryLock guards the map and also the filling in of an entry's connection and error text,
// which openOrGet() does while holding it. It does not cover statements; those run under the
// entry's own lock.
struct Registry {
  std::mutex registryLock;
  std::unordered_map<std::string, std::shared_ptr<SqliteDbEntry>> map;
};

// Built on first use, which C++ makes safe between threads, so no start-up order matters.
Registry& registry() {
  static Registry instance;
  return instance;
}

// The parameters of "execute" and "query": empty when the page sent none ("has_params" not true).
// A reply is set instead when the body is refused.
struct Params {
  // An absent value and an empty array differ: without a value execute() hands the SQL straight to
  // the connection, while an empty array still takes the prepared statement path with nothing to
  // bind.
  std::optional<json> values;
  std::shared_ptr<http::HttpResponse> refusal;
};

// Either refusal is set, or values says what to bind; both stay empty when no parameters were
// announced, and the request body is then not read at all.
Params readParams(const json& payload, http::HttpRequest* request) {
  Params params;
  if (!boolOr(payload, "has_params", false)) return params;
  const std::string body = payload::readRequestBody(request);
  if (body.empty()) {
    params.refusal = replies::error(400, "Body is empty");
    return params;
  }
  json values;
  try {
    // The strict flag makes bytes left over after the first MessagePack value an error, so a body
    // must be exactly one value. The catch below turns a malformed body into a 400 reply instead
    // of letting the exception leave the handler.
    values = json::from_msgpack(body, true);
  } catch (const json::exception& e) {
    params.refusal = replies::error(400, e.what());
    return params;
  }
  if (!values.is_array()) {
    params.refusal = replies::error(400, "Body is not an array");
    return params;
  }
  params.values = std::move(values);
  return params;
}

// Binds element i of the array to parameter i + 1, by the element's JSON type.
void bindParams(zrksqlite::Bindable& statement, const json& values) {
  // SQLite numbers parameters from 1, while the array counts from 0: for ["a", 7], "a" goes to
  // parameter 1 and 7 to parameter 2.
  int index = 1;
  for (const json& value : values) {
    switch (value.type()) {
      case json::value_t::string:
        statement.bindText(index, value.get_ref<const std::string&>());
        break;
      case json::value_t::number_integer:
        statement.bindInt64(index, value.get<int64_t>());
        break;
      // For example 18446744073709551615, the largest unsigned value, is bound as -1, while
      // anything up to 9223372036854775807 keeps its value.
      case json::value_t::number_unsigned:
        // A value above the signed range wraps, as SQLite has no unsigned integers.
        statement.bindInt64(index, static_cast<int64_t>(value.get<uint64_t>()));
        break;
      case json::value_t::number_float:
        statement.bindDouble(index, value.get<double>());
        break;
      // SQLite has no boolean type, so true and false are stored as the integers 1 and 0.
      case json::value_t::boolean:
        statement.bindInt(index, value.get<bool>() ? 1 : 0);
        break;
      // Only the bytes are bound: a MessagePack extension type's number, which the JSON library
      // keeps as a subtype beside them, is dropped.
      case json::value_t::binary: {
        const auto& bytes = value.get_binary();
        statement.bindBlob(index, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        break;
      }
      // Null, arrays and objects inside the parameter array end up here; the exception leaves
      // before the statement has run.
      default:
        throw std::runtime_error("Unsupported param type");
    }
    ++index;
  }
}

// The wording shared by the commands that need a connection; open() alone appends the stored
// reason to it.
std::string couldNotOpen(const std::string& path) { return "Could not open the database: " + path; }

// A NUL would end the text where SQLite reads it: the rest of a statement would be dropped
// unseen, and a name would be read as a shorter one.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// While a statement runs on the connection, a page that gives the request up stops it: SQLite
// asks every few thousand steps, and the statement ends as interrupted.
class StopWhenCancelled {
 public:
  // SQLite keeps one progress handler per connection, so an instance must be made while the
  // entry's lock is held, or two commands would replace each other's handler. The handler is asked
  // about every 1000 virtual machine instructions. Without a connection or a request nothing is
  // installed.
  StopWhenCancelled(sqlite3* db, http::HttpRequest* request) : db_(db), request_(request) {
    if (db_ != nullptr && request_ != nullptr) sqlite3_progress_handler(db_, 1000, &StopWhenCancelled::ask, this);
  }
  // Takes the handler away before `this` is gone; SQLite would otherwise call ask() with a
  // dangling pointer during the next command on this connection.
  ~StopWhenCancelled() {
    if (db_ != nullptr && request_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  // SQLite holds the address of this very object, so a copy would remove the handler while the
  // first object still relies on it.
  StopWhenCancelled(const StopWhenCancelled&) = delete;
  StopWhenCancelled& operator=(const StopWhenCancelled&) = delete;
  // Also asked after a failure, to tell a statement stopped by the page from one that failed by
  // itself.
  bool stopped() const { return request_ != nullptr && request_->isCancelled(); }

 private:
  // A result other than zero makes SQLite abandon the running statement, which then fails with its
  // interrupt error.
  static int ask(void* self) { return static_cast<StopWhenCancelled*>(self)->stopped() ? 1 : 0; }
  sqlite3* db_;
  http::HttpRequest* request_;
};

// What "execute" and "query" check and open before their statement runs, in this order: the
// statement, the database's path, the parameters, then the database itself. Returns the reply that
// refuses the request, or nothing when the statement may run.
struct StatementRequest {
  // Filled step by step by readStatementRequest(). The handlers keep it for their whole run: entry
  // owns the mutex they lock, so it must outlive their lock guard.
  std::string sql;
  Params params;
  std::shared_ptr<SqliteDbEntry> entry;
};

// A null result promises that sql is not empty, that the parameters were read and that
// entry->database is set, so callers use the connection without another check.
std::shared_ptr<http::HttpResponse> readStatementRequest(const json& payload, http::HttpRequest* request,
                                                         StatementRequest& out) {
  out.sql = stringOr(payload, "sql");
  if (out.sql.empty()) return replies::error(400, "SQL is empty");
  if (holdsNul(out.sql)) return replies::error(400, "SQL contains a NUL character");
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(500, "Path is empty");
  out.params = readParams(payload, request);
  if (out.params.refusal) return out.params.refusal;
  // Opening comes last because it may create the database file: a request refused for its SQL,
  // path or parameters leaves no file and no registry entry behind.
  out.entry = SqliteDbRegistry::openOrGet(path);
  if (!out.entry->database) return replies::error(466, couldNotOpen(path));
  return nullptr;
}

std::shared_ptr<http::HttpResponse> cancelledReply() {
  return replies::error(400, "The request was cancelled");
}

}  // namespace

// --- Registry ------------------------------------------------------------------------------------

std::shared_ptr<SqliteDbEntry> SqliteDbRegistry::openOrGet(const std::string& path) {
  Registry& r = registry();
  std::lock_guard guard(r.registryLock);
  // operator[] adds an empty slot for a new path, and the reference lets the lines below fill it
  // in place. The key is the path as given, even where the file name gets a "./" in front.
  std::shared_ptr<SqliteDbEntry>& slot = r.map[path];
  if (!slot) slot = std::make_shared<SqliteDbEntry>();
  // A failed open leaves an entry without a connection, so the next command for that path tries
  // again. The lock is held throughout, so two commands cannot both open one path; commands for
  // other paths wait meanwhile too.
  if (!slot->database) {
    // SQLite reads a name beginning "file:" as a URI; a page's path always names a file.
    const std::string fileName = path.rfind("file:", 0) == 0 ? "./" + path : path;
    // The failure is stored, not thrown: callers see a null database and choose their own reply.
    try {
      slot->database = zrksqlite::SQLiteDB::open(
          fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, true, 5000);
    } catch (const zrksqlite::SQLiteException& e) {
      slot->openError = e.what();
    }
  }
  return slot;
}

bool SqliteDbRegistry::remove(const std::string& path) {
  // Declared outside the inner block so that it outlives the lock guard; dropping the last
  // reference inside would close the connection with the whole registry locked.
  std::shared_ptr<SqliteDbEntry> removed;
  {
    Registry& r = registry();
    std::lock_guard guard(r.registryLock);
    auto it = r.map.find(path);
    if (it == r.map.end()) return false;
    removed = std::move(it->second);
    r.map.erase(it);
  }
  // The connection closes here, outside the lock, unless a command still uses it; then it closes
  // when that command lets go of the entry.
  return true;
}

// --- Commands ------------------------------------------------------------------------------------

std::shared_ptr<Vesk::TObject> SqlitePlugin::invoke(const std::string& command,
                                                    zrk::Webview* webview,
                                                    http::HttpResponseConnection* connection,
                                                    http::HttpRequest* request,
                                                    const nlohmann::json& payload) {
  (void)connection;
  // The keys are the names a page sends, all in lower case, so hasTable() answers to "hastable".
  const CommandTable table{
      {"open", handlerOf(&SqlitePlugin::open)},
      {"close", handlerOf(&SqlitePlugin::close)},
      {"execute", handlerOf(&SqlitePlugin::execute)},
      {"query", handlerOf(&SqlitePlugin::query)},
      {"hastable", handlerOf(&SqlitePlugin::hasTable)},
      {"hascolumn", handlerOf(&SqlitePlugin::hasColumn)},
      {"sqlite_version", handlerOf(&SqlitePlugin::sqliteVersion)},
      {"sqlite_features", handlerOf(&SqlitePlugin::sqliteFeatures)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

// Opening a path that already has a connection changes nothing and answers true again.
std::shared_ptr<http::HttpResponse> SqlitePlugin::open(const json& payload, http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(404, "Path is empty");
  const std::shared_ptr<SqliteDbEntry> entry = SqliteDbRegistry::openOrGet(path);
  if (!entry->database) {
    return replies::error(500, couldNotOpen(path) + " [" + entry->openError + "]");
  }
  return replies::json(true);
}

// Answers false for a path with no entry. A path whose open failed still has one, so closing it
// answers true.
std::shared_ptr<http::HttpResponse> SqlitePlugin::close(const json& payload, http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(404, "Path is empty");
  return replies::json(SqliteDbRegistry::remove(path));
}

// A statement that fails in SQLite is an ordinary answer here, with "result" false and the full
// message, while refusals of the request itself go out as error replies.
std::shared_ptr<http::HttpResponse> SqlitePlugin::execute(const json& payload,
                                                          http::HttpRequest* request) {
  StatementRequest asked;
  if (auto refusal = readStatementRequest(payload, request, asked)) return refusal;
  const std::string& sql = asked.sql;
  const Params& params = asked.params;
  const std::shared_ptr<SqliteDbEntry>& entry = asked.entry;
  // Waits for any other command using this connection. The declaration order matters: the watch
  // below is destroyed first, then the lock is released, and only then may the entry go.
  std::lock_guard guard(entry->entryLock);
  zrksqlite::SQLiteDB& db = *entry->database;
  StopWhenCancelled watch(db.handle(), request);
  int64_t changes = 0;
  try {
    if (!params.values) {
      changes = db.execute(sql);
    } else {
      zrksqlite::Statement statement = db.prepareStatement(sql);
      bindParams(statement, *params.values);
      changes = statement.execute();
    }
  } catch (const zrksqlite::SQLiteException& e) {
    // Checked first, since an interrupted statement arrives as the same exception type as any
    // other SQLite failure.
    if (watch.stopped()) return cancelledReply();
    return replies::json(json{{"result", false}, {"error", e.fullMessage()}});
  }
  // Read before the lock is released, so no other command on this entry can insert a row in
  // between and change the answer.
  const int64_t lastRow = db.lastInsertRowId();
  return replies::json(json{{"result", true},
                        {"rows", static_cast<int32_t>(changes)},
                        {"lastRow", lastRow}});
}

std::shared_ptr<http::HttpResponse> SqlitePlugin::query(const json& payload,
                                                        http::HttpRequest* request) {
  StatementRequest asked;
  if (auto refusal = readStatementRequest(payload, request, asked)) return refusal;
  const std::string& sql = asked.sql;
  const Params& params = asked.params;
  const std::shared_ptr<SqliteDbEntry>& entry = asked.entry;
  std::lock_guard guard(entry->entryLock);
  // Made before the prepared query, hence destroyed after it, and both are gone before the lock is
  // released.
  StopWhenCancelled watch(entry->database->handle(), request);
  zrksqlite::Query query = entry->database->prepareQuery(sql);
  if (params.values) bindParams(query, *params.values);
  std::string body;
  try {
    // The rows are held whole until they go: no more of them than one reply may hold.
    body = sqlite::writeRowsAsMsgpack(query, http::maxHeldReplyBytes());
  } catch (const sqlite::RowsTooLarge& e) {
    // RowsTooLarge is a std::exception as well, so this handler must stay ahead of the general one
    // to turn the size limit into a 400 reply.
    return replies::error(400, e.what());
  } catch (const std::exception&) {
    // Failures other than a cancelled request are passed on to the caller unchanged.
    if (watch.stopped()) return cancelledReply();
    throw;
  }
  return replies::bytes(std::move(body));
}

// The names are checked before the registry is asked, so a refused request opens nothing. A valid
// one does open the path, even when no command has named it before.
std::shared_ptr<http::HttpResponse> SqlitePlugin::hasTable(const json& payload,
                                                           http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(500, "Path is empty");
  const std::string table = stringOr(payload, "table");
  if (table.empty()) return replies::error(500, "table name is empty");
  if (holdsNul(table)) return replies::error(400, "The table name contains a NUL character");
  const std::shared_ptr<SqliteDbEntry> entry = SqliteDbRegistry::openOrGet(path);
  if (!entry->database) return replies::error(466, couldNotOpen(path));
  std::lock_guard guard(entry->entryLock);
  return replies::json(entry->database->hasTable(table.c_str()));
}

std::shared_ptr<http::HttpResponse> SqlitePlugin::hasColumn(const json& payload,
                                                            http::HttpRequest*) {
  const std::string path = payload::pathOr(payload, "path");
  if (path.empty()) return replies::error(500, "Path is empty");
  const std::string table = stringOr(payload, "table");
  const std::string column = stringOr(payload, "column");
  if (table.empty() || column.empty()) {
    return replies::error(500, "table or column name is empty");
  }
  if (holdsNul(table) || holdsNul(column)) {
    return replies::error(400, "The table or column name contains a NUL character");
  }
  const std::shared_ptr<SqliteDbEntry> entry = SqliteDbRegistry::openOrGet(path);
  if (!entry->database) return replies::error(466, couldNotOpen(path));
  // A lookup uses the same connection as running statements, so it waits its turn like them.
  std::lock_guard guard(entry->entryLock);
  return replies::json(entry->database->hasColumn(table.c_str(), column.c_str()));
}

std::shared_ptr<http::HttpResponse> SqlitePlugin::sqliteVersion(const json&, http::HttpRequest*) {
  return replies::text(zrksqlite::sqliteVersion());
}

std::shared_ptr<http::HttpResponse> SqlitePlugin::sqliteFeatures(const json&, http::HttpRequest*) {
  json options = json::array();
  for (int i = 0;; ++i) {
    // SQLite returns null once the index is past its last compile option, which is the loop's only
    // way out.
    const char* option = sqlite3_compileoption_get(i);
    if (option == nullptr) break;
    options.push_back(option);
  }
  return replies::json(options);
}

void registerSqlitePlugin() {
  registerPluginOnce<SqlitePlugin>("sqlite", "SQLite Database Plugin", "1.0.0");
}

}  // namespace zrk::plugin
