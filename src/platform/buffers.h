#pragma once
// Large transient byte buffers (terminal answers, JSON answer texts) are taken from and given
// back to one small process-wide cache, so a large call reuses memory the process has already
// touched instead of faulting in fresh pages every time: on virtual machines a fresh page can
// cost more than writing it. Portable; thread-safe.
//
// The cache keeps at most kKeptBuffers buffers and kKeptBytes of capacity in all; a buffer
// under kMinKeptBytes is not worth keeping and is freed as usual.

#include <cstddef>
#include <string>

namespace vg::platform {

inline constexpr size_t kMinKeptBytes = size_t{1} << 20;
inline constexpr size_t kKeptBuffers = 4;
inline constexpr size_t kKeptBytes = size_t{64} << 20;

// An empty string with capacity for at least `capacity` bytes: the smallest kept buffer that
// is large enough, or else a new one.
std::string take_buffer(size_t capacity);

// Hands a buffer back when done with it; its content is dropped. Kept when it is large enough
// and fits, replacing smaller kept buffers if need be; otherwise freed.
void give_buffer(std::string&& buffer);

// Pieces of an answer sent as it is made (a few hundred kilobytes each, several at once) come
// from a second cache of their own, for the same reason: pieces of kPieceBytes capacity, at most
// kKeptPieces of them. The size stays under the Windows heap's large-block size (about 508 KiB),
// above which every allocation is fresh memory from the system.
inline constexpr size_t kPieceBytes = size_t{384} << 10;
inline constexpr size_t kKeptPieces = 16;
std::string take_piece();
// Kept when its capacity is at least kPieceBytes and fewer than kKeptPieces are kept; its
// content is dropped.
void give_piece(std::string&& piece);

// Capacity the cache holds now (for tests and benchmarks).
size_t kept_buffer_bytes();

}  // namespace vg::platform
