/*
 * Stateless text helpers for requests: sendFollowing uses them to refuse a bad method, scheme or
 * header before anything is sent, to word its errors, and to drop headers by name across
 * redirects.
 */
#include "platform/http_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ost::http::rules {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, hence the casts.
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

bool hasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return equalFold(h.name, name); });
}

void dropHeader(Headers& hs, std::string_view name) {
  std::erase_if(hs, [&](const Header& h) { return equalFold(h.name, name); });
}

std::string errorOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  // The first letter stays as given: "PUT" becomes "Put", but "put" stays "put".
  for (size_t i = 1; i < op.size(); i++) op[i] = char(std::tolower((unsigned char)op[i]));
  return op;
}

bool validToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, else by the
    // second test.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string schemeOf(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && (std::isalnum((unsigned char)url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    i++;
  if (i == 0 || i >= url.size() || url[i] != ':' || !std::isalpha((unsigned char)url[0])) return "";
  std::string s(url.substr(0, i));
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

std::string durationText(std::chrono::milliseconds d) {
  // 30000 gives "30s", 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return format("%ds", d.count() / 1000);
  return format("%dms", d.count());
}

bool isLoopback(const std::string& host) {
  return equalFold(host, "localhost") || host.rfind("127.", 0) == 0 || host == "[::1]";
}

}  // namespace ost::http::rules
