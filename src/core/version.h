// The service's identity as GET, bridge.version and the start-up line show it. The version is
// the project's (project(... VERSION ...) in the top CMakeLists.txt, handed in as VG_VERSION);
// docs/openrpc.json and the README are checked against it by the docs tests.
#pragma once

#include <string_view>

#ifndef VG_VERSION
#error "VG_VERSION is defined by CMake (vg_core) from the project version"
#endif

namespace vg {

inline constexpr std::string_view kPackageName = "vardlen-gate";
inline constexpr std::string_view kVersion = VG_VERSION;
inline constexpr int kProtocol = 1;

}  // namespace vg
