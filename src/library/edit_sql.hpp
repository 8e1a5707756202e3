// Internal to the editing commands (collections, tags, item edits): the few
// statement shapes they all repeat, on a connection the caller holds locked.
// Failures are the catalog's own message text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace edit_sql {

template <typename T>
using Result = std::expected<T, std::string>;

// What a single-row read answers when it finds no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Runs a statement with its arguments bound to ?1, ?2, ...; answers the number
// of rows it changed.
template <typename... A>
Result<int64_t> run(sql::Connection& conn, std::string_view statement, const A&... args) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  if constexpr (sizeof...(A) > 0) st->bind_all(args...);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

// The first column of every row, as integers (NULL rows skipped).
template <typename... A>
Result<std::vector<int64_t>> ids(sql::Connection& conn, std::string_view statement, const A&... args) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  if constexpr (sizeof...(A) > 0) st->bind_all(args...);
  std::vector<int64_t> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!st->column_is_null(0)) out.push_back(st->column_int64(0));
  }
  return out;
}

// The first row's first column as an optional integer; kNoRows when there is no row.
template <typename... A>
Result<std::optional<int64_t>> one_int(sql::Connection& conn, std::string_view statement, const A&... args) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  if constexpr (sizeof...(A) > 0) st->bind_all(args...);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  return st->column_opt_int64(0);
}

// Whether the statement answers at least one row.
template <typename... A>
Result<bool> exists(sql::Connection& conn, std::string_view statement, const A&... args) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  if constexpr (sizeof...(A) > 0) st->bind_all(args...);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

// The answers of a command whose target is not in the catalog. A link, marker
// or membership naming a missing row would only dangle: nothing shows it, and
// the metadata file of an item that does not exist cannot carry it.
inline constexpr std::string_view kNoSuchItem = "No such item.";
inline constexpr std::string_view kNoSuchCollection = "No such collection.";

// kNoSuchItem unless item `id` has a row (in the trash or not).
inline Result<void> require_item(sql::Connection& conn, int64_t id) {
  auto found = exists(conn, "SELECT 1 FROM assets WHERE id = ?1", id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string(kNoSuchItem));
  return {};
}

// kNoSuchCollection unless collection `id` has a row.
inline Result<void> require_collection(sql::Connection& conn, int64_t id) {
  auto found = exists(conn, "SELECT 1 FROM folders WHERE id = ?1", id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string(kNoSuchCollection));
  return {};
}

}  // namespace edit_sql
