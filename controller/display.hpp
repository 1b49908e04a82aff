// The platform layer of the display colour: which monitor shows the window and
// the ICC profile the system names for it. Windows asks the monitor and GDI
// functions; X11 reads the root window's _ICC_PROFILE property of the screen;
// elsewhere no profile is found, so sRGB is assumed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWindow;

namespace quorel::controller {

struct CurrentDisplay {
    std::string device_name;                           // the monitor's name as the system reports it
    std::optional<std::vector<std::uint8_t>> profile;  // its ICC profile's bytes
};

// The monitor that shows the window (or the nearest) and its profile; none
// while the window has no native window.
std::optional<CurrentDisplay> current_display(const QWindow* window);

// The ICC profile the system associates with the named display, if any.
std::optional<std::vector<std::uint8_t>> display_profile(std::string_view device_name);

}  // namespace quorel::controller
