#pragma once

#include <cstdint>

// The largest input picture a worker decodes, shared by the service (its
// MAX_INPUT_PIXELS setting) and the worker (its -maxInputPixels flag).

namespace vf::workerproto {

// 4096 x 2304: the DCI 4K width at 16:9, the largest picture a 4K input
// sends. It covers UHD (3840 x 2160) and DCI 4K (4096 x 2160) and every
// smaller conference format. A decoder holds a few such pictures (about
// 14 MB each in 8-bit 4:2:0) for reference and output.
inline constexpr uint64_t kDefaultMaxInputPixels = 4096ull * 2304ull;

// Neither side of an input picture may exceed this, whatever the pixel
// bound: twice the 4K width, so portrait and wide 4K formats pass, while a
// picture a few pixels thin (which decoders pad to whole blocks, multiplying
// what they allocate) cannot stretch the other side without end.
inline constexpr uint64_t kMaxInputSide = 8192;

}  // namespace vf::workerproto
