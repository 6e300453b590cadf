// What both desktop shells do alike for the page they carry: the policy its
// files are served with, their types, finding one by its address, the run's
// key check and the list of bound methods the bridge script is given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.h"

namespace ost::shell {

// What the page may load and run: its own files alone (and images it draws
// from data: addresses in its style sheet). No inline or foreign script, no
// frames, plugins, forms or base address: text that reaches the page as
// markup can never become code or a document of its own.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The media type of a page file by its name's ending.
const char* mimeOf(std::string_view name);
// The Content-Type header's value: text types in UTF-8.
std::string contentTypeOf(std::string_view name);

// The file an address names below `origin` (query and fragment ignored), or
// null: another origin, a path into a folder, or no such file.
const EmbeddedFile* findPageFile(std::span<const EmbeddedFile> page, std::string_view origin, std::string_view uri);

// Compares in time that does not depend on where the texts differ.
bool sameKey(std::string_view a, std::string_view b);

bool isIdentifier(std::string_view s);

// The bound methods as a JavaScript array of strings: plain identifiers only,
// so nothing in it needs escaping.
std::string methodList(const std::vector<std::string>& methods);

}  // namespace ost::shell
