// The development provider's browser pages: a sign-in form that lets the
// developer be any identity, and plain message pages.
//
// The form posts (application/x-www-form-urlencoded) to /dev/oauth/PROVIDER
// with these fields:
//   state  the "state" parameter of the page's address (a hidden field)
//   id     the identity's id at the provider; required, 1-128 printable characters
//   name   its display name, at most 64 characters; the id when left empty
//   email  its e-mail address; empty when the provider shares none
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ost::devserver {

// "Google" for "google", "Steam" for "steam", other names unchanged.
std::string providerTitle(const std::string& provider);

// The sign-in form; `problem` (may be empty) is shown above it.
std::string oauthFormPage(const std::string& provider, const std::string& state, const std::string& problem);
// A page with one sentence.
std::string oauthMessagePage(const std::string& provider, const std::string& message);

// The fields of an application/x-www-form-urlencoded body; a field given
// twice keeps its first value.
std::map<std::string, std::string> parseForm(std::string_view body);

std::string htmlEscape(std::string_view s);

}  // namespace ost::devserver
