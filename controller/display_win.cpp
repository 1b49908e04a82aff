// Monitor, GDI, message-box and thread-name calls; compiled only for Windows.
#include "controller/display_win.hpp"
#include "core/wide_text.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorel::controller::win {
namespace {

// UTF-8 to UTF-16; text that is not valid UTF-8 gets U+FFFD per bad byte.
std::wstring to_wide(std::string_view text) {
    // Empty input returns at once, since a zero length makes the conversion call fail.
    if (text.empty()) {
        return {};
    }
    // With no buffer, the call returns the number of UTF-16 units needed; the second call fills a
    // string of that size. Should it fail, the size is 0 and the result is empty.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

}  // namespace

std::optional<MonitorDisplay> current_display(std::uintptr_t window_handle) {
    if (window_handle == 0) {
        return std::nullopt;
    }
    // MONITOR_DEFAULTTONEAREST yields a monitor even for a window that is on no screen.
    HMONITOR monitor =
        MonitorFromWindow(reinterpret_cast<HWND>(window_handle), MONITOR_DEFAULTTONEAREST);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) {
        return std::nullopt;
    }
    // szDevice is a fixed array. The view is cut at its first zero, or kept whole when it has
    // none.
    const std::wstring_view field(info.szDevice, std::size(info.szDevice));
    std::string name = core::wide_to_utf8(field.substr(0, field.find(L'\0')));
    auto profile = display_profile(name);
    return MonitorDisplay{std::move(name), std::move(profile)};
}

std::optional<std::vector<std::uint8_t>> display_profile(std::string_view device_name) {
    const std::wstring name = to_wide(device_name);
    // A device context for the display is made from its device name, and deleted as soon as the
    // profile's file name has been read.
    HDC dc = CreateDCW(name.c_str(), name.c_str(), nullptr, nullptr);
    if (dc == nullptr) {
        return std::nullopt;
    }
    // The profile comes back as a file path of at most 1024 characters. A longer one makes the
    // call fail, which gives none.
    wchar_t buffer[1024] = {};
    DWORD size = 1024;
    const BOOL found = GetICMProfileW(dc, &size, buffer);
    DeleteDC(dc);
    if (!found) {
        return std::nullopt;
    }
    const std::wstring_view field(buffer, std::size(buffer));
    const std::filesystem::path path(std::wstring(field.substr(0, field.find(L'\0'))));
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // The whole file is read as raw bytes. Only bad() marks a read error, because reaching the end
    // of the file sets eof and fail as well.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

void error_box(std::string_view title, std::string_view text) {
    MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR);
}

void name_this_thread(std::string_view name) {
    // Looked up at run time: the call exists from Windows 10 on, and not every
    // toolchain's headers declare it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // GetModuleHandleW takes no reference, so nothing is released afterwards.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return;
    }
    const FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
    if (found == nullptr) {
        return;
    }
    // Casting through a plain function-pointer type turns FARPROC into the two-argument signature
    // without a direct cast between unrelated function types.
    const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
    set(GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace quorel::controller::win
