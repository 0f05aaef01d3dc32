// Fuzz target: the on-premises configuration file and the session credentials file it may name,
// read from disk as the agent reads them. Neither debug form may show a secret.
#include <string>
#include <variant>

#include "fuzz_target.h"
#include "ulvax_clients/credentials.h"

namespace uc = velmora::ulvax_clients;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::log_everything();
  const auto path =
      velmora::fuzz::write_scratch("conf.onpremises.yml", velmora::fuzz::as_text(data, size));

  if (const auto credentials = uc::Credentials::load(path)) {
    uc::Credentials blanked = *credentials;
    if (auto* user = std::get_if<uc::CredentialMode::IamUser>(&blanked.mode.value)) {
      user->secret_access_key = "blank";
    }
    require(blanked.debug_string() == credentials->debug_string(),
            "the on-premises debug form hides the secret key");
  } else {
    static_cast<void>(credentials.error().text());
  }

  if (const auto keys = uc::load_credentials_from_file(path)) {
    ulvax::Credentials blanked = *keys;
    blanked.secret_access_key = "blank";
    if (blanked.session_token) {
      blanked.session_token = "blank";
    }
    require(ulvax::debug_string(blanked) == ulvax::debug_string(*keys),
            "the session credentials debug form hides the secret and the token");
  } else {
    static_cast<void>(keys.error().text());
  }
  return 0;
}
