#pragma once
// The saved login: the signed-in account remembered on this device (e-mail, password, session
// token, automatic sign-in), kept in the account store directory as `session.enc`:
//
//   offset 0   4 bytes   "QNC1"
//   offset 4   12 bytes  nonce, fresh for every write
//   offset 16  n bytes   AES-256-GCM ciphertext of the record's compact JSON
//   offset 16+n 16 bytes tag
//
// under the device key `local.key`, with the default API origin as associated data (a file from
// a build that talks to another operator does not open). The request pipeline restores the
// session token from it and signs in again silently when the token has expired.
//
// The password and the token are secrets: they never reach a log, and SavedLogin prints redacted.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/private_store.h"

namespace op {

inline constexpr std::string_view kSavedLoginFileName = "session.enc";
inline constexpr std::string_view kSavedLoginMagic = "QNC1";
inline constexpr std::size_t kSavedLoginMinBytes = 32;
inline constexpr std::size_t kSavedLoginMaxBytes = 65536;

struct SavedLogin {
  std::string email;
  std::string password;
  std::optional<std::string> token;
  bool auto_login = true;

  SavedLogin() = default;
  SavedLogin(std::string email_, std::string password_, std::optional<std::string> token_, bool auto_login_)
      : email(std::move(email_)), password(std::move(password_)), token(std::move(token_)), auto_login(auto_login_) {}
  SavedLogin(const SavedLogin&) = default;
  SavedLogin& operator=(const SavedLogin&) = default;
  SavedLogin(SavedLogin&&) = default;
  SavedLogin& operator=(SavedLogin&&) = default;
  ~SavedLogin();

  bool operator==(const SavedLogin&) const = default;
};

// Shows the e-mail and which secrets are present, never their text (also what a failing test
// prints).
std::string describe(const SavedLogin& login);
void PrintTo(const SavedLogin& login, std::ostream* out);

// The record's stored JSON: compact, members in the order email, password, token, auto_login.
std::string saved_login_json(const SavedLogin& login);
// Reads the record from its JSON (an object, or an array of the four values in member order).
base::Result<SavedLogin> parse_saved_login(std::string_view json);

// `<data dir>/account/<application id>`, created with its missing parents (owner-only); refused
// when it is a link. `data_dir` is the client's data directory or the error of resolving it.
base::Result<std::filesystem::path> account_store_dir(const base::Result<std::filesystem::path>& data_dir,
                                                      std::string_view application_id);

// `session.enc` in `dir`: nullopt when there is none (whatever `local.key` holds).
base::Result<std::optional<SavedLogin>> read_saved_login(const std::filesystem::path& dir,
                                                         std::string_view default_origin);
// Replaces `session.enc` atomically (creating `local.key` when there is none); a failure leaves
// the previous file in place. `seams` lets a test fail the random source or a step of the write.
base::Status write_saved_login(const std::filesystem::path& dir, std::string_view default_origin,
                               const SavedLogin& login, const storage::StoreSeams& seams = {});
// Deletes `session.enc`, then `local.key`; a missing file is fine. Stops at the first failure, so
// the key survives a `session.enc` that could not be deleted.
base::Status clear_saved_login(const std::filesystem::path& dir);

// ---- what the request pipeline needs -------------------------------------------------------

// The token to put into an empty session slot: the saved one when automatic sign-in is on.
base::Result<std::optional<std::string>> restore_saved_token(const std::filesystem::path& dir,
                                                             std::string_view default_origin);

// The credentials for a silent sign-in after the token expired: the saved login when automatic
// sign-in is on, nullopt otherwise (the expiry is then the user's to see).
base::Result<std::optional<SavedLogin>> saved_login_for_renewal(const std::filesystem::path& dir,
                                                                std::string_view default_origin);

// Records the token a silent (or remembered) sign-in obtained: {email, password, token,
// automatic sign-in on}.
base::Status save_signed_in_login(const std::filesystem::path& dir, std::string_view default_origin,
                                  std::string email, std::string password, std::optional<std::string> token);

}  // namespace op
