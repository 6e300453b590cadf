/*
 * Builds the development provider's HTML pages as strings and decodes the form they post back.
 * oauthFormPage and oauthMessagePage make the inner markup and hand it to page, which adds the
 * shared frame and title. Texts passed in go through htmlEscape where they enter the markup, while
 * parseForm undoes the browser's URL encoding. Nothing here keeps state between calls.
 */
#include "tools/devserver/oauth_page.h"

namespace ost::devserver {

namespace {

// Puts content into the page as it stands, since it is already markup; callers escape the texts
// inside it first.
std::string page(const std::string& provider, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Sign in with " + htmlEscape(providerTitle(provider)) + " (development)</title>"
         "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}"
         "label{display:block;margin:.8em 0}input{display:block;width:100%;padding:.3em}"
         "button{margin-top:1em;padding:.4em 1.2em}.problem{color:#a00}</style></head>\n<body>\n"
         "<h1>" + htmlEscape(providerTitle(provider)) + " (development sign-in)</h1>\n" + content + "</body></html>\n";
}

// Gives -1 for a character that is no hex digit, which decodeComponent uses to spot a broken
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns + into a space and %XX into one byte; a % without two hex digits after it stays as it is.
// So a%20b+c% becomes "a b c%".
std::string decodeComponent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string providerTitle(const std::string& provider) {
  if (provider == "google") return "Google";
  if (provider == "steam") return "Steam";
  return provider;
}

// Both quote characters are replaced too, because the form puts escaped text into quoted
// attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string oauthFormPage(const std::string& provider, const std::string& state, const std::string& problem) {
  std::string content =
      "<p>The launcher asked to sign in with " + htmlEscape(providerTitle(provider)) +
      ". This development server signs in as whatever identity you enter here.</p>\n";
  if (!problem.empty()) content += "<p class=\"problem\">" + htmlEscape(problem) + "</p>\n";
  content += "<form method=\"post\" action=\"/dev/oauth/" + htmlEscape(provider) + "\">\n"
             "<input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(state) + "\">\n"
             "<label>Identity id <input name=\"id\" required maxlength=\"128\" autofocus></label>\n"
             "<label>Display name <input name=\"name\" maxlength=\"64\"></label>\n"
             "<label>E-mail (leave empty for none) <input name=\"email\" type=\"email\"></label>\n"
             "<button type=\"submit\">Sign in</button>\n</form>\n";
  return page(provider, content);
}

std::string oauthMessagePage(const std::string& provider, const std::string& message) {
  return page(provider, "<p>" + htmlEscape(message) + "</p>\n");
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // Cuts at each & before decoding, so an encoded %26 inside a value splits nothing. Empty pieces
  // are skipped and a piece without = gets an empty value: a=1&&b gives a = "1" and b = "".
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = decodeComponent(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : decodeComponent(pair.substr(eq + 1));
      fields.emplace(std::move(key), std::move(value));
    }
    start = amp + 1;
  }
  return fields;
}

}  // namespace ost::devserver
