// Bundles from other writers: entries compressed with Zstandard, XZ and LZMA (which libzip 1.7
// cannot decode) come out as their bytes; a damaged entry fails instead.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fstream>

#include <lzma.h>
#include <zip.h>
#include <zstd.h>

#include <cstring>
#include <map>

#include "core/error.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/zip_reader.hpp"
#include "syncfmt/zip_target.hpp"

namespace orvu::syncfmt {
namespace {

namespace fs = std::filesystem;

// Data compressed beforehand, handed to libzip as it is, with its method, sizes and CRC.
struct Precompressed {
  std::string data;
  std::uint64_t size;
  std::uint16_t method;
  std::uint32_t crc;
  size_t pos = 0;
};

// libzip source callback that serves Precompressed's bytes unchanged; because STAT marks size,
// compressed size, method and CRC as valid, libzip stores the bytes under that method and checksum
// as given, so the archive can hold methods and CRCs its writer would never produce.
zip_int64_t precompressed_source(void* user, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* p = static_cast<Precompressed*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // OPEN rewinds, so a second open reads from the start again.
      p->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Copies at most what is left; once pos reaches the end n is 0, which tells libzip the data
      // has ended.
      const size_t n = std::min<size_t>(len, p->data.size() - p->pos);
      std::memcpy(buf, p->data.data() + p->pos, n);
      p->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(buf);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      // size is the plain length the test declares, comp_size the length of the bytes actually
      // served.
      st->size = p->size;
      st->comp_size = p->data.size();
      st->comp_method = p->method;
      st->crc = p->crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      // The Precompressed made with new in add_precompressed is released here, so the source owns
      // it from creation on.
      delete p;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The bitmap of commands this callback answers, built from a list ended by -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_FREE, ZIP_SOURCE_ERROR, -1);
    default:
      return 0;
  }
}

std::string zstd(const std::string& in) {
  // Sized by ZSTD_compressBound, then cut to the byte count ZSTD_compress returns; level 3.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

std::string xz(const std::string& in) {
  // Sized by the .xz stream bound; preset 6 with a CRC64 check, and pos ends at the number of
  // bytes written.
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

// ZIP's LZMA: version 2 bytes, properties size 2 bytes, the properties, raw LZMA1 with an end
// marker.
std::string lzma(const std::string& in) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  // A single LZMA1 filter, with the list ended by the LZMA_VLI_UNKNOWN sentinel liblzma requires.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint32_t props_size = 0;
  lzma_properties_size(&props_size, &filters[0]);
  std::string props(props_size, '\0');
  // The encoded properties hold the lc/lp/pb byte followed by the dictionary size, which the death
  // test overwrites.
  lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(props.data()));
  // Room for the input plus half again plus 1024 bytes; if that is not enough, the EXPECT_EQ below
  // fails.
  std::string raw(in.size() + in.size() / 2 + 1024, '\0');
  size_t pos = 0;
  EXPECT_EQ(
      lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                             in.size(), reinterpret_cast<uint8_t*>(raw.data()), &pos, raw.size()),
      LZMA_OK);
  raw.resize(pos);
  // The properties size is written as two bytes, little endian: low byte props_size, high byte
  // zero.
  return std::string("\x10\x02", 2) + static_cast<char>(props_size) + '\0' + props + raw;
}

std::uint32_t crc_of(const std::string& s) {
  // ZIP's CRC-32 is the same checksum lzma_crc32 computes when started from 0.
  return lzma_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

void add_precompressed(zip_t* z, const char* name, std::string compressed, const std::string& plain,
                       std::uint16_t method, std::uint32_t crc) {
  // The declared size comes from plain, not from the compressed data, so a test can declare a size
  // that differs from what the data decodes to.
  auto* p = new Precompressed{std::move(compressed), plain.size(), method, crc};
  zip_source_t* src = zip_source_function(z, precompressed_source, p);
  ASSERT_NE(src, nullptr);
  ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
}

// Builds one archive holding deflated, stored, Zstandard, XZ and LZMA copies of the same text,
// plus four entries damaged in different ways; the good entries must read back as the text and
// every damaged one must throw AppError.
TEST(ZipReader, DecodesEveryMethodAndChecksIt) {
  test::TempDir dir;
  const fs::path archive = dir.path() / "b.zip";
  std::string text;
  // Twenty thousand numbered lines, so every method has real data to compress and the read limit
  // below matters.
  for (int i = 0; i < 20000; ++i) text += "chamber pressure " + std::to_string(i) + "\n";
  {
    // ZipTarget writes the deflated and stored entries; the block ends so the archive is finished
    // and closed before libzip reopens it.
    ZipTarget target(archive);
    target.write_file("deflated.json", text);
    const fs::path src = dir.path() / "p.png";
    test::write_file(src, text);
    target.copy_file("stored.png", src);
    target.finish();
  }
  {
    int error = 0;
    // Flags 0 open the existing archive; the seven entries added below are written only at
    // zip_close.
    zip_t* z = zip_open(archive.c_str(), 0, &error);
    ASSERT_NE(z, nullptr);
    add_precompressed(z, "z.json", zstd(text), text, ZIP_METHOD_ZSTD, crc_of(text));
    add_precompressed(z, "x.json", xz(text), text, ZIP_METHOD_XZ, crc_of(text));
    add_precompressed(z, "l.json", lzma(text), text, ZIP_METHOD_LZMA, crc_of(text));
    // Valid Zstandard data whose declared CRC differs by one bit.
    add_precompressed(z, "badcrc.json", zstd(text), text, ZIP_METHOD_ZSTD, crc_of(text) ^ 1);
    std::string cut = xz(text);
    // Only the first half of the XZ stream, so decoding stops before the end.
    cut.resize(cut.size() / 2);
    add_precompressed(z, "truncated.json", cut, text, ZIP_METHOD_XZ, crc_of(text));
    // Declares 4 bytes and the CRC of "tiny" while the data decodes to the whole text.
    add_precompressed(z, "small.json", zstd(text), "tiny", ZIP_METHOD_ZSTD, crc_of("tiny"));
    // Method number 98 with a one-byte body, a method the reader must refuse.
    add_precompressed(z, "ppmd.json", "x", "x", 98, crc_of("x"));
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
  }
  ZipReader reader(archive);
  std::map<std::string, const ZipEntry*> by_name;
  for (const ZipEntry& e : reader.entries()) by_name[e.name] = &e;
  // Two entries from ZipTarget plus the seven added here.
  ASSERT_EQ(by_name.size(), 9u);
  for (const char* good : {"deflated.json", "stored.png", "z.json", "x.json", "l.json"}) {
    SCOPED_TRACE(good);
    // A 1 GiB limit, far above the text's size, so only decoding decides the result.
    EXPECT_EQ(reader.read_all(*by_name.at(good), 1 << 30), text);
  }
  EXPECT_EQ(by_name.at("z.json")->method, ZIP_METHOD_ZSTD);
  for (const char* bad : {"badcrc.json", "truncated.json", "small.json", "ppmd.json"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(reader.read_all(*by_name.at(bad), 1 << 30), AppError);
  }
  // A 10-byte limit is below z.json's size, so the limit alone makes this read fail.
  EXPECT_THROW(reader.read_all(*by_name.at("z.json"), 10), AppError);
  test::write_file(dir.path() / "not.zip", "plain text");
  // A file that is not a ZIP fails when the reader is constructed, not at its first read.
  EXPECT_THROW(ZipReader(dir.path() / "not.zip"), AppError);
}

// An LZMA entry may declare any dictionary size, and the decoder allocates it whole: a few bytes
// of bundle must not be able to ask for gigabytes. The entry below declares 4 GiB; it decodes
// in a process that cannot map more than a few hundred megabytes more than it has.
TEST(ZipReaderDeathTest, AnLzmaEntryCannotAskForAHugeDictionary) {
  // The threadsafe style runs the child in a fresh copy of the test binary, so the address-space
  // limit set there never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const fs::path archive = dir.path() / "bomb.zip";
  const std::string text = "a small record\n";
  // lzma() puts the version and properties size at offsets 0 to 3 and the lc/lp/pb byte at 4, so
  // offsets 5 to 8 are the dictionary size; all 0xff declares 4294967295 bytes.
  std::string entry = lzma(text);
  // Version (2), properties size (2), then lc/lp/pb and the dictionary size, little endian.
  entry[5] = entry[6] = entry[7] = entry[8] = '\xff';
  {
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE, &error);
    ASSERT_NE(z, nullptr);
    add_precompressed(z, "l.json", entry, text, ZIP_METHOD_LZMA, crc_of(text));
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
  }
  auto decode_with_little_memory = [&] {
    std::ifstream status("/proc/self/statm");
    std::uint64_t pages = 0;
    status >> pages;
    // The first field of statm is the process's current size in pages; times the page size, plus
    // 512 MiB (536870912 bytes), gives a cap that a 4 GiB dictionary cannot fit under.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (512u << 20);
    struct rlimit cap {};
    // Soft and hard limits are both set, so the child cannot raise the limit again.
    cap.rlim_cur = cap.rlim_max = limit;
    ::setrlimit(RLIMIT_AS, &cap);
    ZipReader reader(archive);
    // The exit code carries the result: 0 only when the entry decodes to the text within a 1 MiB
    // limit, and any other outcome fails EXPECT_EXIT.
    std::exit(reader.read_all(reader.entries().front(), 1 << 20) == text ? 0 : 1);
  };
  EXPECT_EXIT(decode_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvu::syncfmt
