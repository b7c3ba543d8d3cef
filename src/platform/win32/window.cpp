#include <windows.h>

#include <future>
#include <thread>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

namespace {

struct ScanContext {
    DWORD pid;
    bool hide;
    size_t count;
};

BOOL CALLBACK on_window(HWND hwnd, LPARAM lparam) {
    auto* ctx = reinterpret_cast<ScanContext*>(lparam);
    DWORD owner = 0;
    if (GetWindowThreadProcessId(hwnd, &owner) != 0 && owner == ctx->pid && IsWindowVisible(hwnd)) {
        if (ctx->hide) ShowWindow(hwnd, SW_HIDE);
        ++ctx->count;
    }
    return TRUE;  // always visit every top-level window
}

size_t scan_windows(uint32_t pid, bool hide) {
    ScanContext ctx{pid, hide, 0};
    EnumWindows(on_window, reinterpret_cast<LPARAM>(&ctx));
    return ctx.count;
}

LRESULT CALLBACK test_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

size_t hide_visible_windows_of(uint32_t pid) { return scan_windows(pid, true); }

bool has_windows() { return true; }

size_t count_visible_windows_of(uint32_t pid) { return scan_windows(pid, false); }

bool show_test_window(std::string_view title) {
    std::wstring wtitle = win32::widen(title.substr(0, title.find('\0')));
    std::promise<bool> created;
    std::future<bool> result = created.get_future();
    // The window lives on a thread of its own that pumps its messages for the rest of the
    // process's life: ShowWindow from another thread or process waits for the owner to answer.
    std::thread worker;
    try {
        worker = std::thread([wtitle = std::move(wtitle), created = std::move(created)]() mutable {
            static const wchar_t kClass[] = L"VgTestWindow";
            WNDCLASSW wc{};
            wc.lpfnWndProc = test_window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kClass;
            RegisterClassW(&wc);  // fails harmlessly when already registered
            HWND hwnd =
                CreateWindowExW(0, kClass, wtitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
            if (hwnd == nullptr) {
                created.set_value(false);
                return;
            }
            // The first ShowWindow of a process may be replaced by the show state it was started
            // with (SW_HIDE for a hidden terminal); this window is meant to show regardless.
            ShowWindow(hwnd, SW_SHOWNORMAL);
            if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
            created.set_value(IsWindowVisible(hwnd) != 0);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        });
    } catch (const std::system_error&) {
        return false;  // no thread, no window
    }
    worker.detach();
    return result.get();
}

}  // namespace vg::platform
