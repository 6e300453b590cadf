// Patch notes from the game's website, and the website pages the launcher
// may open in the player's browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ost::launcher {

// One titled list of changes inside a note.
struct NewsSection {
  std::string Title;
  std::vector<std::string> Items;
};

// One patch note, as the website sends it and the page receives it.
struct NewsNote {
  std::string Version;
  std::string Date;
  std::string Title;
  std::string Summary;
  std::vector<std::string> Intro;
  std::vector<NewsSection> Sections;
  std::string URL;
};

// What News hands the page: the notes, or the reason there are none.
struct News {
  std::string Website;
  std::vector<NewsNote> Notes;
  std::string Error;  // left out of the JSON when empty
};

// Lists are always written as arrays, empty ones as [].
std::string encode(const News& n);

// Reads the website's reply: one JSON object whose "notes" holds the notes.
// Other keys, and unknown keys inside notes and sections, are ignored.
Error decodeNewsReply(std::string_view body, std::vector<NewsNote>& notes);

// The website's base address: "OSTREVAN_WEBSITE_URL" when set and not empty,
// otherwise the build-time address. May be empty.
std::string website();

// Whether OpenWebsite may open this path: one of a fixed set, matched whole
// and case included.
bool allowedWebsitePath(std::string_view path);

// The most News reads of the reply; a longer body is cut there.
inline constexpr std::size_t kNewsMaxBody = 1 << 20;

// How long News waits for the website. Tests shorten it; the launcher never
// changes it.
std::chrono::milliseconds newsTimeout();
void setNewsTimeoutForTests(std::chrono::milliseconds timeout);

}  // namespace ost::launcher
