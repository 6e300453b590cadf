// Files carried inside the executable, made at build time by
// cmake/embed_files.cmake.
#pragma once

#include <span>
#include <string_view>

namespace ost {

struct EmbeddedFile {
  std::string_view name;  // the file's base name
  std::span<const unsigned char> bytes;
};

}  // namespace ost
