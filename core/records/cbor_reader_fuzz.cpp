// Fuzzes the CBOR reader: record decoding over every field kind, the generic value tree
// and the skipper. Beyond "no crash, no sanitizer report" it checks three properties:
//   - a decoded record re-encodes to bytes that decode to the same record;
//   - the value tree and the skipper agree on which inputs are well-formed and where the
//     first item ends;
//   - a value tree written back reads as the same tree.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_value.h"
#include "core/records/cbor_writer.h"
#include "core/records/testing/cbor_test_record.h"

using namespace kitewharf::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  auto header = decode_cbor_record(input, testing::kTestHeaderRecord);
  if (header) {
    const std::vector<std::uint8_t> encoded = encode_cbor_record(testing::kTestHeaderRecord, *header);
    auto again = decode_cbor_record(encoded, testing::kTestHeaderRecord);
    if (!again || !(*again == *header)) std::abort();
    if (encode_cbor_record(testing::kTestHeaderRecord, *again) != encoded) std::abort();
  }

  CborReader tree_reader(input);
  auto value = read_cbor_value(tree_reader);
  CborReader skip_reader(input);
  auto skipped = skip_reader.skip_value();
  if (value.has_value() != skipped.has_value()) std::abort();
  if (value && tree_reader.offset() != skip_reader.offset()) std::abort();
  if (!value && !(value.error() == skipped.error())) std::abort();

  if (value) {
    std::vector<std::uint8_t> written;
    CborWriter writer(written);
    write_cbor_value(writer, *value);
    CborReader back(written);
    auto reread = read_cbor_value(back);
    if (!reread || !(*reread == *value) || back.offset() != written.size()) std::abort();
  }

  CborValueOptions untagged;
  untagged.refuse_tags = true;
  CborReader untagged_reader(input);
  (void)read_cbor_value(untagged_reader, untagged);
  return 0;
}
