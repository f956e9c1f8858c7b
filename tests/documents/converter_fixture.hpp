// A stand-in for the outside converter: a shell script at a location of the tests' choosing that
// speaks the converter's command line and writes its output layout.
#pragma once

#include <sys/stat.h>

#include "doc_fixture.hpp"
#include "documents/converter.hpp"

namespace orvu::test {

enum class Converter { Ok, OtherLayout, Fails, Hangs };

// Writes the script into dir and makes it the only converter location. It records the output
// folder it was given and that folder's mode in dir/out_dir and dir/mode.
inline fs::path install_converter(const fs::path& dir, Converter kind) {
  fs::create_directories(dir);
  std::string body = R"(#!/bin/sh
log=")" + dir.string() +
                     R"("
while [ $# -gt 0 ]; do case "$1" in -p) doc="$2"; shift 2;; -o) out="$2"; shift 2;; *) shift;; esac; done
echo "$out" > "$log/out_dir"; stat -c %a "$out" > "$log/mode"
name=$(basename "$doc"); stem="${name%.*}"
)";
  switch (kind) {
    case Converter::Ok:
      body += R"(d="$out/$stem/auto"; mkdir -p "$d/images"
printf 'Title\n![a](images/a.jpg) ![m](images/missing.jpg) ![](images/a.jpg) ![up](images/../x.jpg)\n' > "$d/$stem.md"
printf 'jpegdata' > "$d/images/a.jpg"
printf '[{"page_idx": 0}, {"page_idx":1}, {"page_idx": 4}]' > "$d/${stem}_content_list.json"
)";
      break;
    case Converter::OtherLayout:
      body += R"(mkdir -p "$out/x/ocr/images" "$out/y"; printf 'small' > "$out/y/small.md"
printf 'the larger markdown' > "$out/x/ocr/x.md"; printf 'p' > "$out/x/ocr/images/b.png"
printf 'n' > "$out/x/ocr/images/notes.txt"; printf 'c' > "$out/x/ocr/images/c.JPG"
)";
      break;
    case Converter::Fails:
      body += R"(i=0; while [ $i -lt 600 ]; do printf '\303\251' >&2; i=$((i+1)); done; exit 1
)";
      break;
    case Converter::Hangs:
      body += R"(sleep 1000 & echo $! > "$log/child"; sleep 1000
)";
      break;
  }
  fs::path script = dir / "mineru";
  write_file(script, body);
  fs::permissions(script, fs::perms::owner_all);
  documents::set_converter_locations({script});
  return script;
}

inline void no_converter() {
  documents::set_converter_locations({"/nonexistent/mineru"});
}

// Whether a process still runs (a zombie awaiting its parent counts as gone).
inline bool process_running(int pid) {
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (...) {
    return false;
  }
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace orvu::test
