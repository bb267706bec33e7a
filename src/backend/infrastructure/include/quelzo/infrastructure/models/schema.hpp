#pragma once
// The tables as this version creates them, in the order they are created, and the column migrations that bring
// files of earlier versions up to date.
#include <span>
#include <string>
#include <string_view>

namespace quelzo::infrastructure::models {

struct TableDefinition {
  std::string_view name;
  std::string create_sql;                     // CREATE TABLE, run only when the table is missing
  std::span<const std::string_view> indexes;  // CREATE INDEX statements run with the table
};

// In dependency order: every table comes after the tables it references.
std::span<const TableDefinition> table_definitions();

// Indexes that older files may lack; created when missing at every start (they change no result, only speed).
std::span<const std::string_view> supporting_indexes();

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Run in this order; a column that exists is left alone.
std::span<const ColumnMigration> column_migrations();

}  // namespace quelzo::infrastructure::models
