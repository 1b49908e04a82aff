// Texts that the loader, the export and the presenters share: names of files
// and folders as shown to the user, focus distances and the focus-source line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/focus.hpp"

namespace quorel::app {

// `bytes` read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The whole path as displayed (lossy text of its bytes).
std::string display(const std::filesystem::path& path);

// The path's last component as text; a root, or a path ending in "..", has
// none and gives the whole path as displayed.
std::string file_name(const std::filesystem::path& path);

// A focus position in dioptres as a distance: "∞" at or below 1e-9, else metres.
std::string distance_text(double position);

// Where the stack's focus positions come from, nearer distance first.
std::string focus_source_text(const core::FocusTable& focus);

}  // namespace quorel::app
