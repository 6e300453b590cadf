// Whether a Windows program carries a signature, read from its headers alone:
// images as a signing tool leaves them, unsigned ones, and what only looks
// like a program.
#include "patcher/api/authenticode.h"

#include <gtest/gtest.h>

#include "tests/testing/pe_image.h"

namespace ost::patcher {
namespace {

using testing::peImage;
using testing::PeImageOptions;

TEST(Authenticode, TheSecurityDirectorySaysWhetherAProgramIsSigned) {
  struct Row {
    const char* name;
    std::string file;
    PeSignature want;
  };
  const std::string signedImage = peImage({.certificate = true});
  const Row rows[] = {
      {"signed PE32+", signedImage, PeSignature::Signed},
      {"signed PE32", peImage({.magic = 0x10b, .certificate = true}), PeSignature::Signed},
      {"unsigned PE32+", peImage(), PeSignature::Unsigned},
      {"unsigned PE32", peImage({.magic = 0x10b}), PeSignature::Unsigned},
      {"a table that is no signed data", peImage({.certificate = true, .certificateType = 1}), PeSignature::Unsigned},
      {"a table claimed past the end", peImage({.certificate = true, .tablePastEnd = 8}), PeSignature::Unsigned},
      {"too few directories to hold one", peImage({.directories = 4, .certificate = true}), PeSignature::Unsigned},
      {"signed, then cut short", signedImage.substr(0, signedImage.size() - 4), PeSignature::Unsigned},
      {"an unknown optional header", peImage({.magic = 0x107}), PeSignature::NotPe},
      {"headers cut short", peImage().substr(0, 0x90), PeSignature::NotPe},
      {"a PE offset past the end", std::string("MZ").append(0x3A, '\0').append("\xff\xff\xff\x7f"), PeSignature::NotPe},
      {"a script", "#!/bin/sh\necho hello\n", PeSignature::NotPe},
      {"nothing", "", PeSignature::NotPe},
  };
  for (const Row& r : rows) EXPECT_EQ(peSignature(r.file), r.want) << r.name;
}

}  // namespace
}  // namespace ost::patcher
