// Fuzzes the backup readers (backup file, backup bundle with its six row lists) with arbitrary
// bytes; the first byte picks the reader. Checks: a reader either fails or returns a record,
// never crashes or over-reads; every record it accepts re-encodes to bytes that read back as
// the same record, and encoding is canonical.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/records/backup_records.h"
#include "core/records/testing/fuzz_round_trip.h"

using namespace kitewharf::records;
using testing::fuzz_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz_round_trip(input, decode_backup_file_cbor, encode_backup_file);
  } else {
    fuzz_round_trip(input, decode_backup_bundle_cbor, encode_backup_bundle);
  }
  return 0;
}
