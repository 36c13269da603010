#pragma once
// Test support: a CBOR map spelled as a list of (key, writer of the value), built from a real
// record so that a test can drop, repeat, reorder or replace single entries.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/cbor_writer.h"

namespace kitewharf::records::testing {

struct FieldWriter {
  std::string key;
  std::function<void(CborWriter&)> value;
};

// The definite-length map of the entries, in their order.
inline std::vector<std::uint8_t> map_of(const std::vector<FieldWriter>& entries) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  w.map_header(entries.size());
  for (const auto& e : entries) {
    w.key(e.key);
    e.value(w);
  }
  return out;
}

// The entries without any whose key is listed.
inline std::vector<FieldWriter> without(std::vector<FieldWriter> entries,
                                        std::initializer_list<std::string_view> keys) {
  std::erase_if(entries, [&](const FieldWriter& e) {
    return std::find(keys.begin(), keys.end(), e.key) != keys.end();
  });
  return entries;
}

}  // namespace kitewharf::records::testing
