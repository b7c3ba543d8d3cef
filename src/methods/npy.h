// Bars and ticks as a NumPy .npy file (format version 1.0): the header names a little-endian
// structured dtype with the Python client's field names, order and types (packed, no padding),
// then the records follow as they are laid out in memory by numpy. Prices that are NaN or
// infinite are written as NaN, as the JSON path's null becomes NaN in the client's arrays.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pipeclient/client/records.h"

namespace vg {

inline constexpr std::string_view kNpyMediaType = "application/x-npy";

std::string rates_npy(std::span<const Rate> list);
std::string ticks_npy(std::span<const Tick> list);

// The same file in pieces: the header for `count` records of the pointer's type, then the
// records appended as they come. The pieces together are byte for byte the whole file.
void append_npy_header(std::string& out, const Rate*, size_t count);
void append_npy_header(std::string& out, const Tick*, size_t count);
void append_npy_records(std::string& out, std::span<const Rate> list);
void append_npy_records(std::string& out, std::span<const Tick> list);

}  // namespace vg
