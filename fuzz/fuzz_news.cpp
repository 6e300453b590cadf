// Patch notes from the website: notes that decode, handed to the page and
// read again, are the same notes; and the website paths the launcher may
// open stay plain paths of that website.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/news.h"

using namespace ost;
using namespace ost::launcher;

namespace {

std::string shown(const std::vector<NewsNote>& notes) {
  News n;
  n.Notes = notes;
  return encode(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<NewsNote> notes;
  if (!decodeNewsReply(text, notes)) {
    const std::string written = shown(notes);
    std::vector<NewsNote> again;
    Error err = decodeNewsReply(written, again);
    FUZZ_CHECK(!err && shown(again) == written,
               format("input %q\nwritten   %s\nread back %s %s", text, written, err.text(), shown(again)));
  }

  // Appended to the website's address and opened in a browser: a path
  // accepted here must not reach another host, another scheme or climb.
  if (allowedWebsitePath(text)) {
    bool plain = text.starts_with("/") && !text.starts_with("//");
    for (char c : text) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.');
    }
    plain = plain && text.find("..") == std::string_view::npos && text.find("/./") == std::string_view::npos;
    FUZZ_CHECK(plain, format("allowed website path %q", text));
  }
  return 0;
}
