// How the object parser turns a font's character codes into text: ToUnicode maps, WinAnsi and
// Differences for simple fonts, two-byte codes for composite ones.
//
// Thread safety: values; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Buffers as std::shared_ptr, the interface qpdf keeps from version 11 on.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDFObjectHandle.hh>

namespace orvu::documents {

// How one font's codes become text.
struct FontDecoder {
  int code_bytes = 1;
  std::map<uint32_t, std::string> to_unicode;
  std::map<uint32_t, uint32_t> differences;
  bool cid = false;

  std::string decode(const std::string& s) const;
};

FontDecoder make_decoder(QPDFObjectHandle font);

}  // namespace orvu::documents
