// Overlays drawn in place over the composited preview before its colours are
// converted for the display: the plane band (where the focus plane and its
// extra depth lie in the scene) and focus peaking (strong edges in red).
#pragma once

#include <cstdint>

#include "render/preview.hpp"
#include "render/selection.hpp"

namespace quorel::render {

// Kind 0 draws nothing, 1 the plane band, any other value focus peaking with
// `sensitivity` (0 … 1, values outside act as the nearer end). Alpha is never changed.
void apply_overlay(PreviewImage& image, std::uint32_t kind, float sensitivity,
                   const SelectionParams& params);

// Green where the scene's sharpest frame lies within the band around the plane,
// blue where it lies in an earlier frame, orange in a later one, each weighted
// by the depth map's confidence; hatched where the plane leaves the stack's
// focus range. Draws nothing without a depth map.
void plane_band(PreviewImage& image, const SelectionParams& params);

// Marks in (255, 40, 40) the interior pixels whose Sobel gradient of luminance
// exceeds 140 − 110 × sensitivity; images narrower or lower than 3 pixels get none.
void peaking(PreviewImage& image, float sensitivity);

}  // namespace quorel::render
