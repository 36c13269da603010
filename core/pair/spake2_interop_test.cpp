// Our SPAKE2 against Debian's python3-spake2 (an independent implementation), in both roles:
// the Python side runs in two steps (start, then finish from its serialized state) so that
// messages can cross between the processes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/pair/pin_pairing.h"
#include "core/pair/spake2.h"
#include "testing/run_command.h"

namespace kitewharf::pair {
namespace {

constexpr std::string_view kPeerScript = R"(
import sys
import spake2
from spake2.parameters.ed25519 import ParamsEd25519
cmd = sys.argv[1]
if cmd == "elements":
    print(ParamsEd25519.M.to_bytes().hex(), ParamsEd25519.N.to_bytes().hex())
    sys.exit(0)
side = spake2.SPAKE2_A if sys.argv[2] == "A" else spake2.SPAKE2_B
if cmd == "start":
    pw, id_a, id_b = (bytes.fromhex(a) for a in sys.argv[3:6])
    s = side(pw, idA=id_a, idB=id_b)
    msg = s.start()
    print(msg.hex(), s.serialize().hex())
else:
    s = side.from_serialized(bytes.fromhex(sys.argv[3]))
    print(s.finish(bytes.fromhex(sys.argv[4])).hex())
)";

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string hex_text(std::string_view text) {
  return crypto::hex_lower({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One Python side: start gives its message and state, finish its key (hex).
struct PythonPeer {
  std::string side;
  std::string state;

  std::vector<std::uint8_t> start(std::string_view password) {
    const auto run = testing::run_python3(
        kPeerScript, {"start", side, hex_text(password), hex_text(crypto::kPairingHostIdentity),
                      hex_text(crypto::kPairingClientIdentity)});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const auto fields = words_of(run.output);
    if (fields.size() != 2) {
      ADD_FAILURE() << run.output;
      return {};
    }
    state = fields[1];
    return crypto::hex_decode(fields[0]).value_or(std::vector<std::uint8_t>{});
  }

  std::string finish(std::span<const std::uint8_t> our_message) {
    const auto run =
        testing::run_python3(kPeerScript, {"finish", side, state, crypto::hex_lower(our_message)});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const auto fields = words_of(run.output);
    return fields.size() == 1 ? fields[0] : run.output;
  }
};

TEST(Spake2InteropTest, BlindingElementsAreTheLibrarys) {
  const auto run = testing::run_python3(kPeerScript, {"elements"});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, crypto::hex_lower(kSpake2M) + " " + crypto::hex_lower(kSpake2N) + "\n");
}

// Both roles, each with the matching and a wrong password on the Python side: the keys agree
// exactly when the passwords do.
TEST(Spake2InteropTest, KeysAgreeWithPythonInBothRoles) {
  struct Case {
    Spake2Side ours;
    std::string_view python_password;
    bool agree;
  };
  const Case cases[] = {
      {Spake2Side::A, "04817263", true},
      {Spake2Side::B, "04817263", true},
      {Spake2Side::A, "04817264", false},
      {Spake2Side::B, "14817263", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ours == Spake2Side::A ? "we are A" : "we are B") + ", python pin " +
                 std::string(c.python_password));
    const std::string_view pin = "04817263";
    Spake2State ours =
        Spake2State::start(c.ours, {reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()},
                           crypto::kPairingHostIdentity, crypto::kPairingClientIdentity);
    const Spake2Message our_message = ours.message();
    PythonPeer peer{c.ours == Spake2Side::A ? "B" : "A", {}};
    const std::vector<std::uint8_t> their_message = peer.start(c.python_password);
    ASSERT_EQ(their_message.size(), kSpake2MessageSize);
    auto our_key = std::move(ours).finish(their_message);
    ASSERT_TRUE(our_key.has_value());
    const std::string their_key = peer.finish(our_message);
    EXPECT_EQ(crypto::hex_lower(our_key->span()) == their_key, c.agree) << their_key;
  }
}

// The pairing objects themselves against a Python peer: our host with a Python joiner and
// our joiner with a Python host show the words of the Python side's key.
TEST(Spake2InteropTest, PairingHostAndClientPairWithPython) {
  {
    SCOPED_TRACE("our host, python joiner");
    PairingHost host = new_pairing_host(Uuid{});
    auto host_message = start_host_spake(host);
    ASSERT_TRUE(host_message.has_value());
    PythonPeer joiner{"B", {}};
    const auto joiner_message = joiner.start(host.pin());
    ASSERT_TRUE(finish_host_spake(host, joiner_message).has_value());
    const auto their_key = crypto::hex_decode(joiner.finish(*host_message));
    ASSERT_TRUE(their_key.has_value());
    auto words = host_sas_words(host);
    ASSERT_TRUE(words.has_value());
    EXPECT_TRUE(sas_words_equal(*words, sas_words_for_key(*their_key)));
  }
  {
    SCOPED_TRACE("python host, our joiner");
    PythonPeer host{"A", {}};
    const auto host_message = host.start("55501234");
    PairingClient client = start_client_spake("55501234");
    ASSERT_TRUE(finish_client_spake(client, host_message).has_value());
    const auto their_key = crypto::hex_decode(host.finish(client.outbound_msg()));
    ASSERT_TRUE(their_key.has_value());
    auto words = client_sas_words(client);
    ASSERT_TRUE(words.has_value());
    EXPECT_TRUE(sas_words_equal(*words, sas_words_for_key(*their_key)));
  }
}

}  // namespace
}  // namespace kitewharf::pair
