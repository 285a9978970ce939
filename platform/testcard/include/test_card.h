// A test card as a real JPEG image, for the live-view frames of the simulated cameras.
#pragma once

#include <cstdint>
#include <vector>

// A width x height picture of coloured bars and some noise, shifted and noisier with `index`, so
// that frames differ and compress to different lengths as a camera's frames do; JPEG quality 90.
std::vector<uint8_t> encode_test_card(int width, int height, int index);
