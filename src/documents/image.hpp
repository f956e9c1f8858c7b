// Decoded pictures and what the document and photo commands do with them: decoding with a
// memory limit, resizing, turning, and encoding as PNG or JPEG.
//
// Thread safety: stateless functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::documents {

// 8 bits a channel, rows top to bottom without padding; channels 1 (grey), 3 (RGB) or 4 (RGBA).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 4;
  std::vector<uint8_t> px;
};

enum class ImageFormat { Png, Jpeg, Webp, Unknown };

// No decoder may allocate more than this for one picture.
inline constexpr uint64_t MAX_PIXEL_BYTES = 536870912;
// Progressive JPEGs with more scans than this are refused (real encoders write about ten).
inline constexpr int MAX_JPEG_SCANS = 100;

// From the first bytes only.
ImageFormat sniff_image(std::string_view bytes);

// Decoders throw ImageError with the codec's description; sizes are checked before allocating.
struct ImageError {
  std::string text;
};
Image decode_image(std::string_view bytes, ImageFormat format);
// Width and height from the header alone.
void read_image_size(std::string_view bytes, ImageFormat format, uint32_t& width, uint32_t& height);
// For JPEG data: the number of colour components its header declares.
int jpeg_components(std::string_view bytes);

// Encoders throw ImageError. A picture whose alpha is opaque everywhere is written without it.
std::string encode_png(const Image& image);
// Baseline JPEG of the picture flattened onto white.
std::string encode_jpeg(const Image& image, int quality);

Image to_rgb(const Image& image);
Image to_rgba(const Image& image);

enum class Filter { Triangle, CatmullRom };
Image resize(const Image& image, uint32_t width, uint32_t height, Filter filter);
Image rotate90(const Image& image);  // clockwise
Image rotate180(const Image& image);
Image rotate270(const Image& image);  // clockwise
Image flip_horizontal(const Image& image);
Image flip_vertical(const Image& image);

}  // namespace orvu::documents
