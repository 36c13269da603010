// Fuzzes the snapshot readers (snapshot record, snapshot bundle, backup checkpoint row) with
// arbitrary bytes; the first byte picks the reader. Checks:
//   - a reader either fails or returns a record, never crashes or over-reads;
//   - every record it accepts re-encodes to bytes that read back as the same record, and
//     encoding is canonical (encoding that record again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/records/snapshot_records.h"

namespace {

using namespace kitewharf::records;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

template <class Rec, class Read, class Write>
void round_trip(std::span<const std::uint8_t> input, Read&& read, Write&& write) {
  CborReader reader(input);
  const auto first = read(reader);
  if (!first) return;
  std::vector<std::uint8_t> encoded;
  CborWriter writer(encoded);
  write(writer, *first);
  CborReader again_reader(encoded);
  const auto again = read(again_reader);
  check(again.has_value() && *again == *first);
  std::vector<std::uint8_t> encoded_again;
  CborWriter writer_again(encoded_again);
  write(writer_again, *again);
  check(encoded_again == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip<Snapshot>(input, read_snapshot_fields, write_snapshot_cbor);
      break;
    case 1:
      round_trip<SnapshotBundle>(input, read_snapshot_bundle_fields, write_snapshot_bundle_cbor);
      break;
    default:
      round_trip<BackupCheckpoint>(input, read_backup_checkpoint_fields, write_backup_checkpoint_cbor);
      break;
  }
  return 0;
}
