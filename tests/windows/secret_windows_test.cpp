// Protection of the remembered sign-in on Windows (launcher/secret_windows.cpp)
// through the system's data protection: values of every shape come back
// whole, and a value that is damaged or was never the system's is one to
// forget (errSealedForeign), not one to keep for later.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/secret.h"
#include "platform/crypto.h"

namespace ost::launcher {
namespace {

TEST(WindowsSecret, RoundTrips) {
  std::string big;
  ASSERT_FALSE(randomBytes(64 * 1024, big));
  struct {
    const char* what;
    std::string plain;
  } const cases[] = {
      {"empty", ""},
      {"a token", "rt_3q2+7w/Zp9=="},
      {"bytes with NULs", std::string("\0\x01\xff\0tok\0\x80", 9)},
      {"64 KiB", big},
  };
  for (const auto& c : cases) {
    std::string sealed;
    Error err = protect(c.plain, sealed);
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_FALSE(sealed.empty()) << c.what;
    if (!c.plain.empty()) {
      EXPECT_EQ(sealed.find(c.plain), std::string::npos) << c.what << " is stored in the clear";
    }
    std::string back = "left over";
    err = unprotect(sealed, back);
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(back, c.plain) << c.what;
  }
}

TEST(WindowsSecret, DamagedOrForeignValuesAreForgotten) {
  std::string sealed;
  ASSERT_FALSE(protect("the remember token", sealed));
  std::string random;
  ASSERT_FALSE(randomBytes(sealed.size(), random));

  struct Case {
    std::string what, value;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"random bytes of the same size", random},
      {"cut short", sealed.substr(0, sealed.size() / 2)},
      {"one byte missing", sealed.substr(0, sealed.size() - 1)},
  };
  // Flipped bytes where every implementation keeps the encrypted data and
  // its signature: the last bytes of the value.
  for (size_t back : {1, 30}) {
    std::string flipped = sealed;
    flipped[sealed.size() - back] = char(flipped[sealed.size() - back] ^ 0x01);
    cases.push_back({"byte " + std::to_string(back) + " from the end flipped", flipped});
  }
  for (const Case& c : cases) {
    std::string plain = "left over";
    Error err = unprotect(c.value, plain);
    ASSERT_TRUE(err) << c.what << " opened as " << plain.size() << " bytes";
    EXPECT_TRUE(is(err, errSealedForeign)) << c.what << ": " << err.text();
    EXPECT_FALSE(is(err, errKeyUnavailable)) << c.what << ": " << err.text();
  }
  // Still whole after all that: the damage was in the copies.
  std::string plain;
  ASSERT_FALSE(unprotect(sealed, plain));
  EXPECT_EQ(plain, "the remember token");
}

// A flipped byte anywhere is refused as foreign, or else lies in a header
// field the implementation does not read and changes nothing: never another
// text, never a value kept for later. (Wine reads few of its header's fields,
// so there many flips open to the same token.)
TEST(WindowsSecret, NoFlippedByteOpensToAnotherText) {
  const std::string token = "the remember token";
  std::string sealed;
  ASSERT_FALSE(protect(token, sealed));
  size_t refused = 0;
  for (size_t at = 0; at < sealed.size(); at++) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string flipped = sealed;
      flipped[at] = char(flipped[at] ^ bit);
      std::string plain;
      if (Error err = unprotect(flipped, plain)) {
        EXPECT_TRUE(is(err, errSealedForeign)) << "byte " << at << ": " << err.text();
        refused++;
      } else {
        EXPECT_EQ(plain, token) << "byte " << at << " flipped opens to another text";
      }
    }
  }
  // At least the encrypted data and its signature are checked.
  EXPECT_GE(refused, 2 * 32u) << "of " << sealed.size() << " bytes";
}

}  // namespace
}  // namespace ost::launcher
