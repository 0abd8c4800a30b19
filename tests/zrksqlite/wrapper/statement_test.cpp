// Statements, queries, the row iterator and column access.
#include <sqlite3.h>

#include <functional>

#include "test-support.h"
#include "zrksqlite/sqlite-db.h"

using namespace zrksqlite;

namespace {

// Google Test builds a new fixture for each test, so each one starts with an empty table in its
// own in-memory database. The id column is an INTEGER PRIMARY KEY and numbers the rows from 1 when
// an INSERT leaves it out; several tests rely on those ids. The declared types differ on purpose,
// since declaredType and fieldType are checked against them.
class SQLiteStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = SQLiteDB::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false, 0);
        db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT, bin BLOB, num INT,"
                    " big BIGINT, real DOUBLE PRECISION)");
    }

    // The one value of a single-row, single-column query.
    std::string scalar(const std::string& sql) {
        Query q = db->prepareQuery(sql);
        // The default makes a NULL visible as "<null>", distinct from an empty text.
        return q.begin()->getString(0, "<null>");
    }

    // Statements and queries local to a test body are destroyed before this member, so they do not
    // outlive the fixture's reference to the connection.
    std::shared_ptr<SQLiteDB> db;
};

TEST_F(SQLiteStatementTest, EveryBindAndGetterRoundTrips) {
    Statement insert = db->prepareStatement(
        "INSERT INTO t(txt, bin, num, big, real) VALUES (?, ?, ?, ?, ?)");
    // Includes a zero byte and a quote (39), which would be damaged if the blob were treated as C
    // text or pasted into SQL.
    const std::vector<uint8_t> bytes = {0, 1, 2, 39, 255};
    // Parameters are numbered from 1, while the columns read back below are numbered from 0. A
    // successful bind returns 0, SQLITE_OK.
    EXPECT_EQ(insert.bindText(1, "héllo"), 0);
    EXPECT_EQ(insert.bindBlob(2, bytes), 0);
    EXPECT_EQ(insert.bindInt(3, -7), 0);
    // 2 to the power 40 does not fit in 32 bits, so a narrowing anywhere on the way in or out
    // would show.
    EXPECT_EQ(insert.bindInt64(4, INT64_C(1) << 40), 0);
    EXPECT_EQ(insert.bindDouble(5, 2.5), 0);
    EXPECT_EQ(insert.execute(), 1);
    EXPECT_EQ(insert.lastInsertRowId(), 1);
    for (int i = 1; i <= 5; ++i) insert.bindNull(i);
    EXPECT_EQ(insert.execute(), 1);

    Query q = db->prepareQuery("SELECT txt, bin, num, big, real FROM t ORDER BY id");
    EXPECT_EQ(q.columnCount(), 5);
    auto it = q.begin();
    ASSERT_NE(it, q.end());
    // Read through this reference only before ++it, because stepping the statement replaces the
    // current values.
    const Row& row = *it;
    EXPECT_EQ(row.columnCount(), 5);
    EXPECT_EQ(row.getString(0), "héllo");
    EXPECT_EQ(row.getBlob(1), bytes);
    EXPECT_EQ(row.getInt(2), -7);
    EXPECT_EQ(row.getInt64(3), INT64_C(1) << 40);
    EXPECT_DOUBLE_EQ(row.getDouble(4), 2.5);
    // Lookup by name ignores ASCII case; the column is declared as txt.
    EXPECT_EQ(row.getStringByName("TXT"), "héllo");
    EXPECT_EQ(row.getBlobByName("Bin"), bytes);
    EXPECT_EQ(row.getIntByName("num"), -7);
    EXPECT_EQ(row.getInt64ByName("big"), INT64_C(1) << 40);
    EXPECT_DOUBLE_EQ(row.getDoubleByName("REAL"), 2.5);
    EXPECT_FALSE(row.isNullByName("txt"));
    // INT and BIGINT both give SQLITE_INTEGER: the storage class does not record the declared
    // width.
    const int types[] = {SQLITE_TEXT, SQLITE_BLOB, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_FLOAT};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(row.columnType(i), types[i]) << i;
    EXPECT_EQ(row.columnName(3), "big");
    EXPECT_EQ(row.declaredType(3), "BIGINT");
    EXPECT_EQ(row.fieldType(4), FieldType::Real);

    ++it;
    ASSERT_NE(it, q.end());
    // NULLs: the defaults, an empty blob, and the NULL type.
    EXPECT_TRUE(it->isNull(0));
    EXPECT_TRUE(it->isNullByName("big"));
    EXPECT_EQ(it->columnType(0), SQLITE_NULL);
    // The default is returned only for NULL, and each getter takes one of its own type.
    EXPECT_EQ(it->getString(0, "dflt"), "dflt");
    EXPECT_TRUE(it->getBlob(1).empty());
    EXPECT_EQ(it->getInt(2, 11), 11);
    EXPECT_EQ(it->getInt64ByName("big", -3), -3);
    EXPECT_DOUBLE_EQ(it->getDoubleByName("real", 0.5), 0.5);
    EXPECT_EQ(it->getIntByName("num", 9), 9);

    ++it;
    EXPECT_EQ(it, q.end());
}

// Conversions are left to SQLite: text gives its leading number, so '17 apples' reads as 17, and
// 2.75 is cut to 2. The blob x'3132' holds the ASCII codes of "1" and "2".
TEST_F(SQLiteStatementTest, GettersConvertLikeSQLite) {
    Query q = db->prepareQuery("SELECT 42, '17 apples', 2.75, x'3132'");
    auto it = q.begin();
    EXPECT_EQ(it->getString(0), "42");
    EXPECT_EQ(it->getInt(1), 17);
    EXPECT_EQ(it->getInt64(2), 2);
    EXPECT_EQ(it->getString(3), "12");
    // A number read as a blob becomes text first, so the bytes are the digits and not the binary
    // integer.
    EXPECT_EQ(it->getBlob(0), (std::vector<uint8_t>{'4', '2'}));
    // An expression column has no declared type.
    EXPECT_EQ(it->declaredType(0), "");
    EXPECT_EQ(it->fieldType(0), FieldType::Unknown);
}

TEST_F(SQLiteStatementTest, TextWithNulAndEmptyBlobRoundTripWhole) {
    // The length is required: without it the string would stop at the zero byte and hold only
    // "ab".
    const std::string withNul("ab\0cd", 5);
    Statement insert = db->prepareStatement("INSERT INTO t(txt, bin) VALUES (?, ?)");
    insert.bindText(1, withNul);
    // sqlite3_bind_blob stores NULL when given a null pointer, so an empty vector needs care;
    // typeof(bin) below must say "blob".
    insert.bindBlob(2, std::vector<uint8_t>());  // never held bytes: no data pointer
    insert.execute();
    insert.bindText(1, "");
    std::vector<uint8_t> emptied = {1, 2, 3};
    // clear() keeps the capacity, so this vector is empty but normally still has a data pointer,
    // the other case of an empty blob.
    emptied.clear();
    insert.bindBlob(2, emptied);
    insert.execute();

    Query q = db->prepareQuery("SELECT txt, bin, length(txt), typeof(bin), length(bin) FROM t"
                               " ORDER BY id");
    auto it = q.begin();
    EXPECT_EQ(it->getString(0), withNul);
    EXPECT_EQ(it->getString(0).size(), 5u);
    EXPECT_EQ(it->getString(3), "blob");
    EXPECT_EQ(it->getInt(4), 0);
    EXPECT_FALSE(it->isNull(1));
    EXPECT_TRUE(it->getBlob(1).empty());
    ++it;
    // A default that is not used shows that empty text is kept apart from NULL.
    EXPECT_EQ(it->getString(0, "<null>"), "");
    EXPECT_EQ(it->columnType(0), SQLITE_TEXT);
    EXPECT_EQ(it->getString(3), "blob");
}

TEST_F(SQLiteStatementTest, ExecuteResetsAndClearsBindings) {
    Statement insert = db->prepareStatement("INSERT INTO t(txt, num) VALUES (?, ?)");
    insert.bindText(1, "one");
    insert.bindInt(2, 1);
    EXPECT_EQ(insert.execute(), 1);
    EXPECT_EQ(insert.execute(), 1);  // the bindings were cleared: NULLs
    EXPECT_EQ(scalar("SELECT count(*) FROM t WHERE txt IS NULL AND num IS NULL"), "1");
    EXPECT_EQ(db->prepareStatement("UPDATE t SET num = 5").execute(), 2);
    // Only the first statement of a text is compiled.
    EXPECT_EQ(db->prepareStatement("DELETE FROM t WHERE id = 1; DELETE FROM t").execute(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), "1");
    // A text of only a comment compiles to nothing, which runs and changes nothing.
    EXPECT_EQ(db->prepareStatement("  -- nothing").execute(), 0);
    Query nothing = db->prepareQuery("/* nothing */");
    EXPECT_EQ(nothing.begin(), nothing.end());
    EXPECT_EQ(nothing.columnCount(), 0);
}

TEST_F(SQLiteStatementTest, ErrorsCarryTheirExactTexts) {
    db->execute("INSERT INTO t(id) VALUES (1)");
    Statement dup = db->prepareStatement("INSERT INTO t(id) VALUES (?)");
    dup.bindInt(1, 1);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { dup.execute(); }),
              "sqlite3_step() error: UNIQUE constraint failed: t.id");
    // The failed statement was reset, bindings kept: it can be rebound, or run as it is.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { dup.execute(); }),
              "sqlite3_step() error: UNIQUE constraint failed: t.id");
    // SQLite refuses to bind a statement that is still running, so this bind also shows that the
    // failure reset it.
    dup.bindInt(1, 2);
    EXPECT_EQ(dup.execute(), 1);

    // execute() is for statements that return no rows; a first row is treated as an error.
    Statement select = db->prepareStatement("SELECT id FROM t");
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { select.execute(); }),
              "sqlite3_step() error: another row available");
    // Not left running: it holds no read transaction open.
    EXPECT_FALSE(sqlite3_stmt_busy(select.handle()));

    // The argument is the smallest 64-bit integer, whose absolute value is one too large for the
    // type. The SQL compiles, and the error comes from the first step, which begin() makes.
    Query overflow = db->prepareQuery("SELECT abs(-9223372036854775807 - 1)");
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { overflow.begin(); }),
              "sqlite3_step() error: integer overflow");

    Statement s = db->prepareStatement("INSERT INTO t(num) VALUES (?)");
    // The statement has one parameter, so 1 is the only valid index; 0, -1 and 2 are all refused.
    // The empty blob is listed separately to show that its index is checked too.
    const struct {
        const char* text;
        std::function<void()> bind;
    } binds[] = {
        {"sqlite3_bind_text() error: column index out of range", [&] { s.bindText(2, "x"); }},
        {"sqlite3_bind_blob() error: column index out of range", [&] { s.bindBlob(0, {1}); }},
        {"sqlite3_bind_blob() error: column index out of range", [&] { s.bindBlob(2, {}); }},
        {"sqlite3_bind_int() error: column index out of range", [&] { s.bindInt(-1, 1); }},
        {"sqlite3_bind_double() error: column index out of range", [&] { s.bindDouble(2, 1); }},
        {"sqlite3_bind_int64() error: column index out of range", [&] { s.bindInt64(2, 1); }},
        {"sqlite3_bind_null() error: column index out of range", [&] { s.bindNull(2); }},
    };
    for (const auto& b : binds) EXPECT_EQ(thrownMessage<std::runtime_error>(b.bind), b.text);

    // Binding a running query is refused by SQLite.
    Query running = db->prepareQuery("SELECT id FROM t WHERE id > ?");
    // Allowed here because the query has not been stepped; after begin() the same call fails.
    running.bindInt(1, 0);
    auto it = running.begin();
    ASSERT_NE(it, running.end());
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { running.bindInt(1, 5); }),
              "sqlite3_bind_int() error: bad parameter or other API misuse");
}

TEST_F(SQLiteStatementTest, IterationSteppingAndTheEnd) {
    db->execute("INSERT INTO t(num) VALUES (1), (2), (3)");
    {
        Query empty = db->prepareQuery("SELECT num FROM t WHERE num > 10");
        EXPECT_EQ(empty.begin(), empty.end());
        EXPECT_EQ(empty.handle(), nullptr);  // finalized at the end
        EXPECT_EQ(empty.begin(), empty.end());
        // Where begin() would return end(), firstRow() throws.
        EXPECT_EQ(thrownMessage<std::runtime_error>([&] { empty.firstRow(); }),
                  "No rows returned by query");
        // The end iterator holds no row, so both ways of reaching one throw instead of reading a
        // stale statement.
        RowIterator end = empty.end();
        EXPECT_THROW(*end, std::bad_optional_access);
        EXPECT_THROW(end->columnCount(), std::bad_optional_access);
    }
    {
        Query q = db->prepareQuery("SELECT num FROM t ORDER BY num");
        std::vector<int> seen;
        for (Row& row : q) seen.push_back(row.getInt(0));
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(q.begin(), q.end());  // a query is iterated once
    }
    {
        // Every begin steps: a second begin skips a row.
        Query q = db->prepareQuery("SELECT num FROM t ORDER BY num");
        // The position belongs to the query's statement, not to the iterator, so dropping this
        // temporary does not rewind anything.
        EXPECT_EQ(q.begin()->getInt(0), 1);
        auto second = q.begin();
        EXPECT_EQ(second->getInt(0), 2);
        // firstRow() steps as well, which is why it gives row 3 and not row 1.
        EXPECT_EQ(q.firstRow()->getInt(0), 3);
    }
    {
        // One iterator finishes the query: the other ends too instead of spinning.
        Query q = db->prepareQuery("SELECT num FROM t ORDER BY num");
        auto a = q.begin();
        // The copy shares the statement with a. The three increments of a move it to row 2, row 3
        // and the end.
        auto b = a;
        ++a;
        ++a;
        ++a;
        EXPECT_EQ(a, q.end());
        // b does not notice the end until it is advanced itself; it still holds a row, though the
        // statement behind it is finished.
        EXPECT_NE(b, q.end());
        ++b;
        EXPECT_EQ(b, q.end());
    }
}

TEST_F(SQLiteStatementTest, RowChecks) {
    db->execute("INSERT INTO t(num, txt) VALUES (1, 'a')");
    // The first two columns differ only in case, so a lookup that ignores case must choose between
    // them.
    Query q = db->prepareQuery("SELECT num AS value, txt AS VALUE, txt FROM t");
    auto it = q.begin();
    const Row& row = *it;
    // By name: ASCII case ignored, the first match wins, the alias is the name.
    EXPECT_EQ(row.columnIndex("VALUE"), 0);
    EXPECT_EQ(row.getIntByName("Value"), 1);
    EXPECT_EQ(row.columnIndex("txt"), 2);
    // The alias replaced the name num in the result, so the table's own column name is not found.
    EXPECT_EQ(thrownMessage<std::out_of_range>([&] { row.columnIndex("num"); }),
              "Field \"num\" not found.");
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { row.getIntByName(nullptr); }),
              "Invalid field name");

    // Three columns make 0 to 2 valid, and the cases lie on both sides of that range.
    const std::function<void()> outOfRange[] = {
        [&] { row.columnType(-1); },      [&] { row.columnType(3); },
        [&] { row.columnName(3); },       [&] { row.declaredType(-1); },
        [&] { row.getString(3); },        [&] { row.getBlob(-1); },
        [&] { row.getInt(3); },           [&] { row.getInt64(3); },
        [&] { row.getDouble(100); },
    };
    for (const auto& f : outOfRange)
        EXPECT_EQ(thrownMessage<std::out_of_range>(f), "Invalid field index");
    // isNull makes neither check.
    EXPECT_TRUE(row.isNull(-1));
    EXPECT_TRUE(row.isNull(3));

    // Index 0 is within the count of 1 given here, so the missing statement is what the error
    // reports.
    Row detached(nullptr, 1);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { detached.getInt(0); }),
              "Null statment pointer");
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { detached.columnIndex("x"); }),
              "Null statment pointer");

    Query fresh = db->prepareQuery("SELECT num FROM t");
    // The row only borrows the handle of fresh. Nothing has been stepped, so there is no current
    // row to read even though the index is valid.
    Row notStepped(fresh.handle(), 1);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { notStepped.getInt(0); }),
              "Statement not in executable state");
}

// The declared type is searched for known parts, ignoring case, and the order of the checks
// decides. "point" is an Integer because it contains "int", and DATETIME is a Date although it
// also contains TIME. DECIMAL(10,5) matches no part and stays Unknown.
TEST(SQLiteFieldType, DeclaredTypesBySubstringOrder) {
    const struct {
        const char* declared;
        FieldType type;
    } cases[] = {
        {"INTEGER", FieldType::Integer},  {"BIGINT", FieldType::Integer},
        {"point", FieldType::Integer},    {"VARCHAR(20)", FieldType::Text},
        {"nchar", FieldType::Text},       {"text", FieldType::Text},
        {"CLOB", FieldType::Text},        {"REAL", FieldType::Real},
        {"float", FieldType::Real},       {"DOUBLE PRECISION", FieldType::Real},
        {"BLOB", FieldType::Blob},        {"BOOLEAN", FieldType::Boolean},
        {"DATETIME", FieldType::Date},    {"date", FieldType::Date},
        {"TIMESTAMP", FieldType::Time},   {"NUMERIC", FieldType::Numeric},
        {"DECIMAL(10,5)", FieldType::Unknown}, {"", FieldType::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(fieldTypeOf(c.declared), c.type) << c.declared;
}

}  // namespace
