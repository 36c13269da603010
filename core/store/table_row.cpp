/*
 * Builds the comma-separated pieces of SQL text that the declared-row templates splice into their
 * statements.
 */
#include "core/store/table_row.h"

namespace kitewharf::store {

std::string join_column_names(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string numbered_parameters(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

std::string assign_after_key(std::span<const std::string_view> names, std::string_view value_of) {
  std::string out;
  // Starts past the key, so a lone key column yields an empty string.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (i > 1) out += ", ";
    out += names[i];
    out += " = ";
    if (value_of.empty()) {
      out += '?';
      // Parameters count from 1, so names[1] takes ?2, matching bind_row and leaving ?1 for the
      // key in update_sql's WHERE.
      out += std::to_string(i + 1);
    } else {
      out += value_of;
      out += ".";
      out += names[i];
    }
  }
  return out;
}

}  // namespace kitewharf::store
