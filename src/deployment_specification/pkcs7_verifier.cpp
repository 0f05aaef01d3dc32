#include "deployment_specification/pkcs7_verifier.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace velmora::deployment_specification {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
// The stack of `PKCS7_get0_signers` owns no certificates.
struct SignerStackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_free(certs); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), SignerStackFree>;

// Drains the thread's OpenSSL error queue into one line.
std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) {
      text += ", ";
    }
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

DeploymentSpecError failure(std::string_view what, std::string_view detail) {
  return DeploymentSpecError::signature_verification(fmt::format("{}{}", what, detail));
}

// The first malformed sequence, described as operators of the agent expect it.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    std::size_t width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t valid = 1;
    for (; valid < width && i + valid < text.size(); ++valid) {
      unsigned char c = bytes[i + valid];
      unsigned char lo = valid == 1 ? low : 0x80;
      unsigned char hi = valid == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
      }
    }
    if (valid < width) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    i += width;
  }
  return std::nullopt;
}

// The purpose rule for a specification signer. The trust store is dedicated to specification
// signers, so the chain decides who may sign; the certificate's own usage fields may only narrow
// that. A signer must be allowed to make signatures (key usage, when present) and, when its
// extended key usage names uses at all, one of them must be code signing, e-mail (S/MIME) signing
// or any use. OpenSSL's default for PKCS#7, the S/MIME rule, would refuse the usual code-signing
// certificate.
bool may_sign_specifications(X509* cert) {
  const std::uint32_t key_usage = X509_get_key_usage(cert);  // all bits when absent
  if ((key_usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
    return false;
  }
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) {
    return true;
  }
  return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_SMIME | XKU_ANYEKU)) != 0;
}

std::expected<StorePtr, std::string> load_store(const std::filesystem::path& trust_bundle) {
  StorePtr store(X509_STORE_new());
  if (!store) {
    return std::unexpected(openssl_errors());
  }
  if (X509_STORE_load_file(store.get(), trust_bundle.string().c_str()) != 1) {
    return std::unexpected(fmt::format("{}: {}", trust_bundle.string(), openssl_errors()));
  }
  // The signer's usage is judged by `may_sign_specifications`, not by the S/MIME purpose.
  if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
    return std::unexpected(openssl_errors());
  }
  return store;
}

}  // namespace

std::expected<std::string, DeploymentSpecError> verify_pkcs7(
    std::string_view pem, const std::filesystem::path& trust_bundle) {
  ERR_clear_error();
  BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkcs7Ptr p7(input ? PEM_read_bio_PKCS7(input.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!p7) {
    return std::unexpected(failure("Failed to parse PKCS7: ", openssl_errors()));
  }
  CertStackPtr certs(sk_X509_new_null());
  if (!certs) {
    return std::unexpected(failure("Failed to create cert stack: ", openssl_errors()));
  }
  auto store = load_store(trust_bundle);
  if (!store) {
    return std::unexpected(failure("Failed to create cert store: ", store.error()));
  }
  BioPtr output(BIO_new(BIO_s_mem()));
  if (!output || PKCS7_verify(p7.get(), certs.get(), store->get(), nullptr, output.get(), 0) != 1) {
    return std::unexpected(failure("PKCS7 signature verification failed: ", openssl_errors()));
  }
  // Verified above, so every signer certificate is present.
  SignerStackPtr signers(PKCS7_get0_signers(p7.get(), certs.get(), 0));
  for (int i = 0; signers && i < sk_X509_num(signers.get()); ++i) {
    if (!may_sign_specifications(sk_X509_value(signers.get(), i))) {
      return std::unexpected(failure("PKCS7 signature verification failed: ",
                                     "signer certificate is not for code or document signing"));
    }
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(output.get(), &data);
  std::string content(data, static_cast<std::size_t>(size));
  if (auto bad = utf8_error(content)) {
    return std::unexpected(failure("Invalid UTF-8 in signed data: ", *bad));
  }
  return content;
}

}  // namespace velmora::deployment_specification
