// Display colour with Little CMS: one private context per colour state, both
// profiles opened from memory, one RGBA8 → RGBA8 transform (relative
// colorimetric, black-point compensation, no cache so that several threads may
// share it), and the profiles' descriptions for the colour line.
#include "colour/colour.hpp"
#include "core/wide_text.hpp"

#include "core/assert.hpp"

#include <fmt/format.h>
#include <lcms2.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quorel::colour {
namespace {

constexpr cmsUInt32Number kRgba8 = TYPE_RGBA_8;
constexpr cmsUInt32Number kRelativeColorimetric = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;
// The build stops if the library's format, intent or flag macros ever take other values than
// these.
static_assert(kRgba8 == 0x40099 && kRelativeColorimetric == 1 && kFlags == 0x2040);

constexpr const char* kUnreadable = "Colour: a profile could not be read; shown unconverted.";
constexpr const char* kUnnamed = "unnamed profile";

// Unicode's White_Space characters.
bool is_white_space(wchar_t w) {
    // Compared as char32_t, so the same ranges serve whether wchar_t is 16 or 32 bits wide; every
    // listed code point lies within 16 bits.
    const auto c = static_cast<char32_t>(w);
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string description(cmsHPROFILE profile) {
    // Asked first with no buffer, Little CMS gives the size the description needs in bytes,
    // terminator included; less than one wchar_t means there is none.
    const cmsUInt32Number size =
        cmsGetProfileInfo(profile, cmsInfoDescription, cmsNoLanguage, cmsNoCountry, nullptr, 0);
    if (size < sizeof(wchar_t)) {
        return kUnnamed;
    }
    // The byte size is rounded down to whole wchar_t (10 bytes with a 4-byte wchar_t gives 2
    // elements, 8 bytes), and the second call is told that smaller size, so it cannot write past
    // the buffer.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t), L'\0');
    const auto bytes = static_cast<cmsUInt32Number>(buffer.size() * sizeof(wchar_t));
    if (cmsGetProfileInfo(profile, cmsInfoDescription, cmsNoLanguage, cmsNoCountry,
                          buffer.data(), bytes) == 0) {
        return kUnnamed;
    }
    // The text ends at the first terminator, or at the buffer's end if none was written.
    const auto end = std::find(buffer.begin(), buffer.end(), L'\0');
    const std::wstring_view text(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
    // An empty text also passes all_of, so a blank or all-space description becomes the unnamed
    // label.
    if (std::all_of(text.begin(), text.end(), is_white_space)) {
        return kUnnamed;
    }
    return core::wide_to_utf8(text);
}

// A null handle means the profile is unreadable; make checks both sides for it.
struct OpenedProfile {
    cmsHPROFILE handle = nullptr;
    bool assumed = false;
};

// Present bytes are parsed (empty ones count as unreadable); absent bytes give
// the built-in sRGB profile, marked as assumed.
OpenedProfile open_profile(cmsContext context, const std::optional<ScreenColour::Bytes>& bytes) {
    if (!bytes) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
        QUOREL_ASSERT(srgb != nullptr, "built-in sRGB profile");
        return {srgb, true};
    }
    // Empty bytes leave the handle null, which make reports as unreadable rather than falling back
    // to sRGB.
    if (bytes->empty()) {
        return {};
    }
    // Unparseable bytes also give a null handle here.
    return {cmsOpenProfileFromMemTHR(context, bytes->data(),
                                     static_cast<cmsUInt32Number>(bytes->size())),
            false};
}

std::string profile_name(const OpenedProfile& profile) {
    const std::string name = description(profile.handle);
    return profile.assumed ? fmt::format("{} (assumed)", name) : name;
}

}  // namespace

ScreenColour::ScreenColour(void* context, void* transform, std::string text)
    : context_(context), transform_(transform), text_(std::move(text)) {}

// The moved-from object keeps null handles, so its destructor frees nothing.
ScreenColour::ScreenColour(ScreenColour&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      transform_(std::exchange(other.transform_, nullptr)),
      text_(std::move(other.text_)) {}

ScreenColour& ScreenColour::operator=(ScreenColour&& other) noexcept {
    if (this != &other) {
        // The old value takes this object's handles and frees them when the block ends, after the
        // other's handles have moved in.
        ScreenColour old(std::move(*this));
        context_ = std::exchange(other.context_, nullptr);
        transform_ = std::exchange(other.transform_, nullptr);
        text_ = std::move(other.text_);
    }
    return *this;
}

// The transform goes first because it was made in the context freed next.
ScreenColour::~ScreenColour() {
    if (transform_ != nullptr) {
        cmsDeleteTransform(transform_);
    }
    if (context_ != nullptr) {
        cmsDeleteContext(static_cast<cmsContext>(context_));
    }
}

ScreenColour ScreenColour::make(const std::optional<Bytes>& image_profile,
                                const std::optional<Bytes>& display_profile) {
    // Each failure path below deletes this context itself, because no ScreenColour owns it there.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    QUOREL_ASSERT(context != nullptr, "Little CMS context");

    const OpenedProfile image = open_profile(context, image_profile);
    const OpenedProfile display = open_profile(context, display_profile);
    const auto close_both = [&] {
        if (image.handle != nullptr) {
            cmsCloseProfile(image.handle);
        }
        if (display.handle != nullptr) {
            cmsCloseProfile(display.handle);
        }
    };
    if (image.handle == nullptr || display.handle == nullptr) {
        close_both();
        cmsDeleteContext(context);
        return ScreenColour(nullptr, nullptr, kUnreadable);
    }

    // Built while both handles are open, since the descriptions are read from them.
    std::string text =
        fmt::format("Colour: {} → display {}.", profile_name(image), profile_name(display));

    // Byte-identical given profiles already match; two assumed sides still get
    // their sRGB-to-sRGB transform.
    if (image_profile && display_profile && *image_profile == *display_profile) {
        close_both();
        cmsDeleteContext(context);
        return ScreenColour(nullptr, nullptr, std::move(text));
    }

    cmsHTRANSFORM transform = cmsCreateTransformTHR(context, image.handle, kRgba8, display.handle,
                                                    kRgba8, kRelativeColorimetric, kFlags);
    // The profiles are closed on both outcomes; a made transform does not need them afterwards.
    close_both();
    if (transform == nullptr) {
        cmsDeleteContext(context);
        // A failed transform keeps the text naming both profiles but leaves pixels unconverted,
        // and has_transform reports false.
        return ScreenColour(nullptr, nullptr, std::move(text));
    }
    return ScreenColour(context, transform, std::move(text));
}

void ScreenColour::apply(std::span<std::uint8_t> rgba, std::uint32_t width) const {
    if (transform_ == nullptr || width == 0) {
        return;
    }
    const std::size_t row_bytes = std::size_t{width} * 4;
    // Whole rows only: at width 1600 a row is 6400 bytes, and any trailing partial row is left
    // unconverted.
    const std::size_t rows = rgba.size() / row_bytes;
    tbb::parallel_for(std::size_t{0}, rows, [&](std::size_t y) {
        std::uint8_t* row = rgba.data() + y * row_bytes;
        // Each row is converted in place by one task; the transform is shared across tasks, which
        // the no-cache flag allows.
        cmsDoTransform(transform_, row, row, width);
    });
}

}  // namespace quorel::colour
