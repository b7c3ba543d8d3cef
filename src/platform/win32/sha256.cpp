#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/platform.h"

namespace vg::platform {

namespace {

// One provider for the whole process: opening it is costly and the handle is thread-safe.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) a = nullptr;
        return a;
    }();
    return alg;
}

}  // namespace

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    BCRYPT_ALG_HANDLE alg = sha256_provider();
    // SHA-256 is part of every Windows since Vista; without it no digest can be trusted, so
    // stop rather than hand out wrong hashes.
    if (alg == nullptr || BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
        write_stderr_line("[bridge] SHA-256 (CNG) unavailable");
        std::abort();
    }
}

Sha256::~Sha256() {
    if (impl_ && impl_->hash) BCryptDestroyHash(impl_->hash);
}

void Sha256::update(const void* data, size_t n) {
    auto* p = static_cast<const UCHAR*>(data);
    while (n > 0) {
        ULONG chunk = static_cast<ULONG>(n < (1u << 30) ? n : (1u << 30));
        BCryptHashData(impl_->hash, const_cast<UCHAR*>(p), chunk, 0);
        p += chunk;
        n -= chunk;
    }
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    return out;
}

}  // namespace vg::platform
