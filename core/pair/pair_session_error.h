#pragma once
// The refusals of the pairing session table (pair_session_store.h), each with the stable code
// that travels in a pairing error frame and the text it displays:
//   NotFound                    "not_found"                      "pair session not found or expired"
//   Expired                     "expired"                        "pair session expired"
//   Consumed                    "consumed"                       "pair session already consumed"
//   Rejected                    "rejected"                       "pair session rejected"
//   Unauthorized                "unauthorized"                   "unauthorized"
//   ClientAuthAlreadySubmitted  "client_auth_already_submitted"  "pair client auth already submitted;
//                                                                 create a new session to retry join"
//   BundleAlreadyUploaded       "bundle_already_uploaded"        "pair bundle already uploaded"
//   SasPending                  "sas_pending"                    "pair SAS confirmation pending"
//   ClientAuthMissing           "client_auth_missing"            "pair client auth not submitted"
//   TooMany                     "too_many"                       its own text (which limit refused)
// Plain copyable value; texts carry no secrets.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::pair {

class PairSessionError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    Expired,
    Consumed,
    Rejected,
    Unauthorized,
    ClientAuthAlreadySubmitted,
    BundleAlreadyUploaded,
    SasPending,
    ClientAuthMissing,
    TooMany,
  };

  // Any kind but TooMany (which needs its text).
  explicit PairSessionError(Kind kind) : kind_(kind) {}
  [[nodiscard]] static PairSessionError too_many(std::string text) {
    PairSessionError error(Kind::TooMany);
    error.text_ = std::move(text);
    return error;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The stable code of the table above.
  [[nodiscard]] std::string_view code() const;

  friend bool operator==(const PairSessionError&, const PairSessionError&) = default;

 private:
  friend std::string format_pair_session_error(const PairSessionError& error);
  Kind kind_;
  std::string text_;  // TooMany only
};

// The display text of the table above. Cannot fail.
[[nodiscard]] std::string format_pair_session_error(const PairSessionError& error);

template <class T>
using PairSessionResult = tl::expected<T, PairSessionError>;

}  // namespace kitewharf::pair
