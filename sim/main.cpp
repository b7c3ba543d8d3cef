// terminal64.exe, the terminal simulator: a stand-in for the MetaTrader 5 terminal that serves
// its pipe API with a simulated account and market. See docs/simulator.md.
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sim/startup.h"

#ifdef _WIN32
// The wide entry point: paths in the arguments may hold any character.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(vg::platform::utf16_to_utf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
    // Other threads may still be serving: end without running destructors under them.
    vg::platform::exit_process(vg::sim::run_simulator(args));
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vg::platform::exit_process(vg::sim::run_simulator(args));
}
#endif
