// Exporting from the window: the "Export TIFF…" handler with its save dialog,
// the export thread, and the result shown in the status line (and, on
// failure, in the error box).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "controller/controller.hpp"

namespace quorel::controller {

// Copies the edit and the stack under the lock, asks for the target file and
// starts the export. Nothing happens without a stack or when cancelled.
void handle_export_result(const Controller& c);

// What the save dialog proposes for a stack folder: "{}_quorel.tif" in the
// folder's parent (the folder itself when it has no parent; no starting folder
// for an empty path), filtering "TIFF" files.
SaveFileRequest export_dialog(const std::filesystem::path& folder);

// Starts the detached export thread with its own copies.
void export_stack(const Controller& c, app::Edit edit, std::shared_ptr<const app::LoadedStack> stack,
                  std::filesystem::path path);

// The export result, on the UI thread.
void show_export_result(const Controller& c, const std::filesystem::path& path,
                        std::chrono::nanoseconds elapsed, const std::expected<void, app::Error>& result);

}  // namespace quorel::controller
