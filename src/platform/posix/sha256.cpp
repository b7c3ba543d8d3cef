// SHA-256 in the stand-in: libcrypto's EVP interface.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"

namespace vg::platform {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // Only allocation can fail here; a digest that silently hashes nothing would be worse than
    // stopping.
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        write_stderr_line("SHA-256 unavailable: libcrypto failed to start a digest");
        std::abort();
    }
}

Sha256::~Sha256() {
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, size_t n) {
    if (n == 0) return;
    EVP_DigestUpdate(impl_->ctx, data, n);
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
    return out;
}

}  // namespace vg::platform
