#include "platform/buffers.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace vg::platform {

namespace {

struct Cache {
    std::mutex mu;
    std::vector<std::string> kept;  // at most kKeptBuffers
    size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: buffers may come back during exit
    return *c;
}

struct Pieces {
    std::mutex mu;
    std::vector<std::string> kept;  // at most kKeptPieces
};

Pieces& pieces() {
    static Pieces* p = new Pieces;  // never destroyed, as the cache
    return *p;
}

}  // namespace

std::string take_buffer(size_t capacity) {
    std::string out;
    if (capacity >= kMinKeptBytes) {
        Cache& c = cache();
        std::lock_guard lock(c.mu);
        auto best = c.kept.end();
        for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
            if (it->capacity() >= capacity &&
                (best == c.kept.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != c.kept.end()) {
            c.bytes -= best->capacity();
            out = std::move(*best);
            c.kept.erase(best);
            return out;
        }
    }
    out.reserve(capacity);
    return out;
}

void give_buffer(std::string&& buffer) {
    std::string b = std::move(buffer);
    const size_t size = b.capacity();
    if (size < kMinKeptBytes || size > kKeptBytes) return;
    b.clear();
    std::vector<std::string> dropped;  // declared before the lock: freed after it is released
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // Make room by dropping the smallest kept buffers, but only ones smaller than this one.
    while (c.kept.size() >= kKeptBuffers || c.bytes + size > kKeptBytes) {
        auto smallest = std::min_element(c.kept.begin(), c.kept.end(),
                                         [](const std::string& x, const std::string& y) {
                                             return x.capacity() < y.capacity();
                                         });
        if (smallest == c.kept.end() || smallest->capacity() >= size) return;
        c.bytes -= smallest->capacity();
        dropped.push_back(std::move(*smallest));
        c.kept.erase(smallest);
    }
    c.bytes += size;
    c.kept.push_back(std::move(b));
}

std::string take_piece() {
    Pieces& p = pieces();
    {
        std::lock_guard lock(p.mu);
        if (!p.kept.empty()) {
            std::string out = std::move(p.kept.back());
            p.kept.pop_back();
            return out;
        }
    }
    std::string out;
    out.reserve(kPieceBytes);
    return out;
}

void give_piece(std::string&& piece) {
    std::string b = std::move(piece);
    if (b.capacity() < kPieceBytes || b.capacity() > 2 * kPieceBytes) return;
    b.clear();
    Pieces& p = pieces();
    std::lock_guard lock(p.mu);
    if (p.kept.size() < kKeptPieces) p.kept.push_back(std::move(b));
}

size_t kept_buffer_bytes() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.bytes;
}

}  // namespace vg::platform
