// Errors as values: a text, an optional attached cause, and an identity that
// sentinel values (created once) are recognised by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ost {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is already formatted and which keeps `cause` attached.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& text() const;
  Error cause() const;
  bool identical(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Whether `err` or any cause attached to it is `target` (by identity).
bool is(const Error& err, const Error& target);

// End of a stream; readers return it when nothing more will come.
extern const Error ErrEOF;

// One argument of the formatter below.
struct FmtArg {
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, Error> v;
  FmtArg(const char* s) : v(std::string_view(s)) {}
  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(const Error& e) : v(e) {}
  FmtArg(double d) : v(d) {}
  FmtArg(float d) : v(double(d)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : v(std::int64_t(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> &&
                                          !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I i) : v(std::uint64_t(i)) {}
};

// Printf-like formatting with the verbs %s, %v (a value's text), %d, %q (a
// quoted text with backslash escapes), %x, %.Nf, %w (an error's text) and %%.
std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args);
// Like vformat; the first %w argument becomes the cause of the result.
Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<FmtArg>{FmtArg(args)...});
}
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// The text without white space (" \t\n\v\f\r") at either end.
std::string trimSpace(std::string_view s);

// A text between double quotes with escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8.
std::string quote(std::string_view s);

}  // namespace ost
