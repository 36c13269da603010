#pragma once
// The envelopes one device signed (audit_envelope.h), kept so that a record exported again goes
// out in the envelope it got the first time instead of being signed at every exchange.
// Implemented in audit_envelope.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/uuid.h"
#include "core/crypto/sign.h"

namespace kitewharf::sync {

// The envelopes one device signed, by kind (label), signer and payload bytes, for the
// payloads of its latest export of that kind. Not thread-safe: one holder (the vault). Holds
// no secret (envelopes and records are not secret).
class EnvelopeCache {
 public:
  // One compact envelope text per payload, in order: a payload of the last round of `label`
  // (same signer) gets the text it got then, the others are signed now (schema 1). The
  // payloads of `label` that this round left out are forgotten.
  [[nodiscard]] std::vector<std::string> sign_round(std::string_view label,
                                                    std::vector<std::vector<std::uint8_t>> payloads,
                                                    const Uuid& signer_device_id,
                                                    const crypto::SigningKey& key, const Clock& clock);

 private:
  std::map<std::string, std::map<std::string, std::string>, std::less<>> by_label_;
};

}  // namespace kitewharf::sync
