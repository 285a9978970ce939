// A test card as a JPEG file: coloured bars, a vertical ramp and some noise. Pictures of different
// indexes differ (the bars move, the noise grows), so they compress to different lengths, as a
// camera's pictures do.
#pragma once

#include <cstdint>
#include <vector>

namespace testcard {

// The JPEG bytes of a width x height test card (both at least 8).
std::vector<uint8_t> jpeg(int width, int height, int index);

} // namespace testcard
