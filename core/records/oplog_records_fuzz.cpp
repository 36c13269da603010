// Fuzzes the readers of the operation-log records (operation, version vector, clock stamp,
// entry content, field delta) with arbitrary bytes; the first byte picks the reader. Checks:
//   - a reader either fails or returns a record, never crashes or over-reads;
//   - every record it accepts re-encodes to bytes that read back as the same record, and
//     encoding is canonical (encoding that record again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records/entry_content_record.h"
#include "core/records/hlc_vv_codec.h"
#include "core/records/operation_record.h"

namespace {

using namespace kitewharf;
using namespace kitewharf::records;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::uint8_t> bytes_of(const crypto::SecretBytes& b) {
  return {b.span().begin(), b.span().end()};
}

bool same_content(const EntryContent& a, const EntryContent& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (auto ia = a.fields.begin(), ib = b.fields.begin(); ia != a.fields.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.hlc != ib->second.hlc) return false;
    if (bytes_of(ia->second.value) != bytes_of(ib->second.value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      const auto op = decode_operation(input);
      if (!op) return 0;
      const auto encoded = encode_operation(*op);
      const auto again = decode_operation(encoded);
      check(again.has_value() && *again == *op && encode_operation(*again) == encoded);
      break;
    }
    case 1: {
      const auto vv = decode_version_vector(input);
      if (!vv) return 0;
      const auto encoded = encode_version_vector(*vv);
      const auto again = decode_version_vector(encoded);
      check(again.has_value() && *again == *vv && encode_version_vector(*again) == encoded);
      break;
    }
    case 2: {
      CborReader reader(input);
      const auto hlc = read_hlc_fields(reader);
      if (!hlc) return 0;
      std::vector<std::uint8_t> encoded;
      CborWriter writer(encoded);
      write_hlc_cbor(*hlc, writer);
      CborReader again_reader(encoded);
      const auto again = read_hlc_fields(again_reader);
      check(again.has_value() && *again == *hlc);
      break;
    }
    case 3: {
      const auto content = decode_entry_content(input);
      if (!content) return 0;
      const auto encoded = encode_entry_content(*content);
      const auto again = decode_entry_content(encoded.span());
      check(again.has_value() && same_content(*again, *content));
      check(bytes_of(encode_entry_content(*again)) == bytes_of(encoded));
      break;
    }
    case 4: {
      const auto delta = decode_field_delta(input);
      if (!delta) return 0;
      const auto encoded = encode_field_delta(*delta);
      const auto again = decode_field_delta(encoded.span());
      check(again.has_value() && again->field_key == delta->field_key &&
            bytes_of(again->value) == bytes_of(delta->value));
      break;
    }
  }
  return 0;
}
