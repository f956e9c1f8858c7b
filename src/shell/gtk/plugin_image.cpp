// Plug-in operations of the group image: images from pixels, from encoded bytes or from a file
// of the file-system scope, kept as RGBA pixels.
#include <filesystem>

#include "core/app_data.hpp"
#include "core/text.hpp"
#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/plugin_resources.hpp"
#include "shell/plugins/fs.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

// Arguments of "new": rgba takes either form that bytes_arg reads, and the operation checks that
// its length equals width * height * 4.
struct NewImageArgs {
  json rgba;
  int width = 0;
  int height = 0;
  static constexpr std::string_view record_name = "NewImageArgs";
  static constexpr auto fields() {
    using R = NewImageArgs;
    return std::tuple{arg("rgba", &R::rgba), arg("width", &R::width), arg("height", &R::height)};
  }
};

struct BytesArgs {
  json bytes;
  static constexpr std::string_view record_name = "ImageBytesArgs";
  static constexpr auto fields() { return std::tuple{arg("bytes", &BytesArgs::bytes)}; }
};

struct PathArgs {
  std::string path;
  static constexpr std::string_view record_name = "ImagePathArgs";
  static constexpr auto fields() { return std::tuple{arg("path", &PathArgs::path)}; }
};

// The operations "rgba" and "size" act on an existing image, so required_arg marks the rid as one
// the call must carry.
struct ImageArgs {
  Rid rid;
  static constexpr std::string_view record_name = "ResourceArgs";
  static constexpr auto fields() { return std::tuple{required_arg("rid", &ImageArgs::rid)}; }
};

// Bytes as the page sends them: an array of numbers, or base64 text.
std::string bytes_arg(const json& value) {
  // Text is taken as base64; text that does not decode is refused like any other malformed input.
  if (value.is_string()) {
    if (auto decoded = core::base64_decode(value.get<std::string>())) return *decoded;
    throw AppError::other(texts::BAD_IMAGE_BYTES);
  }
  // An object, number, boolean or null is refused.
  if (!value.is_array()) throw AppError::other(texts::BAD_IMAGE_BYTES);
  std::string bytes;
  bytes.reserve(value.size());
  for (const json& b : value) {
    // Each entry must be an unsigned integer up to 255: [255, 0, 128] gives three bytes, while
    // 256, -1 or 1.5 throws.
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
      throw AppError::other(texts::BAD_IMAGE_BYTES);
    bytes.push_back(static_cast<char>(b.get<uint64_t>()));
  }
  return bytes;
}

// The array form that bytes_arg reads back; iterating as unsigned char keeps every value in
// 0..255, so a byte 0xFF becomes 255 and not -1.
json bytes_json(std::string_view bytes) {
  json array = json::array();
  for (unsigned char b : bytes) array.push_back(b);
  return array;
}

// Copies a pixbuf into tightly packed RGBA rows. A pixbuf without alpha gets a fully opaque alpha
// channel first, so every pixel is four bytes. In both branches rgba holds a new reference, so the
// caller's pixbuf stays the caller's.
ImageRes image_from_pixbuf(GdkPixbuf* pixbuf) {
  auto rgba =
      adopt(gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                             : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  ImageRes image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  // Rows may be padded, so the stride can exceed width * 4; each row copies only its width * 4
  // bytes (12 for a 3-pixel row) and drops the padding.
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (int y = 0; y < image.height; ++y)
    image.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<size_t>(y) * stride,
                      static_cast<size_t>(image.width) * 4);
  return image;
}

// Decodes encoded image bytes in any format the GdkPixbuf loader recognizes, feeding the whole
// buffer in a single write.
ImageRes decode_image(const std::string& bytes) {
  auto loader = adopt(gdk_pixbuf_loader_new());
  GErrorHolder error;
  bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), error.out());
  // Closing tells the loader that the data is complete; truncated data can still fail here after a
  // successful write.
  bool ok = written && gdk_pixbuf_loader_close(loader.get(), error.out());
  // The loader owns this pixbuf; image_from_pixbuf copies its pixels before the loader is
  // released.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr) {
    std::string reason = error.message("unknown image format");
    // A loader must be closed before it goes, or GdkPixbuf complains.
    if (!written) gdk_pixbuf_loader_close(loader.get(), nullptr);
    throw AppError::other(fmt::format(texts::IMAGE_UNREADABLE, reason));
  }
  return image_from_pixbuf(pixbuf);
}

// Reads an image file named by the page after passing the path through check_fs_path with the
// file-system scope of the app data directory.
ImageRes read_image_file(const std::string& page_path) {
  // The page reads files only inside the file-system scope, images included.
  auto app_data = core::resolve_app_data_dir();
  if (!app_data) throw AppError::other(core::APP_DATA_DIR_FAILED);
  std::filesystem::path path =
      shell::plugins::check_fs_path(shell::plugins::fs_scope(*app_data), page_path);
  GErrorHolder error;
  auto pixbuf = adopt(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
  if (!pixbuf)
    throw AppError::other(fmt::format(texts::IMAGE_UNREADABLE, error.message("unreadable image")));
  return image_from_pixbuf(pixbuf.get());
}

const OpTable<>& image_ops() {
  static const OpTable<> table = {
      {"new", with_args<NewImageArgs>([](const OpCall& call, const NewImageArgs& a) {
         ImageRes image;
         image.rgba = bytes_arg(a.rgba);
         image.width = a.width;
         image.height = a.height;
         // Zero or negative sizes are refused, and the length must match exactly: 2 x 1 pixels
         // needs 8 bytes, so 7 or 9 fails. The product is formed in size_t.
         if (image.width <= 0 || image.height <= 0 ||
             image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
           throw AppError::other(texts::PIXELS_DO_NOT_MATCH);
         // Answers with the rid that add_resource gives the new image.
         call.answer(add_resource(call.state, std::move(image)));
       })},
      {"from_bytes", with_args<BytesArgs>([](const OpCall& call, const BytesArgs& a) {
         call.answer(add_resource(call.state, decode_image(bytes_arg(a.bytes))));
       })},
      {"from_path", with_args<PathArgs>([](const OpCall& call, const PathArgs& a) {
         call.answer(add_resource(call.state, read_image_file(a.path)));
       })},
      {"rgba", with_args<ImageArgs>([](const OpCall& call, const ImageArgs& a) {
         // Pixels go back as an array of numbers, never as base64.
         call.answer(bytes_json(resource<ImageRes>(call.state, a.rid.value).rgba));
       })},
      {"size", with_args<ImageArgs>([](const OpCall& call, const ImageArgs& a) {
         const ImageRes& image = resource<ImageRes>(call.state, a.rid.value);
         call.answer(json{{"width", image.width}, {"height", image.height}});
       })},
  };
  return table;
}

}  // namespace

// Null means no icon. An unsigned number names an existing image; the look-up result is unused,
// and the call is made only to check the rid. Anything else is read as bytes, decoded into a new
// image resource, and that resource's rid is returned.
std::optional<uint64_t> icon_arg(DesktopState& state, const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    resource<ImageRes>(state, value.get<uint64_t>());
    return value.get<uint64_t>();
  }
  return add_resource(state, decode_image(bytes_arg(value)));
}

// Wraps the pixels as an 8-bit RGB pixbuf with alpha. The rowstride is width * 4 because ImageRes
// rows are packed without padding. g_bytes_new copies the pixels, and the pixbuf keeps its own
// reference to the bytes after the local one is dropped.
GObjectPtr<GdkPixbuf> pixbuf_of(const ImageRes& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                         image.height, image.width * 4));
}

// Looks the name up in the static table; false for a name that is not in it.
bool image_op(const OpCall& call) {
  return image_ops().run(call);
}

}  // namespace orvu::gtk
