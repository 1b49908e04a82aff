// Display colour: the transform of finished previews from the frames' ICC
// profile to the monitor's, and the colour line that names both profiles. A
// missing profile on either side is taken as the built-in sRGB profile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorel::colour {

// Built once per stack and monitor and never changed afterwards, so one value
// is shared by the UI thread and every render request without a lock; its
// transform is used by several worker threads at once.
class ScreenColour {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Profiles as ICC bytes: none means sRGB (assumed); present but empty or
    // unparseable bytes give no transform and the unreadable-profile text.
    static ScreenColour make(const std::optional<Bytes>& image_profile,
                             const std::optional<Bytes>& display_profile);

    ScreenColour(ScreenColour&& other) noexcept;
    ScreenColour& operator=(ScreenColour&& other) noexcept;
    ScreenColour(const ScreenColour&) = delete;
    ScreenColour& operator=(const ScreenColour&) = delete;
    ~ScreenColour();

    // Converts 8-bit RGBA pixels in place, rows of `width` pixels converted in
    // parallel; alpha is left as it was. Without a transform nothing changes.
    void apply(std::span<std::uint8_t> rgba, std::uint32_t width) const;

    bool has_transform() const { return transform_ != nullptr; }
    // The window's colour line.
    const std::string& text() const { return text_; }

private:
    ScreenColour(void* context, void* transform, std::string text);

    // The private Little CMS context outlives the transform made in it.
    void* context_ = nullptr;
    void* transform_ = nullptr;
    std::string text_;
};

}  // namespace quorel::colour
