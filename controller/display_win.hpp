// The Windows side of the controller: the monitor that shows a window, the ICC
// profile file the system names for it, a native message box and thread names. Qt-free: the window arrives as its native handle (an HWND) in a
// plain integer, so this compiles with any Windows toolchain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::controller::win {

struct MonitorDisplay {
    std::string device_name;                          // UTF-8, at most 32 UTF-16 units
    std::optional<std::vector<std::uint8_t>> profile; // the ICC file's bytes
};

// The monitor nearest to the window and its profile; none without a window
// handle or when the monitor's information cannot be read.
std::optional<MonitorDisplay> current_display(std::uintptr_t window_handle);

// The bytes of the ICC profile file that the system associates with the
// display of that device name; none when it names no file or the file cannot
// be read.
std::optional<std::vector<std::uint8_t>> display_profile(std::string_view device_name);

// An error-level box titled `title` with one OK button and no owner window;
// returns when it is dismissed.
void error_box(std::string_view title, std::string_view text);

// Names the calling thread for debuggers and the system's tools.
void name_this_thread(std::string_view name);

}  // namespace quorel::controller::win
