// embed_assets: turns the front end's built files into the program's static asset table.
//
//   embed_assets <front-end folder> <output .cpp>
//
// Every regular file becomes one Brotli stream keyed by its path from the folder ("/index.html").
// Each script file (".js") gets a policy source "'sha256-<base64>'" of its uncompressed bytes,
// in the order of the paths compared in upper case; each HTML page gets the hashes of its
// inline scripts. The output is written only when it changes, so an unchanged front end does
// not rebuild the core.
#include <openssl/evp.h>

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Quality 9 keeps the build quick on small machines; 11 saves a few percent at many times
// the time.
constexpr int BROTLI_QUALITY = 9;

struct Asset {
  std::string path;
  std::string data;
  std::string compressed;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, int(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos ||
                   tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

// A C++ string literal of any bytes, cut into lines.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr size_t PER_LINE = 96;
  size_t col = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (col >= PER_LINE) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << char(c);
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::string cpp_string(const std::string& s) {
  std::ostringstream ss;
  write_literal(ss, s);
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <front-end folder> <output .cpp>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
    std::vector<Asset> assets;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = "/" + fs::relative(it->path(), root).generic_string();
      assets.push_back({rel, read_all(it->path()), {}});
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.path < b.path; });
    size_t stored = 0, raw = 0;
    for (auto& a : assets) {
      a.compressed = brotli(a.data);
      stored += a.compressed.size();
      raw += a.data.size();
    }

    std::vector<const Asset*> scripts;
    for (const auto& a : assets)
      if (a.path.ends_with(".js")) scripts.push_back(&a);
    std::stable_sort(scripts.begin(), scripts.end(), [](const Asset* a, const Asset* b) {
      return upper(a->path) < upper(b->path);
    });

    std::ostringstream out;
    out << "// Generated by embed_assets from the front end's output folder; do not edit.\n"
        << "#include \"context/internal/embedded_assets.hpp\"\n\n"
        << "namespace orvu::context::generated {\n\nnamespace {\n\n";
    for (size_t i = 0; i < assets.size(); ++i) {
      out << "// " << assets[i].path << ": " << assets[i].data.size() << " bytes, "
          << assets[i].compressed.size() << " stored\n";
      out << "constexpr char DATA_" << i << "[] =\n    ";
      write_literal(out, assets[i].compressed);
      out << ";\n\n";
    }
    out << "constexpr EmbeddedAsset ASSETS[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i)
      out << "    {" << cpp_string(assets[i].path) << ", {DATA_" << i << ", sizeof(DATA_" << i
          << ") - 1}},\n";
    if (assets.empty()) out << "    {{}, {}},\n";
    out << "};\n\n";

    out << "constexpr CspHash SCRIPT_HASHES[] = {\n";
    for (const auto* s : scripts)
      out << "    {CspHash::Kind::Script, \"" << sha256_source(s->data) << "\"},  // " << s->path
          << "\n";
    if (scripts.empty()) out << "    {CspHash::Kind::Script, {}},\n";
    out << "};\n\n";

    size_t pages = 0;
    std::ostringstream page_table;
    for (const auto& a : assets) {
      if (!a.path.ends_with(".html")) continue;
      auto inl = inline_scripts(a.data);
      out << "constexpr CspHash PAGE_" << pages << "[] = {\n";
      for (const auto& body : inl)
        out << "    {CspHash::Kind::Script, \"" << sha256_source(body) << "\"},\n";
      if (inl.empty()) out << "    {CspHash::Kind::Script, {}},\n";
      out << "};\n";
      page_table << "    {" << cpp_string(a.path) << ", {PAGE_" << pages << ", " << inl.size()
                 << "}},\n";
      ++pages;
    }
    out << "\nconstexpr PageHashes PAGES[] = {\n" << page_table.str();
    if (pages == 0) out << "    {{}, {}},\n";
    out << "};\n\n}  // namespace\n\n";
    out << "std::span<const EmbeddedAsset> embedded_assets() { return {ASSETS, " << assets.size()
        << "}; }\n";
    out << "std::span<const CspHash> embedded_script_hashes() { return {SCRIPT_HASHES, "
        << scripts.size() << "}; }\n";
    out << "std::span<const PageHashes> embedded_page_hashes() { return {PAGES, " << pages
        << "}; }\n\n}  // namespace orvu::context::generated\n";

    fs::path target = argv[2];
    std::string text = out.str();
    if (fs::exists(target) && read_all(target) == text) return 0;
    fs::create_directories(target.parent_path());
    fs::path tmp = target;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    std::cout << "embed_assets: " << assets.size() << " files, " << scripts.size() << " scripts, "
              << raw << " bytes stored as " << stored << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
