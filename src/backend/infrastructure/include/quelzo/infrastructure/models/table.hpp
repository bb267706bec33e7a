#pragma once
// A table described once: its columns in order, each with its SQL type, the row member it holds and its key or
// reference. The CREATE TABLE statement, the column list, the INSERT and the SELECT follow from the description
// here; the repositories bind and read whole rows through it (repositories/detail.hpp).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelzo/infrastructure/local_db.hpp"

namespace quelzo::infrastructure::models {

// The member types a column can hold. A column is NOT NULL exactly when its member is not optional; a member's
// default is the value a new row gets, so the created tables carry no DEFAULT clauses.
template <typename Row>
using Member = std::variant<std::string Row::*, std::optional<std::string> Row::*, int Row::*,
                            std::optional<int> Row::*, double Row::*, bool Row::*, Timestamp Row::*,
                            std::optional<Timestamp> Row::*>;

template <typename T>
inline constexpr bool IS_OPTIONAL = false;
template <typename T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

// The key or reference a column takes part in, written as a table constraint.
struct ColumnRule {
  enum Kind { NONE, PRIMARY_KEY, UNIQUE, FOREIGN_KEY };
  Kind kind = NONE;
  std::string_view target;  // FOREIGN_KEY: "table (column)", followed by its ON DELETE rule when it has one
};
inline constexpr ColumnRule PRIMARY_KEY{ColumnRule::PRIMARY_KEY, {}};
inline constexpr ColumnRule UNIQUE{ColumnRule::UNIQUE, {}};
constexpr ColumnRule references(std::string_view target) { return {ColumnRule::FOREIGN_KEY, target}; }

template <typename Row>
struct Column {
  std::string_view name;
  std::string_view type;
  Member<Row> member;
  ColumnRule rule{};

  constexpr bool nullable() const {
    return std::visit([]<typename T>(T Row::*) { return IS_OPTIONAL<T>; }, member);
  }
};

template <typename Row>
struct Table {
  std::string_view name;
  std::span<const Column<Row>> columns;
  std::span<const std::string_view> constraints{};  // over several columns, written after the keys
  std::span<const std::string_view> indexes{};      // CREATE INDEX statements, run when the table is created
};

// "id, name, …", or "m.id, m.name, …" with an alias.
template <typename Row>
std::string column_list(const Table<Row>& table, std::string_view alias = {}) {
  std::string text;
  for (const auto& column : table.columns) {
    if (!text.empty()) text += ", ";
    if (!alias.empty()) text.append(alias).append(".");
    text += column.name;
  }
  return text;
}

template <typename Row>
std::string select_sql(const Table<Row>& table) {
  return "SELECT " + column_list(table) + " FROM " + std::string(table.name);
}

// Every column, in order, each as a parameter.
template <typename Row>
std::string insert_sql(const Table<Row>& table) {
  std::string values;
  for (std::size_t i = 0; i < table.columns.size(); ++i) values += i == 0 ? "?" : ", ?";
  return "INSERT INTO " + std::string(table.name) + " (" + column_list(table) + ") VALUES (" + values + ")";
}

// One column a line, then the primary key, the unique columns, the constraints over several columns and the
// foreign keys.
template <typename Row>
std::string create_table_sql(const Table<Row>& table) {
  std::vector<std::string> lines;
  std::string key;
  for (const auto& column : table.columns) {
    lines.push_back(std::string(column.name) + " " + std::string(column.type) + (column.nullable() ? "" : " NOT NULL"));
    if (column.rule.kind == ColumnRule::PRIMARY_KEY) key += (key.empty() ? "" : ", ") + std::string(column.name);
  }
  if (!key.empty()) lines.push_back("PRIMARY KEY (" + key + ")");
  for (const auto& column : table.columns)
    if (column.rule.kind == ColumnRule::UNIQUE) lines.push_back("UNIQUE (" + std::string(column.name) + ")");
  for (const auto constraint : table.constraints) lines.emplace_back(constraint);
  for (const auto& column : table.columns)
    if (column.rule.kind == ColumnRule::FOREIGN_KEY)
      lines.push_back("FOREIGN KEY(" + std::string(column.name) + ") REFERENCES " + std::string(column.rule.target));
  std::string text = "CREATE TABLE " + std::string(table.name) + " (";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "\n\t" : ",\n\t") + lines[i];
  return text + "\n)";
}

}  // namespace quelzo::infrastructure::models
