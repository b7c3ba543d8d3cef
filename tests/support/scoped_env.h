// Environment variables of the test process set for one scope and restored afterwards: each
// variable gets back the value (or the absence) it had before the first set() of this object.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vg::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    // One variable at once: ScopedEnv env("NAME", "value").
    ScopedEnv(const std::string& name, std::optional<std::string> value) {
        set(name, std::move(value));
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            platform::set_env(it->first, it->second ? std::optional<std::string_view>(*it->second)
                                                    : std::nullopt);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets (value) or removes (nullopt) the variable; may be called again for the same name.
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        saved_.emplace_back(name, platform::get_env(name));
        platform::set_env(name, value ? std::optional<std::string_view>(*value) : std::nullopt);
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vg::test
