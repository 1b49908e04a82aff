/*
 * Formats a buffer-size mismatch both as a readable message and as a field-by-field dump.
 */
#include "core/image.hpp"

namespace quorel::core {

std::string BufferSizeError::message() const {
    return fmt::format("pixel buffer holds {} samples, {}x{} RGB needs {}", actual, width,
                       height, expected);
}

std::string BufferSizeError::debug() const {
    // Doubled braces print literal braces in fmt.
    return fmt::format("BufferSizeError {{ width: {}, height: {}, expected: {}, actual: {} }}",
                       width, height, expected, actual);
}

}  // namespace quorel::core
