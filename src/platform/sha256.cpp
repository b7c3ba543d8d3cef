// The portable part of SHA-256: a whole buffer's digest through the Sha256 of win32/sha256.cpp
// (CNG) or posix/sha256.cpp (libcrypto).
#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace vg::platform {

std::array<uint8_t, 32> sha256(const void* data, size_t n) {
    Sha256 h;
    h.update(data, n);
    return h.finish();
}

}  // namespace vg::platform
