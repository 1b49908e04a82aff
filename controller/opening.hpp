// Opening a stack: the loader thread started from the UI thread, its progress
// texts, and the load result that puts a new stack into the window and the
// controller state, or reports why it could not be opened.
#pragma once

#include <QString>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/controller.hpp"
#include "ui/list_models.hpp"

namespace quorel::controller {

// Marks the window busy, shows "Reading {}…" and starts the loader thread,
// which posts its result to show_load_result. UI thread; returns at once.
void open_stack(const Controller& c, const std::filesystem::path& folder);

// The load result, on the UI thread.
void show_load_result(const Controller& c, std::expected<app::LoadedStack, app::Error> result,
                      std::chrono::nanoseconds elapsed);

// The stack summary: frames, size and bit depth; focus source; alignment; and
// the defects sentence when there is one. Lines joined by a line feed.
std::string stack_summary(const app::LoadedStack& stack);

// One frame-list row per frame, in stack order.
std::vector<ui::FrameRow> frame_rows(const app::LoadedStack& stack);

// Updates the display colour for the window's monitor and the stack, with the
// state's lock held by the caller; queues no render.
void update_screen(ui::AppWindow& window, AppState& state);

// The one-second timer's body: on a change of monitor, a new display colour
// and a render.
void watch_display(const Controller& c);

}  // namespace quorel::controller
