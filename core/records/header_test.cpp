/*
 * Tests the vault header from creation to crash recovery, using a fresh header and a temporary
 * folder for each test. The cases follow the header's life: both unwraps, the exact associated
 * data, the CBOR form as seen by this reader and by Python, limits on files and costs, then
 * password and recovery key changes. Many of them alter a copy of the fixture's header, write it,
 * read it back and try to unwrap it, which separates what the reader accepts from what the sealed
 * boxes refuse. The last test kills a forked writer between the steps of the atomic write.
 */
#include "core/records/header.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "core/records/testing/field_writers.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/records/testing/sample_values.h"
#include "core/vault/testing/cheap_kdf.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::records {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using records::CborWriter;

// Views the text's bytes without copying, so the text must outlive the span. The size counts
// bytes, not characters, which is what the minimum password length is measured in.
std::span<const std::uint8_t> pw(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing::bytes_of;

std::span<const std::uint8_t, 32> key32(const crypto::SecretBytes& b) {
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

// Holds one newly created header together with its clear vault and recovery keys, so tests can
// compare unwrapped keys with the originals.
class VaultHeaderTest : public ::testing::Test {
 protected:
  // Creates the header in memory only; `path_` names a file that does not exist until a test
  // writes it. A failed assertion here keeps the test body from running, so tests can use
  // `created_` without a null check.
  void SetUp() override {
    path_ = dir_ / kVaultHeaderFileName;
    auto created = create_vault_header(pw(kPassword), vault::testing::cheap_kdf_params());
    ASSERT_TRUE(created.has_value()) << format_vault_error(created.error());
    created_ = std::make_unique<CreatedVaultHeader>(std::move(*created));
  }

  const VaultHeader& header() const { return created_->header; }

  static constexpr std::string_view kPassword = "correct horse battery";
  // Must stay declared before `dir_`: members are initialised in declaration order, and `dir_`
  // takes its value from `temp_`.
  kitewharf::testing::TempDir temp_{"kw-header-"};
  fs::path dir_ = temp_.path();
  fs::path path_;
  std::unique_ptr<CreatedVaultHeader> created_;
};

TEST_F(VaultHeaderTest, CreatedHeaderOpensWithPasswordAndRecoveryKey) {
  const VaultHeader& h = header();
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.rekey_epoch, 0u);
  // The version of a UUID is the high half of byte 6, so shifting right by 4 leaves 4 for a random
  // id.
  EXPECT_EQ(h.vault_id.bytes[6] >> 4, 4);  // version-4 ids
  EXPECT_EQ(h.device_id.bytes[6] >> 4, 4);
  EXPECT_NE(h.vault_id, h.device_id);
  EXPECT_EQ(h.kdf_params, vault::testing::cheap_kdf_params());
  EXPECT_FALSE(h.rekey_in_progress);
  EXPECT_TRUE(h.new_vault_key_enc.empty() && h.new_recovery_wrapped_vk.empty() && h.rekey_cursor.empty());
  EXPECT_EQ(h.rekey_phase, 0);
  ASSERT_EQ(created_->vault_key.size(), 32u);
  ASSERT_EQ(created_->recovery_key.size(), 32u);
  EXPECT_NE(bytes_of(created_->vault_key), bytes_of(created_->recovery_key));

  const auto by_password = unwrap_vault_key(h, pw(kPassword));
  ASSERT_TRUE(by_password.has_value()) << format_vault_error(by_password.error());
  EXPECT_EQ(bytes_of(*by_password), bytes_of(created_->vault_key));
  const auto by_recovery = unwrap_vault_key_with_recovery_key(h, key32(created_->recovery_key));
  ASSERT_TRUE(by_recovery.has_value());
  EXPECT_EQ(bytes_of(*by_recovery), bytes_of(created_->vault_key));

  // The right password with one more character, so a derivation that cut or ignored the tail would
  // be noticed.
  const auto wrong = unwrap_vault_key(h, pw("correct horse battery!"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
  EXPECT_EQ(format_vault_error(wrong.error()), "incorrect master password or header tampered");
  // The vault key serves as a wrong recovery key: it has the right length, so the refusal comes
  // from the box and not from a length check.
  const auto wrong_recovery = unwrap_vault_key_with_recovery_key(h, key32(created_->vault_key));
  ASSERT_FALSE(wrong_recovery.has_value());
  EXPECT_EQ(wrong_recovery.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
}

// Pins the bytes themselves, because create and unwrap use the same function and would still agree
// with each other after a change of layout, while headers already on disk would stop opening.
TEST_F(VaultHeaderTest, AssociatedDataLayout) {
  VaultHeader h;
  for (std::size_t i = 0; i < 16; ++i) {
    // The vault id counts 00 to 0f and the device id f0 to ff, so swapped ids or a shifted offset
    // show up in the hex text.
    h.vault_id.bytes[i] = static_cast<std::uint8_t>(i);
    h.device_id.bytes[i] = static_cast<std::uint8_t>(0xf0 | i);
  }
  // Each byte of the two integers is different, which makes the byte order visible: 0x01020304
  // must come out as 04030201.
  h.version = 0x01020304;
  h.rekey_epoch = 0x1122334455667788;
  EXPECT_EQ(crypto::hex_lower(vault_key_associated_data(h)),
            "000102030405060708090a0b0c0d0e0f"
            "04030201"
            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
            "8877665544332211");
  EXPECT_EQ(crypto::hex_lower(recovery_associated_data(h)),
            "000102030405060708090a0b0c0d0e0f"
            "8877665544332211");
}

// Every field the associated data covers is bound: changing it (as an edit of the file would)
// makes the unwrap fail exactly like a wrong password.
TEST_F(VaultHeaderTest, TamperedFieldsRefuseBothUnwraps) {
  // `tamper` edits a copy of the good header. `recovery_fails` is false where the edited field is
  // missing from the recovery associated data, so that wrap must still open.
  struct Case {
    std::string_view name;
    std::function<void(VaultHeader&)> tamper;
    bool recovery_fails;
  };
  // A second vault with the same password and costs but its own ids, salt and keys. It shows that
  // sharing a password does not make boxes interchangeable.
  VaultHeader other;
  {
    auto created = create_vault_header(pw(kPassword), vault::testing::cheap_kdf_params());
    ASSERT_TRUE(created.has_value());
    other = created->header;
  }
  const Case cases[] = {
      {"epoch raised in the file", [](VaultHeader& h) { ++h.rekey_epoch; }, true},
      {"vault id", [](VaultHeader& h) { h.vault_id.bytes[0] ^= 1; }, true},
      {"device id", [](VaultHeader& h) { h.device_id.bytes[15] ^= 1; }, false},
      {"version", [](VaultHeader& h) { h.version = 2; }, false},
      {"boxes moved from another vault",
       [&](VaultHeader& h) {
         // Only the boxes move; salt, ids and epoch stay. The key derived from the old salt and
         // the associated data built from the old ids are both wrong for them.
         h.encrypted_vault_key = other.encrypted_vault_key;
         h.recovery_wrapped_vk = other.recovery_wrapped_vk;
       },
       true},
      {"flipped box byte",
       [](VaultHeader& h) {
         // Flips the top bit of one byte in each box, leaving the length and the other bytes
         // alone, so the smallest kind of damage must be refused as well.
         h.encrypted_vault_key[30] ^= 0x80;
         h.recovery_wrapped_vk[30] ^= 0x80;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultHeader h = header();
    c.tamper(h);
    // Going through the file shows that the reader accepts the edited header without complaint;
    // the refusal comes from the unwrap.
    ASSERT_TRUE(write_vault_header(h, path_));
    const auto read = read_vault_header(path_);
    ASSERT_TRUE(read.has_value());
    const auto by_password = unwrap_vault_key(*read, pw(kPassword));
    ASSERT_FALSE(by_password.has_value());
    EXPECT_EQ(by_password.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
    const auto by_recovery = unwrap_vault_key_with_recovery_key(*read, key32(created_->recovery_key));
    // For the device id and version cases this expects success, which pins that the recovery wrap
    // does not depend on them.
    EXPECT_EQ(!by_recovery.has_value(), c.recovery_fails);
    if (!by_recovery) {
      EXPECT_EQ(by_recovery.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
    }
  }
}

TEST_F(VaultHeaderTest, BoxOfAnotherLengthIsInvalidKeyLength) {
  VaultHeader h = header();
  // Seals a 31-byte key under the correct master key and associated data. The box therefore opens,
  // and the length check after it is the only thing left to fail.
  const auto master = crypto::derive_master_key(pw(kPassword), h.salt, h.kdf_params);
  ASSERT_TRUE(master.has_value());
  const Bytes short_key(31, 7);
  auto box = crypto::seal_xchacha(key32(*master), short_key, vault_key_associated_data(h));
  ASSERT_TRUE(box.has_value());
  h.encrypted_vault_key = *box;
  const auto opened = unwrap_vault_key(h, pw(kPassword));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(format_vault_error(opened.error()), "invalid key length: expected 32, got 31");
}

// Gives the rotation fields values unlike their defaults, so a field lost in writing or reading
// cannot pass by falling back to its default.
TEST_F(VaultHeaderTest, FileRoundTripFieldForField) {
  VaultHeader h = header();
  h.rekey_epoch = 3;
  h.rekey_in_progress = true;
  // Filler, not real boxes: the reader does not look inside sealed keys or check their length.
  h.new_vault_key_enc = Bytes(72, 0x42);
  h.new_recovery_wrapped_vk = Bytes(72, 0x43);
  // The largest value a `std::uint8_t` holds, to show that the whole range survives.
  h.rekey_phase = 255;
  h.rekey_cursor = "entries:1234";
  // Writing and reading do not run the derivation, so large costs do not slow this test down.
  h.kdf_params = crypto::KdfParams{262144, 4, 2};
  ASSERT_TRUE(write_vault_header(h, path_));
  const auto read = read_vault_header(path_);
  ASSERT_TRUE(read.has_value()) << format_vault_error(read.error());
  // Fields are compared one by one so that a failure names the field; the comparison of whole
  // headers at the end also covers any field added later.
  EXPECT_EQ(read->vault_id, h.vault_id);
  EXPECT_EQ(read->version, h.version);
  EXPECT_EQ(read->device_id, h.device_id);
  EXPECT_EQ(read->salt, h.salt);
  EXPECT_EQ(read->kdf_params, h.kdf_params);
  EXPECT_EQ(read->encrypted_vault_key, h.encrypted_vault_key);
  EXPECT_EQ(read->rekey_epoch, h.rekey_epoch);
  EXPECT_EQ(read->recovery_wrapped_vk, h.recovery_wrapped_vk);
  EXPECT_EQ(read->rekey_in_progress, h.rekey_in_progress);
  EXPECT_EQ(read->new_vault_key_enc, h.new_vault_key_enc);
  EXPECT_EQ(read->new_recovery_wrapped_vk, h.new_recovery_wrapped_vk);
  EXPECT_EQ(read->rekey_phase, h.rekey_phase);
  EXPECT_EQ(read->rekey_cursor, h.rekey_cursor);
  EXPECT_EQ(*read, h);
}

// python3-cbor2 reads the file we wrote: 13 text keys in declaration order, the salt as an
// array of 32 integers, ids and sealed keys as byte strings, false as false.
TEST_F(VaultHeaderTest, PythonCbor2ReadsTheWrittenFile) {
  ASSERT_TRUE(write_vault_header(header(), path_));
  // The last line printed looks at the raw bytes. 0xad starts a map of 13 entries. 0x71 starts a
  // text of 17 bytes, the length of "rekey_in_progress", so going 18 bytes on from it skips the
  // head and the key and lands on the value, where 0xf4 is false.
  const auto run = kitewharf::testing::run_python3(R"(
import sys, cbor2
raw = open(sys.argv[1], "rb").read()
h = cbor2.loads(raw)
print(list(h.keys()))
s = h["salt"]
print(type(s).__name__, len(s), all(type(x) is int and 0 <= x <= 255 for x in s), bytes(s).hex())
print(type(h["vault_id"]).__name__, len(h["vault_id"]), h["vault_id"].hex(), type(h["encrypted_vault_key"]).__name__)
print(h["version"], h["kdf_params"], h["rekey_epoch"], h["rekey_in_progress"], h["new_vault_key_enc"],
      h["rekey_phase"], repr(h["rekey_cursor"]))
print(raw[0] == 0xad, raw[raw.index(b"\x71rekey_in_progress") + 18] == 0xf4)
)",
                                                   {path_.string()});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  const VaultHeader& h = header();
  // The costs 8, 1 and 1 in this text come from `cheap_kdf_params()`, so changing those parameters
  // means changing this text too.
  const std::string want =
      "['vault_id', 'version', 'device_id', 'salt', 'kdf_params', 'encrypted_vault_key', 'rekey_epoch', "
      "'recovery_wrapped_vk', 'rekey_in_progress', 'new_vault_key_enc', 'new_recovery_wrapped_vk', "
      "'rekey_phase', "
      "'rekey_cursor']\n"
      "list 32 True " +
      crypto::hex_lower(h.salt) + "\n" + "bytes 16 " + crypto::hex_lower(h.vault_id.bytes) + " bytes\n" +
      "1 {'m_cost': 8, 't_cost': 1, 'p_cost': 1} 0 False b'' 0 ''\n"
      "True True\n";
  EXPECT_EQ(run.output, want);
}

// Builds header maps entry by entry from a real header, so that a test can drop, repeat or
// replace one entry.
using Entry = records::testing::FieldWriter;
using records::testing::map_of;
using records::testing::without;

// Returns just the eight required fields, in declaration order; tests rely on that order, for
// example `eight[3]` is the salt. Each lambda captures its own copy of `h`, so the entries stay
// usable after the argument is gone.
std::vector<Entry> entries_of(const VaultHeader& h) {
  return {
      {"vault_id", [h](CborWriter& w) { w.uuid(h.vault_id); }},
      {"version", [h](CborWriter& w) { w.uint(h.version); }},
      {"device_id", [h](CborWriter& w) { w.uuid(h.device_id); }},
      {"salt", [h](CborWriter& w) { w.byte_vector(h.salt); }},
      {"kdf_params", [h](CborWriter& w) { write_kdf_params_cbor(w, h.kdf_params); }},
      {"encrypted_vault_key", [h](CborWriter& w) { w.bytes(h.encrypted_vault_key); }},
      {"rekey_epoch", [h](CborWriter& w) { w.uint(h.rekey_epoch); }},
      {"recovery_wrapped_vk", [h](CborWriter& w) { w.bytes(h.recovery_wrapped_vk); }},
  };
}

// Replaces the value where the key exists, keeping its position, and appends a new entry
// otherwise. The list is taken by value, so a shared base such as `eight` is left unchanged.
std::vector<Entry> with(std::vector<Entry> entries, std::string key, std::function<void(CborWriter&)> value) {
  bool found = false;
  for (auto& e : entries) {
    if (e.key == key) {
      e.value = value;
      found = true;
    }
  }
  if (!found) entries.push_back({std::move(key), std::move(value)});
  return entries;
}

// Feeds hand-built maps to the decoder to pin which departures from the written form it accepts
// and the exact message for those it refuses.
TEST_F(VaultHeaderTest, Reading) {
  const VaultHeader base = header();
  const auto eight = entries_of(base);
  Bytes salt40(base.salt.begin(), base.salt.end());
  // The 8 added bytes are 0xee, so taking any 32 bytes other than the first ones would give a
  // different salt.
  salt40.resize(40, 0xee);
  auto salt_twice = eight;
  // `with` would replace the salt in place, so the repeated key has to be appended by hand.
  salt_twice.push_back(eight[3]);

  VaultHeader short_key = base;
  // Three bytes can never be a usable wrap, but the reader must return them as they are; judging
  // the box is left to the unwrap.
  short_key.encrypted_vault_key = {1, 2, 3};
  VaultHeader empty_key = base;
  empty_key.encrypted_vault_key.clear();
  VaultHeader phase255 = base;
  phase255.rekey_phase = 255;

  const auto null_value = [](CborWriter& w) { w.null(); };
  // With `want` set, the input must decode to exactly that header; with it empty, decoding must
  // fail with `error`.
  struct Case {
    std::string_view name;
    Bytes input;
    std::optional<VaultHeader> want;
    std::string_view error;  // semantic message when `want` is empty
  };
  const Case cases[] = {
      {"first eight fields only take the defaults", map_of(eight), base, ""},
      {"salt as a byte string", map_of(with(eight, "salt", [&](CborWriter& w) { w.bytes(base.salt); })), base,
       ""},
      {"salt as 40 bytes takes the first 32",
       map_of(with(eight, "salt", [&](CborWriter& w) { w.bytes(salt40); })), base, ""},
      {"sealed key as an integer array",
       map_of(with(eight, "encrypted_vault_key",
                   [](CborWriter& w) {
                     // `byte_vector` writes an array of integers where the header's own encoding
                     // has a byte string; the reader takes both forms for a sealed key.
                     w.byte_vector(Bytes{1, 2, 3});
                   })),
       short_key, ""},
      {"empty sealed key", map_of(with(eight, "encrypted_vault_key", [](CborWriter& w) { w.bytes({}); })),
       empty_key, ""},
      {"kdf params with an extra key",
       map_of(with(eight, "kdf_params",
                   [&](CborWriter& w) {
                     // The count covers the unknown "lanes" entry and must match the four pairs
                     // that follow. The known keys come in reverse order, so this also shows that
                     // the order of keys does not matter.
                     w.map_header(4);
                     w.key("p_cost");
                     w.uint(base.kdf_params.p_cost);
                     w.key("lanes");
                     w.text("ignored");
                     w.key("t_cost");
                     w.uint(base.kdf_params.t_cost);
                     w.key("m_cost");
                     w.uint(base.kdf_params.m_cost);
                   })),
       base, ""},
      {"unknown top-level key", map_of(with(eight, "comment", [](CborWriter& w) { w.text("x"); })), base, ""},
      {"phase 255", map_of(with(eight, "rekey_phase", [](CborWriter& w) { w.uint(255); })), phase255, ""},
      {"phase 256", map_of(with(eight, "rekey_phase", [](CborWriter& w) { w.uint(256); })), std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {"version 2^32", map_of(with(eight, "version", [](CborWriter& w) { w.uint(std::uint64_t{1} << 32); })),
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"epoch -1", map_of(with(eight, "rekey_epoch", [](CborWriter& w) { w.int64(-1); })), std::nullopt,
       "unexpected negative integer"},
      {"no epoch", map_of(without(eight, {"rekey_epoch"})), std::nullopt, "missing field `rekey_epoch`"},
      {"no vault id and no salt", map_of(without(eight, {"salt", "vault_id"})), std::nullopt,
       "missing field `vault_id`"},
      {"in-progress null", map_of(with(eight, "rekey_in_progress", null_value)), std::nullopt,
       "expected bool"},
      {"in-progress 1", map_of(with(eight, "rekey_in_progress", [](CborWriter& w) { w.uint(1); })),
       std::nullopt, "expected bool"},
      {"new key null", map_of(with(eight, "new_vault_key_enc", null_value)), std::nullopt,
       "invalid type: null, expected byte buffer"},
      {"cursor null", map_of(with(eight, "rekey_cursor", null_value)), std::nullopt,
       "invalid type: null, expected string"},
      {"salt of 31 integers",
       map_of(
           with(eight, "salt",
                [&](CborWriter& w) { w.byte_vector(std::span<const std::uint8_t>(base.salt).first(31)); })),
       std::nullopt, "invalid length 31, expected an array of length 32"},
      {"salt of 31 bytes",
       map_of(with(eight, "salt",
                   [&](CborWriter& w) { w.bytes(std::span<const std::uint8_t>(base.salt).first(31)); })),
       std::nullopt, "invalid length 31, expected an array of length 32"},
      {"kdf params without p_cost",
       map_of(with(eight, "kdf_params",
                   [](CborWriter& w) {
                     // The map is well formed and says it has two entries, so what fails is the
                     // missing field. The message names the inner field, without the outer
                     // `kdf_params`.
                     w.map_header(2);
                     w.key("m_cost");
                     w.uint(8);
                     w.key("t_cost");
                     w.uint(1);
                   })),
       std::nullopt, "missing field `p_cost`"},
      {"kdf params as an array",
       map_of(with(eight, "kdf_params",
                   [](CborWriter& w) {
                     // The values are in field order, yet an array is refused: a record is read by
                     // its keys, never by position.
                     w.array_header(3);
                     w.uint(8);
                     w.uint(1);
                     w.uint(1);
                   })),
       std::nullopt, "invalid type: sequence, expected map"},
      {"salt twice", map_of(salt_twice), std::nullopt, "duplicate field `salt`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = decode_vault_header(c.input);
    if (c.want) {
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      EXPECT_EQ(*h, *c.want);
    } else {
      ASSERT_FALSE(h.has_value());
      // Semantic means that the CBOR itself was readable but did not describe a header, so these
      // cases do not fail merely because the test built broken bytes.
      EXPECT_EQ(h.error().kind, records::CborError::Kind::Semantic);
      EXPECT_EQ(h.error().message, c.error);
    }
  }
}

TEST_F(VaultHeaderTest, ReadFailuresOfTheFile) {
  const auto missing = read_vault_header(dir_ / "absent.header");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VaultError::Kind::Io);

  // Written straight to the file, because `write_vault_header` always writes the epoch and could
  // not produce this input.
  Bytes no_epoch = map_of(without(entries_of(header()), {"rekey_epoch"}));
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(no_epoch.data()), static_cast<std::streamsize>(no_epoch.size()));
  const auto bad = read_vault_header(path_);
  ASSERT_FALSE(bad.has_value());
  // The message grows in layers: the reader's "semantic error", the "header read" context added by
  // `read_vault_header`, and the "invalid header" kind in front.
  EXPECT_EQ(format_vault_error(bad.error()),
            "invalid header: header read: semantic error: missing field `rekey_epoch`");
}

// Files that are not a small regular file are refused before they are read: a link to
// /dev/zero would otherwise be read until memory runs out, and a fifo would block the open.
TEST_F(VaultHeaderTest, OnlySmallRegularFilesAreRead) {
  ASSERT_TRUE(write_vault_header(header(), path_).has_value());
  // Shows first that an ordinary file in this folder is read, so the refusals below come from the
  // kind or size of each file.
  ASSERT_TRUE(read_vault_header(path_).has_value());

  const fs::path to_zero = dir_ / "zero.header";
  // Opening follows the link, so the check sees the device behind it and not a link.
  fs::create_symlink("/dev/zero", to_zero);
  const fs::path fifo = dir_ / "fifo.header";
  // No process ever opens the writing end, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.header";
  fs::create_directory(folder);
  const fs::path large = dir_ / "large.header";
  // 65537 bytes, one more than allowed. The size check refuses it before the contents matter.
  std::ofstream(large, std::ios::binary) << std::string(kMaxHeaderFileBytes + 1, '\xa0');
  const fs::path largest = dir_ / "largest.header";
  // 0xa0 is an empty CBOR map. The decoder takes the first item of the file, finds no fields in it
  // and reports the first required one, which proves that a file of exactly 65536 bytes got past
  // the size check.
  std::ofstream(largest, std::ios::binary) << std::string(kMaxHeaderFileBytes, '\xa0');

  struct Case {
    std::string_view name;
    fs::path path;
    std::string_view want;
  };
  const Case cases[] = {
      {"link to /dev/zero", to_zero, "invalid header: header read: not a regular file"},
      {"fifo", fifo, "invalid header: header read: not a regular file"},
      {"folder", folder, "invalid header: header read: not a regular file"},
      {"one byte over the bound", large, "invalid header: header read: file larger than 65536 bytes"},
      // At the bound the file is read, and then refused as what it holds.
      {"exactly the bound", largest, "invalid header: header read: semantic error: missing field `vault_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_vault_header(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(format_vault_error(read.error()), c.want);
  }
}

// Costs read from a header are bounded before any work: a crafted header asking for 2^32 - 1
// passes or 1 GiB of memory fails at once instead of running for hours.
TEST_F(VaultHeaderTest, CraftedCostsFailTheUnlockAtOnce) {
  // Each case pushes one cost too far and keeps the others acceptable, so the message shows which
  // limit was hit. Memory is counted in KiB, so 1 << 20 is 1 GiB. Argon2 needs 8 KiB for each
  // lane, so 255 lanes need 2040, and 4096 is enough to leave the lane count as the only fault.
  struct Case {
    std::string_view name;
    crypto::KdfParams params;
    std::string_view want;
  };
  const Case cases[] = {
      {"2^32 - 1 passes", {64, 0xffffffff, 1}, "encryption failed: argon2 params: time cost is too large"},
      {"1 GiB", {1u << 20, 1, 1}, "encryption failed: argon2 params: memory cost is too large"},
      {"255 lanes", {4096, 1, 255}, "encryption failed: argon2 params: too many threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultHeader crafted = header();
    crafted.kdf_params = c.params;
    ASSERT_TRUE(write_vault_header(crafted, path_).has_value());
    // Reading has to succeed: costs are not judged by the decoder but when the derivation is asked
    // to use them.
    auto read = read_vault_header(path_);
    ASSERT_TRUE(read.has_value());
    const auto unlocked = unwrap_vault_key(*read, pw(kPassword));
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_EQ(format_vault_error(unlocked.error()), c.want);
  }
}

// Runs several changes on the same header, each starting from the state the previous one left in
// memory and on disk.
TEST_F(VaultHeaderTest, PasswordChange) {
  VaultHeader h = header();
  ASSERT_TRUE(write_vault_header(h, path_));
  const auto vault_key = crypto::protect_vault_key(key32(created_->vault_key));

  // Wrong old password: refused, nothing changes in memory or on disk.
  const VaultHeader before = h;
  const auto wrong = change_vault_password(h, path_, vault_key, pw("not the password"), pw("new password"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), VaultError::Kind::WrongPasswordOrTampered);
  EXPECT_EQ(h, before);
  EXPECT_EQ(*read_vault_header(path_), before);

  // The minimum counts bytes: seven ASCII characters are one short, while four characters of two
  // bytes each reach 4 * 2 = 8 and pass.
  struct Case {
    std::string_view name;
    std::string_view new_password;
    bool accepted;
  };
  const Case cases[] = {
      {"7 ASCII characters", "1234567", false},
      {"8 ASCII characters", "12345678", true},
      {"four 2-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
  };
  // Follows the password that opens `h` at the moment; it moves on only after an accepted change,
  // since the next case must give it as the old password.
  std::string current(kPassword);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = change_vault_password(h, path_, vault_key, pw(current), pw(c.new_password));
    if (!c.accepted) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(format_vault_error(status.error()), "master password must be at least 8 characters");
      // `current` stays as it is. The next case then succeeds only if the refused attempt really
      // left the old password in force.
      continue;
    }
    ASSERT_TRUE(status.has_value()) << format_vault_error(status.error());
    const auto on_disk = read_vault_header(path_);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, h);
    // A new salt for the new password, while the costs and the recovery wrap compared next must be
    // those of the original header.
    EXPECT_NE(on_disk->salt, before.salt);
    EXPECT_EQ(on_disk->kdf_params, before.kdf_params);
    EXPECT_EQ(on_disk->recovery_wrapped_vk, before.recovery_wrapped_vk);
    // The old password now meets a new salt and a box sealed under another key, so it has to fail
    // on the header read from disk.
    EXPECT_FALSE(unwrap_vault_key(*on_disk, pw(current)).has_value());
    const auto opened = unwrap_vault_key(*on_disk, pw(c.new_password));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes_of(*opened), bytes_of(created_->vault_key));
    // The original recovery key must still open the vault after each password change, because only
    // the password wrap was replaced.
    const auto recovered = unwrap_vault_key_with_recovery_key(*on_disk, key32(created_->recovery_key));
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(bytes_of(*recovered), bytes_of(created_->vault_key));
    current = c.new_password;
  }
}

TEST_F(VaultHeaderTest, RewrapThatCannotWriteKeepsTheNewHeaderInMemory) {
  VaultHeader h = header();
  const auto vault_key = crypto::protect_vault_key(key32(created_->vault_key));
  // The folder "absent" does not exist, so sealing succeeds and only the final write fails.
  const auto status =
      rewrap_vault_key(h, dir_ / "absent" / kVaultHeaderFileName, vault_key, pw("a new password"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), VaultError::Kind::Io);
  EXPECT_NE(h.salt, header().salt);
  // Salt and box changed as a pair, so the header in memory opens with the new password even
  // though nothing reached the disk.
  EXPECT_TRUE(unwrap_vault_key(h, pw("a new password")).has_value());
}

// A new recovery key replaces the old one on disk, the password wrap untouched; a rewrap that
// cannot finish changes nothing, in memory or on disk.
TEST_F(VaultHeaderTest, RecoveryKeyRewrap) {
  const auto vault_key = crypto::protect_vault_key(key32(created_->vault_key));
  VaultHeader h = header();
  ASSERT_TRUE(write_vault_header(h, path_));
  // The fresh key is handed back only through this return value, so the test keeps it to open the
  // new wrap below.
  const auto fresh = rewrap_recovery_key(h, path_, vault_key);
  ASSERT_TRUE(fresh.has_value()) << format_vault_error(fresh.error());
  ASSERT_EQ(fresh->size(), kRecoveryKeySize);
  const auto on_disk = read_vault_header(path_);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, h);
  // The same box byte for byte, not merely one that still opens: sealing the password wrap again
  // would have produced a different one.
  EXPECT_EQ(on_disk->encrypted_vault_key, header().encrypted_vault_key);
  // The old recovery key stops working as soon as the new wrap is on disk, because the header has
  // room for only one current recovery wrap.
  EXPECT_FALSE(unwrap_vault_key_with_recovery_key(*on_disk, key32(created_->recovery_key)).has_value());
  const auto recovered = unwrap_vault_key_with_recovery_key(*on_disk, key32(*fresh));
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(bytes_of(*recovered), bytes_of(created_->vault_key));
  EXPECT_TRUE(unwrap_vault_key(*on_disk, pw(kPassword)).has_value());

  // `change` prepares the header in memory and `path` chooses where the rewrap tries to write, so
  // a case can make either the state or the write the cause of the refusal.
  struct Case {
    std::string_view name;
    std::function<void(VaultHeader&)> change;
    fs::path path;
    std::string_view want;
  };
  const Case cases[] = {
      {"the header cannot be written", [](VaultHeader&) {}, dir_ / "absent" / kVaultHeaderFileName,
       "io error: No such file or directory"},
      {"a re-key is under way",
       [](VaultHeader& during) {
         // Set in memory only. The phase is given as well because the error message repeats it.
         during.rekey_in_progress = true;
         during.rekey_phase = 2;
       },
       path_, "rekey in progress (phase 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultHeader before = h;
    c.change(before);
    // `before` already contains the case's change, so comparing `kept` with it isolates what the
    // rewrap did. The file is compared with `h` instead, since the prepared state was never
    // written.
    VaultHeader kept = before;
    const auto refused = rewrap_recovery_key(kept, c.path, vault_key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(format_vault_error(refused.error()), c.want);
    EXPECT_EQ(kept, before);
    EXPECT_EQ(*read_vault_header(path_), h);
  }
}

// A writer process killed after each step of the safe write leaves a header file that reads
// back as the old header or the new one, never a torn file.
TEST_F(VaultHeaderTest, KilledWriterLeavesOldOrNewHeader) {
  const VaultHeader old_header = header();
  // The epoch is raised without sealing the boxes again, so this header can be read and compared
  // but its wraps would not open.
  VaultHeader new_header = header();
  new_header.rekey_epoch = 1;
  new_header.rekey_in_progress = true;
  // The two files differ clearly in length, so a file cut short or mixed from both would not
  // decode to either header.
  new_header.rekey_cursor = std::string(2000, 'c');  // a larger file than the old one
  const AtomicWriteStep steps[] = {AtomicWriteStep::TempCreated, AtomicWriteStep::TempWritten,
                                   AtomicWriteStep::TempSynced, AtomicWriteStep::Renamed,
                                   AtomicWriteStep::DirectorySynced};
  for (const AtomicWriteStep kill_at : steps) {
    SCOPED_TRACE(static_cast<int>(kill_at));
    // Puts the old header back in every round, because a round killed after the rename leaves the
    // new one in place.
    ASSERT_TRUE(write_vault_header(old_header, path_));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child ends by the signal or by `_exit`, so it never returns into the test runner or
      // runs the fixture's destructors, which belong to the parent.
      AtomicWriteOptions options;
      options.after_step = [kill_at](AtomicWriteStep step) -> Status {
        // SIGKILL cannot be caught, so no cleanup code runs in the child and the folder stays just
        // as that step left it.
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
        return {};
      };
      (void)write_vault_header(new_header, path_, options);
      ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // A child that finished the write would exit normally, so this also proves that the hook was
    // called for the step being tested.
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    const auto read = read_vault_header(path_);
    ASSERT_TRUE(read.has_value()) << format_vault_error(read.error());
    // Relies on the enum values following the order of the write. The rename is the turning point:
    // from that step on, a reader finds the new header under the name.
    const bool renamed = kill_at >= AtomicWriteStep::Renamed;
    EXPECT_EQ(*read, renamed ? new_header : old_header);
    // Checked for the old header only, because the new one carries a raised epoch that its boxes
    // were not sealed with.
    if (!renamed) {
      EXPECT_TRUE(unwrap_vault_key(*read, pw(kPassword)).has_value());
    }
  }
}

}  // namespace
}  // namespace kitewharf::records
