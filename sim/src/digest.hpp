// The SHA1 of a push body, for the daemon's hot path. The header of every frame carries its body's
// SHA1, so a market step computes one per push it makes; the digest is fetched from OpenSSL once
// (an EVP_MD_fetch) and each thread keeps its digest context, where a digest named at every call
// (EVP_sha1()) is looked up again each time, which costs as much as hashing a push. The digest is
// the one futu::opend::sha1 gives (the push frame tests hold the frames to append_frame's).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "futu/opend/frame.hpp"

namespace opend_sim {

inline futu::opend::Sha1Digest push_sha1(std::string_view bytes) {
  struct MdFree {
    void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  futu::opend::Sha1Digest out{};
  unsigned int len = 0;
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return futu::opend::sha1(bytes);
  return out;
}

}  // namespace opend_sim
