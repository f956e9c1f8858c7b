/*
 * Reads entries of a ZIP bundle and checks each one's size and CRC-32. ZipReader lists the named
 * entries when it is built. read streams one entry through a checked sink: libzip decodes stored,
 * deflate and bzip2 data, while zstd, xz and LZMA are decoded here from the raw compressed bytes.
 * read_all gathers an entry into a string.
 */
#include "syncfmt/zip_reader.hpp"

#include <lzma.h>
#include <zip.h>
#include <zstd.h>
#include <algorithm>

#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

// 64 KiB, the size of every read from the archive and of each decoder output buffer.
constexpr size_t CHUNK = 1 << 16;
using Sink = std::function<void(std::string_view)>;

[[noreturn]] void broken(const ZipEntry& e, std::string_view why) {
  throw AppError::io(fmt::format(texts::ZIP_ENTRY_BROKEN, e.name, why));
}

// Decodes one entry's raw data, fed in pieces.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void feed(std::string_view in, const Sink& out) = 0;
  virtual void finish(const Sink& out) = 0;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(const ZipEntry& e) : entry_(e), stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  // Loops until the piece is consumed, handing out at most CHUNK bytes per call; output still held
  // inside the decoder is drained in finish.
  void feed(std::string_view in, const Sink& out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{buffer_, sizeof buffer_, 0};
      last_ = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(last_)) broken(entry_, ZSTD_getErrorName(last_));
      out(std::string_view(buffer_, output.pos));
    }
  }
  void finish(const Sink& out) override {
    // Flush what the frame still holds; a frame that did not end is broken.
    while (last_ != 0) {
      ZSTD_inBuffer input{nullptr, 0, 0};
      ZSTD_outBuffer output{buffer_, sizeof buffer_, 0};
      last_ = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(last_)) broken(entry_, ZSTD_getErrorName(last_));
      // No output while the frame is still unfinished means the input ended early.
      if (output.pos == 0) broken(entry_, "truncated");
      out(std::string_view(buffer_, output.pos));
    }
  }

 private:
  const ZipEntry& entry_;
  ZSTD_DStream* stream_;
  // Starts nonzero, so an entry with no compressed data at all is reported as truncated.
  size_t last_ = 1;
  char buffer_[CHUNK];
};

// The most memory one entry's decoder may take (xz -9 needs 65 MiB, the largest preset).
constexpr std::uint64_t MAX_DECODER_MEMORY = 512ull << 20;

// XZ (a whole .xz stream) and LZMA (ZIP's header, then raw LZMA1) share liblzma.
class LzmaDecoder final : public Decoder {
 public:
  // XZ starts at once with the memory limit; LZMA waits in feed until ZIP's LZMA header is
  // complete.
  LzmaDecoder(const ZipEntry& e, bool xz) : entry_(e), xz_(xz) {
    if (xz_ && lzma_stream_decoder(&stream_, MAX_DECODER_MEMORY, 0) != LZMA_OK)
      broken(entry_, "cannot start the XZ decoder");
  }
  ~LzmaDecoder() override { lzma_end(&stream_); }
  void feed(std::string_view in, const Sink& out) override {
    if (!xz_ && !started_) {
      // The header may arrive split across pieces, so bytes are gathered until it is whole.
      header_.append(in);
      // Version (2 bytes), size of the properties (2 bytes, little endian), the properties.
      if (header_.size() < 4) return;
      // Example: size bytes 05 00 give 5 property bytes, so the data starts at offset 9.
      const size_t props = static_cast<unsigned char>(header_[2]) |
                           (static_cast<size_t>(static_cast<unsigned char>(header_[3])) << 8);
      if (header_.size() < 4 + props) return;
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
      // Allocates filters[0].options, which each later path frees with free.
      if (lzma_properties_decode(&filters[0], nullptr,
                                 reinterpret_cast<const uint8_t*>(header_.data()) + 4,
                                 props) != LZMA_OK)
        broken(entry_, "bad LZMA properties");
      // The entry's size is known, so the end marker is optional (writers differ).
      auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
      // The dictionary is allocated whole as the archive declares it: a few hundred bytes of
      // bundle could ask for gigabytes. No match reaches back further than the entry is long, so
      // a larger dictionary than that is never needed.
      const std::uint64_t needed = std::max<std::uint64_t>(entry_.size, LZMA_DICT_SIZE_MIN);
      if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);
      // After the clamp, this fails only for an entry larger than 256 MiB that also declares a
      // dictionary larger than 256 MiB.
      if (options->dict_size > MAX_DECODER_MEMORY / 2) {
        free(filters[0].options);
        broken(entry_, "the LZMA dictionary is too large");
      }
      // The extended LZMA1 filter is given the uncompressed size and allowed an end marker, so
      // streams with or without one both decode.
      filters[0].id = LZMA_FILTER_LZMA1EXT;
      options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      options->ext_size_low = static_cast<uint32_t>(entry_.size);
      options->ext_size_high = static_cast<uint32_t>(entry_.size >> 32);
      const lzma_ret rc = lzma_raw_decoder(&stream_, filters);
      free(filters[0].options);
      if (rc != LZMA_OK) broken(entry_, "cannot start the LZMA decoder");
      started_ = true;
      // The bytes after the header are copied out before header_ is cleared, then decoded as the
      // first data.
      const std::string rest = header_.substr(4 + props);
      header_.clear();
      run(rest, LZMA_RUN, out);
      return;
    }
    run(in, LZMA_RUN, out);
  }
  // An LZMA entry whose header never completed is truncated; otherwise LZMA_FINISH drains the
  // decoder.
  void finish(const Sink& out) override {
    if (!xz_ && !started_) broken(entry_, "truncated");
    run({}, LZMA_FINISH, out);
  }

 private:
  void run(std::string_view in, lzma_action action, const Sink& out) {
    // Once the stream has ended, more data is an error, while an empty call such as finish is not.
    if (ended_) {
      if (!in.empty()) broken(entry_, "data after the end of the stream");
      return;
    }
    stream_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    stream_.avail_in = in.size();
    while (true) {
      uint8_t buffer[CHUNK];
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const lzma_ret rc = lzma_code(&stream_, action);
      out(std::string_view(reinterpret_cast<const char*>(buffer),
                           sizeof buffer - stream_.avail_out));
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        return;
      }
      if (rc != LZMA_OK) broken(entry_, fmt::format("decoder error {}", static_cast<int>(rc)));
      // With LZMA_RUN it returns once the input is used up and the output was not filled; with
      // LZMA_FINISH it loops until the stream ends or lzma_code reports an error.
      if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out != 0) return;
    }
  }
  const ZipEntry& entry_;
  bool xz_;
  bool started_ = false;
  bool ended_ = false;
  std::string header_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

ZipReader::ZipReader(const std::filesystem::path& archive) {
  int error = 0;
  zip_ = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip_ == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw AppError::io(text);
  }
  const zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Entries that cannot be read or have no name are skipped, so a ZipEntry keeps the archive
    // index, not its position in entries_.
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr)
      continue;
    entries_.push_back(
        {static_cast<std::uint64_t>(i), st.name, st.size, st.comp_size, st.comp_method, st.crc});
  }
}

ZipReader::~ZipReader() {
  if (zip_ != nullptr) zip_discard(zip_);
}

void ZipReader::read(const ZipEntry& entry, const Sink& sink) const {
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  const Sink checked = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    total += bytes.size();
    // Checked before the bytes are passed on, so the sink never receives more than the declared
    // size.
    if (total > entry.size) broken(entry, "more data than its size");
    // liblzma's CRC-32 is the same checksum ZIP stores, chained across pieces from zero.
    crc = lzma_crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), crc);
    sink(bytes);
  };
  std::unique_ptr<Decoder> decoder;
  if (entry.method == ZIP_METHOD_ZSTD)
    decoder = std::make_unique<ZstdDecoder>(entry);
  else if (entry.method == ZIP_METHOD_XZ || entry.method == ZIP_METHOD_LZMA)
    decoder = std::make_unique<LzmaDecoder>(entry, entry.method == ZIP_METHOD_XZ);
  else if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE &&
           entry.method != ZIP_CM_BZIP2)
    broken(entry, fmt::format("compression method {} is not supported", entry.method));

  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(zip_, entry.index, decoder ? ZIP_FL_COMPRESSED : 0), zip_fclose);
  if (!file) broken(entry, zip_error_strerror(zip_get_error(zip_)));
  std::string buffer(CHUNK, '\0');
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) broken(entry, zip_error_strerror(zip_file_get_error(file.get())));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (decoder)
      decoder->feed(piece, checked);
    else
      checked(piece);
  }
  if (decoder) decoder->finish(checked);
  // Checked after finish, because decoders may hand out their last output only there.
  if (total != entry.size) broken(entry, "less data than its size");
  if (crc != entry.crc) broken(entry, "CRC mismatch");
}

std::string ZipReader::read_all(const ZipEntry& entry, std::uint64_t max_size) const {
  // The declared size is checked before reading, and the checked sink caps the output at that
  // size, so the string never exceeds max_size.
  if (entry.size > max_size) broken(entry, "too large");
  std::string out;
  out.reserve(static_cast<size_t>(entry.size));
  read(entry, [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

}  // namespace orvu::syncfmt
