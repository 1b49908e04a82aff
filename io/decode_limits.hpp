// What decoding one image may cost, in bytes: the pixel reader refuses a frame
// that would need more, rather than let the decoding library run out.
#pragma once

#include <cstdint>

namespace quorel::io {

inline constexpr std::uint64_t kMaxDecodedBytes = 268435456;       // 256 MiB decoded samples
inline constexpr std::uint64_t kMaxDirectoryValueBytes = 1048576;  // 1 MiB per value the decoder loads
inline constexpr std::uint64_t kMaxIntermediateBytes = 134217728;  // 128 MiB of buffers, all ranges together

}  // namespace quorel::io
