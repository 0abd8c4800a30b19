// The "sqlite" plugin driven through its invoke, as the plugin handler calls it: statuses and
// texts of every command, MessagePack parameters and rows, and the database registry.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrksqlite/sqlite-db.h"
#include "zrkwebview/http-plugins/sqlite/msgpack-rows.h"
#include "zrkwebview/http-plugins/sqlite/sqlite-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using json = nlohmann::json;
using zrk::plugin::SqlitePlugin;

using Reply = pel::test::PluginReply;

// Request and reply bodies travel as strings, so the MessagePack bytes are copied by range, which
// keeps NUL bytes. The array [7] becomes the two bytes 0x91 0x07.
std::string packed(const json& value) {
  const std::vector<uint8_t> bytes = json::to_msgpack(value);
  return std::string(bytes.begin(), bytes.end());
}

// Each test gets a scratch folder of its own, but the databases sit in a registry reached through
// static calls, not in plugin_. The fixture therefore records each path that a command names and
// removes those entries itself when the test ends.
class SqlitePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pel-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The registry entries go before the folder, while the files behind them still exist. opened_
    // holds a path once per command that named it, and a test may already have closed it, so
    // remove is also called for paths that are no longer registered.
    for (const auto& path : opened_) zrk::plugin::SqliteDbRegistry::remove(path);
    std::filesystem::remove_all(dir_);
  }

  // Registry entries are told apart by the spelling of the path, so tests that mean the same
  // connection must build the name the same way. No folder is created here: "later/d.db" needs its
  // folder made separately.
  std::string file(const std::string& name) { return dir_ + "/" + name; }

  // Runs a command; `body` (when given) is the raw request body, delivered in the given pieces.
  Reply run(const std::string& command, json payload,
            std::optional<std::vector<std::string>> bodyPieces = std::nullopt) {
    // The path is noted before the command runs, because an open that fails leaves a registry
    // entry too. A path of another type, such as the number 5, is passed on to the plugin but not
    // recorded.
    if (payload.is_object() && payload.contains("path") && payload["path"].is_string()) {
      opened_.push_back(payload["path"]);
    }
    // The command and its payload go straight to invoke, so the request matters only for the body
    // it carries.
    pel::test::FakeRequest request("POST", "https://app.local/plugin");
    // Without pieces the request is left as constructed. That differs from one empty piece, which
    // the status table uses to get "Body is empty".
    if (bodyPieces) request.withBodyPieces(*bodyPieces);
    auto result = plugin_.invoke(command, nullptr, nullptr, &request, payload);
    return pel::test::replyOf(result);
  }

  // No "has_params" is sent, so every statement in the text runs. Use this one for scripts such as
  // a CREATE followed by an INSERT.
  Reply exec(const std::string& path, const std::string& sql) {
    return run("execute", {{"path", path}, {"sql", sql}});
  }
  // The parameters must be a JSON array, one element per placeholder from the left. Only the first
  // statement of the text runs on this route.
  Reply execWith(const std::string& path, const std::string& sql, const json& params) {
    return run("execute", {{"path", path}, {"sql", sql}, {"has_params", true}},
               std::vector<std::string>{packed(params)});
  }
  json queryRows(const std::string& path, const std::string& sql,
                 std::optional<json> params = std::nullopt) {
    json payload{{"path", path}, {"sql", sql}};
    std::optional<std::vector<std::string>> body;
    if (params) {
      payload["has_params"] = true;
      body = std::vector<std::string>{packed(*params)};
    }
    Reply r = run("query", payload, body);
    // A function that returns a value can't use ASSERT, so a failed query is reported here and
    // yields a null JSON. That never equals the arrays the callers expect, and the body of an
    // error reply is not parsed as MessagePack.
    EXPECT_EQ(r.status, 200) << r.message;
    EXPECT_EQ(r.mime, "application/octet-stream");
    return r.status == 200 ? json::from_msgpack(r.body) : json();
  }

  SqlitePlugin plugin_;
  std::string dir_;
  std::vector<std::string> opened_;
};

// Every refusal of every command, with its status and text, and the replies without data.
TEST_F(SqlitePluginTest, StatusesOfEveryCommand) {
  const std::string db = file("a.db");
  const std::string missing = file("no-such-folder/x.db");
  struct Case {
    const char* command;
    json payload;
    // No value means the request gets no body at all, while an empty string is a body of zero
    // bytes.
    std::optional<std::string> body;
    int status;
    std::string text;  // status text, or the JSON body of a 200
  };
  // The rows run from top to bottom against one registry, so their order matters. Earlier commands
  // open db and leave a failed entry for missing, which is why the first "close" of each answers
  // true and the second "close" of db answers false. Moving the "close" rows up would change their
  // answers.
  const std::vector<Case> cases = {
      {"open", json::object(), {}, 404, "Path is empty"},
      {"open", {{"path", 5}}, {}, 404, "Path is empty"},
      {"close", {{"path", ""}}, {}, 404, "Path is empty"},
      {"execute", json::object(), {}, 400, "SQL is empty"},  // the SQL is tested first
      {"execute", {{"sql", "SELECT 1"}}, {}, 500, "Path is empty"},
      {"query", {{"path", db}}, {}, 400, "SQL is empty"},
      {"query", {{"sql", "SELECT 1"}, {"path", json::array()}}, {}, 500, "Path is empty"},
      {"hastable", {{"table", "t"}}, {}, 500, "Path is empty"},
      {"hastable", {{"path", db}}, {}, 500, "table name is empty"},
      {"hascolumn", {{"path", db}, {"table", "t"}}, {}, 500, "table or column name is empty"},
      {"hascolumn", {{"path", db}, {"column", "c"}}, {}, 500, "table or column name is empty"},
      {"execute", {{"path", missing}, {"sql", "SELECT 1"}}, {}, 466,
       "Could not open the database: " + missing},
      {"query", {{"path", missing}, {"sql", "SELECT 1"}}, {}, 466,
       "Could not open the database: " + missing},
      {"hastable", {{"path", missing}, {"table", "t"}}, {}, 466,
       "Could not open the database: " + missing},
      {"hascolumn", {{"path", missing}, {"table", "t"}, {"column", "c"}}, {}, 466,
       "Could not open the database: " + missing},
      {"open", {{"path", missing}}, {}, 500,
       "Could not open the database: " + missing + " [SQLITE_CANTOPEN]"},
      // Parameter bodies are checked before the database is opened.
      {"execute", {{"path", missing}, {"sql", "SELECT ?"}, {"has_params", true}}, "", 400,
       "Body is empty"},
      {"query", {{"path", db}, {"sql", "SELECT ?"}, {"has_params", true}}, packed({{"a", 1}}),
       400, "Body is not an array"},
      {"execute", {{"path", db}, {"sql", "SELECT ?"}, {"has_params", true}},
       packed(json::array({json()})), 400, "Unsupported param type"},
      {"query", {{"path", db}, {"sql", "SELECT ?"}, {"has_params", true}},
       packed(json::array({json::array({1})})), 400, "Unsupported param type"},
      {"execute", {{"path", db}, {"sql", "SELECT ?"}, {"has_params", true}},
       packed(json::array({1, 2})), 400, "sqlite3_bind_int64() error: column index out of range"},
      // A SQLite error of "execute" is a result, not a failure; "query" fails with the message.
      {"execute", {{"path", db}, {"sql", "SELEC 1"}}, {}, 200,
       R"j({"error":"near \"SELEC\": syntax error (1)","result":false})j"},
      {"execute", {{"path", db}, {"sql", "SELEC ?"}, {"has_params", true}}, packed(json::array()),
       200, R"j({"error":"near \"SELEC\": syntax error (1)","result":false})j"},
      {"query", {{"path", db}, {"sql", "SELEC 1"}}, {}, 400, "near \"SELEC\": syntax error"},
      {"query", {{"path", db}, {"sql", "SELECT 1 FROM \"no%stable\""}}, {}, 400,
       "no such table: no%stable"},
      {"open", {{"path", db}}, {}, 200, "true"},
      {"hastable", {{"path", db}, {"table", "sqlite_master"}}, {}, 200, "false"},
      {"hascolumn", {{"path", db}, {"table", "none"}, {"column", "c"}}, {}, 200, "false"},
      {"close", {{"path", db}}, {}, 200, "true"},
      {"close", {{"path", db}}, {}, 200, "false"},
      {"close", {{"path", missing}}, {}, 200, "true"},  // the failed entry existed
      {"close", {{"path", file("never-used.db")}}, {}, 200, "false"},
  };
  for (const Case& c : cases) {
    // All rows share the checks below, so the trace is what names the failing command and payload.
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    std::optional<std::vector<std::string>> body;
    if (c.body) body = std::vector<std::string>{*c.body};
    Reply r = run(c.command, c.payload, body);
    // Later checks read the status and texts, which mean something only when the plugin replied at
    // all.
    ASSERT_FALSE(r.none);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.mime, "application/json");
      // The body is compared as text, not as parsed JSON, so spacing and key order count. The JSON
      // library sorts object keys, hence "error" before "result" and "lastRow" before "rows".
      EXPECT_EQ(r.body, c.text);
    } else {
      EXPECT_EQ(r.message, c.text);
    }
  }
  // Opening may create a database file but not its parent folder, so the failed opens must leave
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(file("no-such-folder")));
  // An unknown command gives no reply, which is different from a reply with an error status.
  EXPECT_TRUE(run("no_such_command", {{"path", db}}).none);
}

TEST_F(SqlitePluginTest, MalformedParameterBodiesAnswer400WithTheLibraryText) {
  const std::string db = file("p.db");
  // The full body is 8 bytes: array head, string head for 6 characters, then "abcdef". Without the
  // last byte the string head promises 6 characters and only 5 follow.
  std::string truncated = packed(json::array({"abcdef"}));
  truncated.pop_back();
  // The three bodies break in different ways: one ends too early, one has a byte left over after a
  // complete empty array, and one is the byte 0xC1, which MessagePack never uses.
  for (const std::string& body : {truncated, packed(json::array()) + "x", std::string("\xc1")}) {
    Reply r = run("execute", {{"path", db}, {"sql", "SELECT 1"}, {"has_params", true}},
                  std::vector<std::string>{body});
    EXPECT_EQ(r.status, 400);
    // rfind with position 0 tests for a prefix. The rest of the text differs with the kind of
    // damage, so only the common start is compared.
    EXPECT_EQ(r.message.rfind("[json.exception.parse_error.", 0), 0u) << r.message;
  }
  // "has_params" counts only as a JSON true: 1 and "true" run without parameters, body unread.
  for (const json& flag : {json(1), json("true"), json(nullptr)}) {
    // This body would be refused if it were parsed: "n" alone is a complete small integer and the
    // other characters would be left over. A normal result therefore shows that it was not used.
    Reply r = run("execute", {{"path", db}, {"sql", "SELECT 1"}, {"has_params", flag}},
                  std::vector<std::string>{"not msgpack"});
    EXPECT_EQ(r.body, R"({"lastRow":0,"result":true,"rows":0})") << flag.dump();
  }
}

// Each MessagePack type binds to its SQLite type, read back through "query".
TEST_F(SqlitePluginTest, ParametersBindByTheirMessagePackType) {
  const std::string db = file("types.db");
  // The column has no declared type, so SQLite stores each value as it was bound and typeof
  // reports the binding. A declared type could convert values on the way in.
  ASSERT_EQ(exec(db, "CREATE TABLE t(v)").status, 200);
  // Edge values are 18446744073709551615, which exceeds a signed 64-bit integer and comes back as
  // -1 with the same bits, the booleans, which SQLite keeps as 1 and 0, and the empty blob, which
  // must stay a blob although sqlite3_bind_blob turns a null pointer into NULL.
  const json params = json::array(
      {"text \xc3\xa9", -5, 7u, 18446744073709551615u, 2.5, true, false,
       json::binary({0x00, 0xFF, 0x10}), json::binary({})});
  for (const json& p : params) {
    Reply r = execWith(db, "INSERT INTO t(v) VALUES(?)", json::array({p}));
    ASSERT_EQ(r.status, 200) << r.message;
    EXPECT_EQ(json::parse(r.body)["result"], true);
  }
  const json rows = queryRows(db, "SELECT typeof(v) AS type, v FROM t ORDER BY rowid");
  const json expected = json::parse(R"([
    {"type":"text","v":"text é"}, {"type":"integer","v":-5}, {"type":"integer","v":7},
    {"type":"integer","v":-1}, {"type":"real","v":2.5}, {"type":"integer","v":1},
    {"type":"integer","v":0}, {"type":"blob","v":[0,255,16]}, {"type":"blob","v":[]}])");
  EXPECT_EQ(rows, expected);
  // A parameter without an element stays NULL; an empty array runs without bindings.
  EXPECT_EQ(queryRows(db, "SELECT ? AS a, ? AS b", json::array({3})),
            json::parse(R"([{"a":3,"b":null}])"));
  // In a column without a type the integer 7 never equals the text '7', so a count of 1 also shows
  // that the parameter was bound as a number in a WHERE clause.
  EXPECT_EQ(queryRows(db, "SELECT count(*) AS n FROM t WHERE v = ?", json::array({7})),
            json::parse(R"([{"n":1}])"));
}

TEST_F(SqlitePluginTest, ExecuteCountsChangesAndRunsTheWholeTextOnlyWithoutParameters) {
  const std::string db = file("x.db");
  ASSERT_EQ(exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)").body,
            R"({"lastRow":0,"result":true,"rows":0})");
  // "rows" is the count of the last statement, not the sum: two inserts of one row each give 1.
  // "lastRow" is 2 because column a is the rowid.
  EXPECT_EQ(exec(db, "INSERT INTO t(b) VALUES(1); INSERT INTO t(b) VALUES(2)").body,
            R"({"lastRow":2,"result":true,"rows":1})");
  // With parameters only the first statement of the text runs.
  EXPECT_EQ(execWith(db, "INSERT INTO t(b) VALUES(?); INSERT INTO t(b) VALUES(9)",
                     json::array({3}))
                .body,
            R"({"lastRow":3,"result":true,"rows":1})");
  // The update touches three rows but inserts none, so "lastRow" stays at 3 from the insert before
  // it.
  EXPECT_EQ(exec(db, "UPDATE t SET b = b + 1").body, R"({"lastRow":3,"result":true,"rows":3})");
  // SQLite's change count stays that of the last INSERT, UPDATE or DELETE after DDL.
  EXPECT_EQ(exec(db, "CREATE TABLE u(x)").body, R"({"lastRow":3,"result":true,"rows":3})");
  // The inserted 1, 2 and 3 were each raised by one. Had the second statement of the parameter
  // call run, its 9 would show up here as 10.
  EXPECT_EQ(queryRows(db, "SELECT b FROM t ORDER BY a"), json::parse(R"([{"b":2},{"b":3},{"b":4}])"));
  // A constraint failure while a bound statement runs is a failure of the command.
  Reply r = execWith(db, "INSERT INTO t(a, b) VALUES(?, 0)", json::array({1}));
  // Unlike the syntax errors in the status table, which "execute" reports inside a 200, this error
  // arises while stepping a prepared statement and gives a 400.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message.rfind("sqlite3_step() error: UNIQUE constraint failed", 0), 0u) << r.message;
}

TEST_F(SqlitePluginTest, RowsAreMapsByColumnName) {
  const std::string db = file("rows.db");
  // Two columns of one name give one member, the last column's value.
  EXPECT_EQ(queryRows(db, "SELECT 1 AS a, 2 AS a"), json::parse(R"([{"a":2}])"));
  EXPECT_EQ(queryRows(db, "SELECT x'00FF' AS b"), json::parse(R"([{"b":[0,255]}])"));
  // run is used instead of queryRows to see the raw body: a query without rows still answers with
  // a complete document, the single byte 0x90 for an empty array.
  Reply none = run("query", {{"path", db}, {"sql", "SELECT 1 WHERE 0"}});
  EXPECT_EQ(none.body, "\x90");
  // The JSON type follows each value's storage class, row by row.
  exec(db, "CREATE TABLE m(v); INSERT INTO m VALUES (1), ('1'), (1.5), (NULL)");
  // The untyped column keeps 1 and '1' apart, so the second row must come back as a string.
  EXPECT_EQ(queryRows(db, "SELECT v FROM m"), json::parse(R"([{"v":1},{"v":"1"},{"v":1.5},{"v":null}])"));
}

// The rows are written as MessagePack straight from SQLite; the bytes must be exactly those of
// the JSON library's writer for the same rows, across every width of every encoding.
TEST_F(SqlitePluginTest, RowBytesMatchTheJsonLibrarysWriter) {
  const std::string db = file("bytes.db");
  // The database is opened through the wrapper and not through a command, so no registry entry is
  // made and opened_ stays empty.
  auto open = zrksqlite::SQLiteDB::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false, 0);
  open->execute("CREATE TABLE v(x)");
  auto insert = open->prepareStatement("INSERT INTO v VALUES(?)");
  // The values sit on both sides of each change of integer width: 127 fits in one byte and 128
  // does not, -32 is the last one-byte negative, and 4294967296 is the first that needs eight
  // bytes of payload.
  const std::vector<int64_t> ints = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295LL,
                                     4294967296LL, INT64_MAX, -1, -32, -33, -128, -129,
                                     -32768, -32769, -2147483648LL, -2147483649LL, INT64_MIN};
  // One prepared statement serves all inserts; each bind replaces the value at index 1, as SQLite
  // counts placeholders from 1.
  for (int64_t i : ints) insert.bindInt64(1, i), insert.execute();
  // The JSON library writes a double in 32 bits when nothing is lost. 0.5, -3.25 and the largest
  // float qualify; 0.1, 1e300 and 1e-45 don't and take 64 bits.
  for (double d : {0.5, 0.1, 1e300, -3.25, 3.4028234663852886e38, 1e-45}) {
    insert.bindDouble(1, d), insert.execute();
  }
  // Text length heads change after 31, 255 and 65535 bytes, so each limit is tried with its
  // successor.
  for (size_t n : {0, 31, 32, 255, 256, 65535, 65536}) {
    insert.bindText(1, std::string(n, 'q')), insert.execute();
  }
  // Blobs are written as arrays of numbers, whose heads change after 15 and 65535 elements. Each
  // element 0x85 is 133, above 127, so it takes two bytes and not one.
  for (size_t n : {0, 15, 16, 200, 65536}) {
    insert.bindBlob(1, std::vector<uint8_t>(n, 0x85)), insert.execute();
  }
  insert.bindNull(1), insert.execute();
  // The twenty columns have nineteen distinct names, more than the 15 a one-byte map head can
  // hold. The second x overrides the first with 'dup', so the stored value is seen through the
  // empty name and y. Names are out of order on purpose of the comparison, as the JSON library
  // writes keys sorted. The quoted é matches no column, so SQLite reads it as a string.
  const std::string sql =
      "SELECT x, x AS \"\", 'c' AS z, 'dup' AS x, x AS y, 1 AS c01, 2 AS c02, 3 AS c03, 4 AS c04, "
      "5 AS c05, 6 AS c06, 7 AS c07, 8 AS c08, 9 AS c09, 10 AS c10, 11 AS c11, 12 AS c12, 13 AS "
      "c13, 14 AS c14, \"\xc3\xa9\" AS \"\xc3\xa9\" FROM v";

  // The same rows built as JSON, as a reader of the wrapper would.
  json expected = json::array();
  {
    auto query = open->prepareQuery(sql);
    const int n = query.columnCount();
    for (auto it = query.begin(); it != query.end(); ++it) {
      // The row starts as null and becomes an object on the first assignment. Assigning to a name
      // again replaces its value, which gives the rule that the last column of a name wins.
      json row;
      for (int c = 0; c < n; ++c) {
        const std::string name = it->columnName(c);
        switch (it->columnType(c)) {
          case SQLITE_INTEGER: row[name] = it->getInt64(c); break;
          case SQLITE_FLOAT: row[name] = it->getDouble(c); break;
          case SQLITE_TEXT: row[name] = it->getString(c); break;
          case SQLITE_BLOB: row[name] = it->getBlob(c); break;
          default: row[name] = nullptr; break;
        }
      }
      expected.push_back(row);
    }
  }
  // A fresh query is prepared because the writer needs to read the rows from the start.
  auto query = open->prepareQuery(sql);
  const std::string bytes = zrk::plugin::sqlite::writeRowsAsMsgpack(query);
  EXPECT_EQ(bytes, packed(expected));

  // More rows than fit a 16-bit array head.
  auto many = open->prepareQuery(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
      "SELECT i FROM n");
  // 70000 is above 65535, so the array head needs a 32-bit count.
  json manyRows = json::array();
  for (int i = 1; i <= 70000; ++i) manyRows.push_back({{"i", i}});
  EXPECT_EQ(zrk::plugin::sqlite::writeRowsAsMsgpack(many), packed(manyRows));
}

TEST_F(SqlitePluginTest, RegistryKeepsOneConnectionPerSpellingInWalMode) {
  const std::string db = file("w.db");
  // The doubled slash names the same file for the system but is a different text.
  const std::string other = dir_ + "//w.db";
  EXPECT_EQ(run("open", {{"path", db}}).body, "true");
  EXPECT_EQ(run("open", {{"path", db}}).body, "true");
  EXPECT_EQ(queryRows(db, "PRAGMA journal_mode"), json::parse(R"([{"journal_mode":"wal"}])"));
  // The timeout is in milliseconds and SQLite keeps it per connection, so it is read back through
  // the same path that was opened.
  EXPECT_EQ(queryRows(db, "PRAGMA busy_timeout"), json::parse(R"([{"timeout":5000}])"));
  exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  // The second spelling is a second connection to the same file.
  EXPECT_EQ(queryRows(other, "SELECT a FROM t"), json::parse(R"([{"a":1}])"));
  EXPECT_EQ(run("hastable", {{"path", other}, {"table", "t"}}).body, "true");
  // SQLite itself ignores case in table and column names; these two commands compare them exactly.
  EXPECT_EQ(run("hastable", {{"path", other}, {"table", "T"}}).body, "false");
  EXPECT_EQ(run("hascolumn", {{"path", other}, {"table", "t"}, {"column", "a"}}).body, "true");
  EXPECT_EQ(run("hascolumn", {{"path", other}, {"table", "t"}, {"column", "A"}}).body, "false");
  // Closing one spelling leaves the other entry in place, so both answer true.
  EXPECT_EQ(run("close", {{"path", db}}).body, "true");
  EXPECT_EQ(run("close", {{"path", other}}).body, "true");
  // A path that failed to open is tried again by the next command.
  const std::string later = file("later/d.db");
  // The parent folder doesn't exist yet. Once it is made, the same path must open, so the failed
  // entry must not block a new attempt.
  EXPECT_EQ(run("open", {{"path", later}}).status, 500);
  std::filesystem::create_directory(file("later"));
  EXPECT_EQ(run("open", {{"path", later}}).body, "true");
  EXPECT_TRUE(std::filesystem::exists(later));
}

// A path that begins "file:" names a file of that name, never a URI with options.
TEST_F(SqlitePluginTest, FileColonPathsNameFiles) {
  const std::string cwd = std::filesystem::current_path();
  // The name has to begin with "file:", which an absolute path can't do, so the test works from
  // inside its folder. The checks up to the return are non-fatal, so a failed one does not skip
  // restoring the working folder.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string uri = "file:u.db?mode=ro";
  // Read as a URI, the name would mean u.db opened read-only, and creating a table would fail.
  Reply r = exec(uri, "CREATE TABLE t(a)");
  EXPECT_EQ(r.body, R"({"lastRow":0,"result":true,"rows":0})") << r.message;
  EXPECT_TRUE(std::filesystem::exists(file("file:u.db?mode=ro")));
  EXPECT_FALSE(std::filesystem::exists(file("u.db")));
  // The path is relative, so it is closed while the working folder is still the one it was opened
  // in.
  run("close", {{"path", uri}});
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// Parameter bodies are read to the end, also when they arrive in short pieces.
TEST_F(SqlitePluginTest, ParameterBodyIsReadToItsEndInPieces) {
  const std::string db = file("big.db");
  const std::string text(50000, 'z');
  const std::string body = packed(json::array({text}));
  std::vector<std::string> pieces;
  // The body is 50004 bytes: one for the array head, three for the string head and the text. That
  // makes 51 pieces, the last of 4 bytes, since substr stops at the end.
  for (size_t at = 0; at < body.size(); at += 1000) pieces.push_back(body.substr(at, 1000));
  Reply r = run("query", {{"path", db}, {"sql", "SELECT length(?) AS n"}, {"has_params", true}},
                pieces);
  ASSERT_EQ(r.status, 200) << r.message;
  EXPECT_EQ(json::from_msgpack(r.body), json::parse(R"([{"n":50000}])"));
}

TEST_F(SqlitePluginTest, VersionAndFeaturesComeFromTheLinkedLibrary) {
  Reply version = run("sqlite_version", json());
  EXPECT_EQ(version.mime, "text/plain");
  EXPECT_EQ(version.body, sqlite3_libversion());
  Reply features = run("sqlite_features", json());
  EXPECT_EQ(features.mime, "application/json");
  json list = json::parse(features.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  // The list must keep the library's own index order.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], sqlite3_compileoption_get(int(i)));
  // SQLite returns null for the first index past the end, so this shows that no option is left
  // out.
  EXPECT_EQ(sqlite3_compileoption_get(int(list.size())), nullptr);
}

TEST(SqlitePluginRegistration, RegistersOnceUnderItsName) {
  zrk::plugin::registerSqlitePlugin();
  auto first = zrk::plugin::PluginRegistry::find("sqlite");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->description(), "SQLite Database Plugin");
  EXPECT_EQ(first->version(), "1.0.0");
  EXPECT_STREQ(first->className(), "SqlitePlugin");
  zrk::plugin::registerSqlitePlugin();
  // The same pointer shows that a second registration keeps the existing plugin object instead of
  // replacing it.
  EXPECT_EQ(zrk::plugin::PluginRegistry::find("sqlite"), first);
}

}  // namespace
