#pragma once
// Shared by the repositories only: the transaction of one write operation, binding and reading whole rows through
// their table's description, and the optional filters of list queries.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "quelzo/infrastructure/local_db.hpp"
#include "quelzo/infrastructure/models/tables.hpp"

namespace quelzo::infrastructure::repositories::detail {

// One write operation: begins a transaction unless the caller already holds one, and on leaving without commit()
// rolls back when an error is on its way out (the whole transaction: nothing half-written stays) or when it opened
// the transaction itself.
class WriteUnit {
 public:
  explicit WriteUnit(DbSession& db) : db_(db), started_(!db.in_transaction()), exceptions_(std::uncaught_exceptions()) {
    db_.begin();
  }
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;
  ~WriteUnit() {
    if (done_) return;
    if (started_ || std::uncaught_exceptions() > exceptions_) {
      try {
        db_.rollback();
      } catch (...) {  // the connection is dropped by its pool if it stays in a transaction
      }
    }
  }
  void commit() {
    db_.commit();
    done_ = true;
  }

 private:
  DbSession& db_;
  bool started_;
  int exceptions_;
  bool done_ = false;
};

// Several reads that belong together: one read transaction when the caller holds none, so they see one state of the
// file and take its lock once instead of once per statement. Ends without writing anything.
class ReadScope {
 public:
  explicit ReadScope(DbSession& db) : db_(db), started_(!db.in_transaction()) {
    if (started_) db_.connection().exec("BEGIN");
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope() {
    if (!started_) return;
    try {
      db_.rollback();
    } catch (...) {  // the connection is dropped by its pool if it stays in a transaction
    }
  }

 private:
  DbSession& db_;
  bool started_;
};

// --- Values and whole rows ------------------------------------------------------------------------------------

inline void bind_value(SQLite::Statement& s, int index, const std::string& value) { s.bind(index, value); }
inline void bind_value(SQLite::Statement& s, int index, int value) { s.bind(index, value); }
inline void bind_value(SQLite::Statement& s, int index, double value) { s.bind(index, value); }
inline void bind_value(SQLite::Statement& s, int index, bool value) { s.bind(index, value ? 1 : 0); }
inline void bind_value(SQLite::Statement& s, int index, Timestamp value) { s.bind(index, format_db_time(value)); }
template <typename T>
void bind_value(SQLite::Statement& s, int index, const std::optional<T>& value) {
  if (value)
    bind_value(s, index, *value);
  else
    s.bind(index);
}

// Each leaves the value alone and returns false for a null. A number is asked whether it is null only when it reads
// as 0, which is what SQLite gives for a null: a value that is there costs no extra call into SQLite.
inline bool read_value(const SQLite::Column& c, std::string& out) {
  const char* text = c.getText(nullptr);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(c.getBytes()));
  return true;
}
inline bool read_value(const SQLite::Column& c, int& out) {
  const int value = c.getInt();
  if (value == 0 && c.isNull()) return false;
  out = value;
  return true;
}
inline bool read_value(const SQLite::Column& c, double& out) {
  const double value = c.getDouble();
  if (value == 0.0 && c.isNull()) return false;
  out = value;
  return true;
}
inline bool read_value(const SQLite::Column& c, bool& out) {
  int value = 0;
  if (!read_value(c, value)) return false;
  out = value != 0;
  return true;
}
inline bool read_value(const SQLite::Column& c, Timestamp& out) {
  const char* text = c.getText(nullptr);
  if (text == nullptr) return false;
  out = parse_db_time(std::string_view(text, static_cast<std::size_t>(c.getBytes())));
  return true;
}
template <typename T>
bool read_value(const SQLite::Column& c, std::optional<T>& out) {
  if (read_value(c, out.emplace())) return true;
  out.reset();
  return false;
}

// Binds every column of the row, in the table's order, from parameter 1 on.
template <typename Row>
void bind_row(SQLite::Statement& s, const models::Table<Row>& table, const Row& row) {
  int index = 1;
  for (const auto& column : table.columns)
    std::visit([&](auto member) { bind_value(s, index++, row.*member); }, column.member);
}

// The row in the current result, whose first columns are the table's columns in order (select_sql, column_list).
// A null leaves the member as a new row has it: absent, or the row class's default, which is also what a column
// added by a migration without NOT NULL means by null.
template <typename Row>
Row read_row(const models::Table<Row>& table, const SQLite::Statement& s) {
  Row row;
  for (int index = 0; index < static_cast<int>(table.columns.size()); ++index)
    std::visit([&](auto member) { read_value(s.getColumn(index), row.*member); }, table.columns[index].member);
  return row;
}

template <typename Row>
std::vector<Row> read_rows(const models::Table<Row>& table, SQLite::Statement& query) {
  std::vector<Row> rows;
  while (query.executeStep()) rows.push_back(read_row(table, query));
  return rows;
}

template <typename Row>
std::optional<Row> read_first(const models::Table<Row>& table, SQLite::Statement& query) {
  if (!query.executeStep()) return std::nullopt;
  return read_row(table, query);
}

// Sets the sync status of the listed rows of the table, in one write.
template <typename Row>
void set_sync_status(DbSession& db, const models::Table<Row>& table, const std::vector<std::string>& ids,
                     const std::string& sync_status) {
  if (ids.empty()) return;
  WriteUnit unit(db);
  SQLite::Statement write(db.connection(), "UPDATE " + std::string(table.name) + " SET sync_status = ? WHERE id = ?");
  for (const auto& id : ids) {
    write.reset();
    write.bind(1, sync_status);
    write.bind(2, id);
    write.exec();
  }
  unit.commit();
}

// Inserts whole rows into one table through one prepared statement.
template <typename Row>
class RowInsert {
 public:
  RowInsert(SQLite::Database& db, const models::Table<Row>& table)
      : table_(table), statement_(db, models::insert_sql(table)) {}

  void operator()(const Row& row) {
    statement_.reset();
    bind_row(statement_, table_, row);
    statement_.exec();
  }

 private:
  const models::Table<Row>& table_;
  SQLite::Statement statement_;
};

// Limits apply only when positive.
inline bool limits(const std::optional<int>& limit) { return limit.has_value() && *limit > 0; }
// Text filters apply only when given and not empty.
inline bool filters(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The optional filters of a list query: fixed clause texts joined by AND, each with its value bound in order.
class Conditions {
 public:
  using Value = std::variant<std::string, int>;

  void add(std::string_view clause, Value value) {
    text_ += clauses_++ == 0 ? " WHERE " : " AND ";
    text_ += clause;
    values_.push_back(std::move(value));
  }
  const std::string& sql() const { return text_; }
  // Binds the values from index first on; returns the next free index.
  int bind(SQLite::Statement& s, int first = 1) const {
    for (const auto& value : values_) {
      if (const auto* text = std::get_if<std::string>(&value))
        s.bind(first++, *text);
      else
        s.bind(first++, std::get<int>(value));
    }
    return first;
  }

 private:
  std::string text_;
  int clauses_ = 0;
  std::vector<Value> values_;
};

}  // namespace quelzo::infrastructure::repositories::detail
