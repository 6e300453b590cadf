// ostrevan-patcher: the update server's publishing and syncing operations on
// the command line, for release teams and for machines without a window.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>  // isatty, on Windows too

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patcher/api/authenticode.h"
#include "patcher/api/client.h"
#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/program.h"
#include "platform/http.h"

namespace ost::patcher {
namespace {

// Goes to standard output for --help and, after the message, to standard error for a mistake in
// the command line. The parser does not read it: a command or option changed in kCommands or
// kGlobalOptions has to be changed here by hand.
constexpr const char* kUsage =
    "usage: ostrevan-patcher [--server URL] [--token TOKEN] [--ca PEM-FILE] COMMAND ...\n"
    "  publish DIR VERSION EXE [--no-chunks | --chunks-only] [--linux-only]\n"
    "                                scan DIR, upload the missing blobs, store the manifest; files over\n"
    "                                8 MiB are also cut into chunks of about 1 MiB (none with --no-chunks)\n"
    "                                so that updates fetch only changed chunks; --chunks-only leaves out\n"
    "                                their whole blobs, which only launchers that do not read chunks need.\n"
    "                                A build with a name Windows cannot hold (CON, NUL, COM1... with any\n"
    "                                extension, a trailing dot or blank, <>:\"|?*, two paths that differ\n"
    "                                only in letter case) is refused unless --linux-only says that only\n"
    "                                Linux players get it; a name too long to be written beside its\n"
    "                                temporary file in a sync is always refused\n"
    "  set-channel CHANNEL VERSION [--server-config FILE] [--ca-cert FILE]\n"
    "                                point CHANNEL at VERSION (keeps the published launcher records, if any)\n"
    "  set-launcher FILE [--platform P]\n"
    "                                upload FILE as a blob and publish it as the launcher build: of\n"
    "                                platform P (windows-x86_64, linux-x86_64, ...) in \"launchers\", or\n"
    "                                without --platform as \"launcher\", the Windows build older launchers read\n"
    "  status                        print the server's status as JSON\n"
    "  gc KEEP                       ask the server to collect garbage, print the two counts\n"
    "  sync CHANNEL DIR [--verify] [--patch-token T] [--connections N] [--no-chunks]\n"
    "                                bring DIR to the build CHANNEL publishes, fetching up to N files\n"
    "                                at once (1 to 32, default 24); --no-chunks fetches changed files\n"
    "                                whole\n"
    "  export DIR [--channel NAME]... [--build VERSION]...\n"
    "                                write the channel records (live when neither option is given),\n"
    "                                the builds they name and their blobs below DIR at their request\n"
    "                                paths, for a static web server or CDN; open to everyone\n"
    "--server, --token and --ca default to OSTREVAN_PATCHER_URL, OSTREVAN_PATCHER_TOKEN and\n"
    "OSTREVAN_PATCHER_CA (the CA is the path of a PEM file).\n";

// Marks an error as the caller's mistake in the command line (exit code 2).
const Error ErrUsage = Error::New("usage");

// Keeps `text` as the message while is(err, ErrUsage) in run() still finds the mark. Commands
// return it too, for values the parser does not judge, such as KEEP of gc.
Error usageError(std::string text) { return Error::Wrap(std::move(text), ErrUsage); }

// The width of the terminal standard error shows, 80 when it cannot be told.
int terminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Fails when standard error is not a console, for instance when redirected to a file, which
  // leaves the default of 80.
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Both edges are inclusive, so columns 0 to 119 make 120. The visible window counts, not the
    // buffer behind it, which may be wider.
    int w = info.srWindow.Right - info.srWindow.Left + 1;
    if (w > 20) return w;
  }
#else
  winsize ws{};
  // A terminal that does not tell its size reports 0 columns; that, like a width of 20 or less,
  // falls back to 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
#endif
  return 80;
}



// ---- Command line ---------------------------------------------------------------------------

struct Args {
  // parseCommandLine() compares the count with the command's `positional` names before the command
  // runs, so commands index this without a check.
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // valued options, by name without "--": the last one given
  std::map<std::string, std::vector<std::string>> lists;  // every value of each, in order
  // Options without a value, by name without "--"; "help" lands here even though no command lists
  // it.
  std::set<std::string> flags;

  // Gives an empty string both for an option that was not given and for one given as empty; has()
  // tells the two apart.
  std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
  // For options that may be repeated: "--channel live --channel test" gives both here, while
  // value() gives only "test".
  std::vector<std::string> all(const std::string& name) const {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>() : it->second;
  }
};

// Lives for one command. Commands change settings of `client` directly and do not restore them, so
// a second command must not reuse it.
struct Session {
  Context ctx = Context::Background();
  Client client;
  bool stderrIsTerminal = false;
};

// An entry of kCommands. An option's place in `flags` or `valued` decides whether parseArgs()
// looks for a value after it.
struct Command {
  const char* name;
  std::vector<const char*> positional;  // names, for the usage error
  std::vector<const char*> flags;
  std::vector<const char*> valued;
  Error (*run)(Session&, const Args&);
};

// Accepted before the command and after it; parseCommandLine() adds them to the command's own
// valued options.
const std::vector<const char*> kGlobalOptions = {"server", "token", "ca"};

// `name` is a std::string, so this compares characters, not pointers.
bool contains(const std::vector<const char*>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return name == s; });
}

// Reads the options and positional arguments of args[i...]. Options take
// the forms "--name value" and "--name=value"; "--" ends the options.
// `stopAtWord` ends the scan at the first positional argument (the command).
Error parseArgs(const std::vector<std::string>& args, size_t& i, const std::vector<const char*>& flags,
                const std::vector<const char*>& valued, bool stopAtWord, Args& out) {
  // `i` belongs to the caller: with `stopAtWord` it is left on the command word, so that a second
  // call can go on behind it. After an error `out` may be partly filled.
  bool optionsDone = false;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A word is positional when it is "-", has no leading dash, or has a single dash and is not
    // "-h". So "gc -5" passes -5 on as an argument, and runGC() refuses it.
    if (optionsDone || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      if (stopAtWord) return {};
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = a == "-h" ? "help" : a.substr(2);
    std::string value;
    bool inlineValue = false;
    // Cuts at the first "=", so "--token=a=b" gives the name "token" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    // Known in either scan without being listed. The scan goes on, so an unknown option after
    // --help is still an error.
    if (name == "help") {
      out.flags.insert("help");
    } else if (contains(flags, name)) {
      if (inlineValue) return usageError(format("option --%s takes no value", name));
      out.flags.insert(name);
    } else if (contains(valued, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return usageError(format("option --%s needs a value", name));
        // Takes the next word whatever it looks like, even one starting with "--", and moves `i`
        // onto it so that the loop does not read it again as an option.
        value = args[++i];
      }
      // The map keeps the last value and the list keeps all of them, so the command chooses
      // whether repeating an option replaces or adds.
      out.values[name] = value;
      out.lists[name].push_back(value);
    } else {
      return usageError(format("unknown option %s", a));
    }
  }
  return {};
}

// ---- Helpers --------------------------------------------------------------------------------

std::string megabytes(std::int64_t bytes) { return format("%.1f MB", double(bytes) / 1e6); }

// Adds a plain "s" for any count but 1, 0 included, so it suits only words with a regular plural.
std::string plural(std::int64_t n, const char* word) {
  return format("%d %s%s", n, word, n == 1 ? "" : "s");
}

// A progress line on a terminal, redrawn at most ten times a second, with
// the rate and the time left. update() runs once per downloaded chunk, so
// between redraws it only reads the clock.
class ProgressBar {
 public:
  // The time for the overall rate starts here, so the bar should be created just before the sync.
  explicit ProgressBar(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

  void update(const Progress& p) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // A report without a file name is the closing one; it is drawn even within the 100 ms pause,
    // so the line does not stop short of the end.
    bool final = p.File.empty();
    if (!final && now < next_) return;
    next_ = now + std::chrono::milliseconds(100);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Only redraws feed the meter, so its samples lie at least 100 ms apart, except for the
    // closing one.
    rate_.add(elapsed, p.Done);
    // The last line tells the rate of the whole sync.
    const double rate = final ? (elapsed > 0 ? double(p.Done) / elapsed : 0) : rate_.rate();
    // One column stays free: a line that fills the last column can wrap, and "\r" would then
    // return only to the start of the second row. At 80 columns the text gets 79.
    std::string line = ProgressLine(p, rate, size_t(terminalWidth() - 1));
    // "\r" goes back to the start of the line and "\x1b[K" clears what a longer earlier line left
    // at the right.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  // Ends the line the bar is drawn on, so that what follows starts clean.
  void finish() {
    // Writes nothing when no line was drawn; clearing `drawn_` keeps a second call from adding an
    // empty line.
    if (drawn_) std::fputs("\n", stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  // The clock's epoch until the first redraw, so that the first report is not held back.
  std::chrono::steady_clock::time_point next_{};
  RateMeter rate_;
};

// ---- Commands -------------------------------------------------------------------------------

Error runPublish(Session& s, const Args& a) {
  // The folder, the executable and the options are checked before Client::Publish() is called, so
  // a mistake in them leaves the server untouched.
  const std::string& dir = a.positional[0];
  const std::string& version = a.positional[1];
  const std::string& exe = a.positional[2];
  files::Folder folder;
  if (Error err = files::Folder::open(dir, folder)) {
    files::Info info;
    // Asks again by path for the clearer message when the folder is missing. If the path can be
    // examined, for example because it is a file, the error of open() stands.
    if (Error missing = files::infoOf(dir, info)) return missing;  // "stat DIR: ..."
    return err;
  }
  // A build without its executable could be installed but never started;
  // refuse it before any blob goes up.
  files::File exeFile;
  files::Info exeInfo;
  // An Error counts as true when it holds a failure, so this chain refuses at the first step that
  // goes wrong. ValidPath() comes before the name is turned into a path on disk, and a folder
  // given as EXE fails at isFile().
  if (!ValidPath(exe) || files::File::openRead(diskPath(dir, exe), exeFile) || exeFile.info(exeInfo) ||
      !exeInfo.isFile())
    return Errorf("%q is not a file of %s", exe, dir);
  if (a.has("no-chunks") && a.has("chunks-only")) return usageError("--no-chunks and --chunks-only exclude each other");
  // These settings have to be in place before Publish() runs; without the options the client's
  // defaults stay.
  if (a.has("no-chunks")) s.client.ChunkAbove = -1;
  if (a.has("chunks-only")) s.client.WholeBlobs = false;
  if (a.has("linux-only")) s.client.WindowsNames = false;
  Manifest m;
  Error err = s.client.Publish(s.ctx, dir, version, exe, [](const std::string& line) { std::puts(line.c_str()); }, m);
  // Adds the ways out that the command line offers. Wrapping `err` keeps its cause, and as this is
  // no usage error the exit code is 1.
  if (is(err, ErrWindowsName))
    return Error::Wrap(err.text() + " (rename it, or publish with --linux-only a build only Linux players get)", err);
  return err;
}

// Reads the channel's record, changes it and sends it back whole, so that what the options do not
// mention, such as the launcher records, survives. Files named by options are read first, so an
// unreadable one stops the command before any request.
Error runSetChannel(Session& s, const Args& a) {
  const std::string& name = a.positional[0];
  const std::string& version = a.positional[1];

  std::string serverConfig, caCert;
  if (a.has("server-config")) {
    if (Error err = files::readFile(a.value("server-config"), serverConfig)) return err;
  }
  if (a.has("ca-cert")) {
    if (Error err = files::readFile(a.value("ca-cert"), caCert)) return err;
  }

  // What the channel carries now stays unless the options replace it.
  Channel next;
  if (Error err = s.client.Channel(s.ctx, name, next)) {
    // Only "not found" means a new channel. Going on after another failure, such as a lost
    // connection, would send a nearly empty record over the existing one.
    if (!is(err, ErrNotFound)) return err;
    next = Channel{};
  }
  // Players of the channel would be sent to a build that does not exist.
  Manifest build;
  // Asked only to learn whether the build exists; the manifest's contents are not used.
  if (Error err = s.client.Manifest(s.ctx, version, build)) {
    if (is(err, ErrNotFound)) return Errorf("build %s is not on the server; publish it first", version);
    return err;
  }

  next.channel = name;
  next.version = version;
  next.updated = Time::Now();
  // Decided by the option being given, not by the text being non-empty, so an empty file replaces
  // the old configuration.
  if (a.has("server-config")) next.server_config = serverConfig;
  if (a.has("ca-cert")) next.ca_cert = caCert;
  if (Error err = s.client.SetChannel(s.ctx, next)) return err;
  std::printf("channel %s now publishes build %s\n", name.c_str(), version.c_str());
  return {};
}

// Stores the blob first and sets the record last, so that a failed upload does not leave a record
// naming a blob the server lacks.
Error runSetLauncher(Session& s, const Args& a) {
  const std::string& path = a.positional[0];
  const bool byPlatform = a.has("platform");
  const std::string platform = a.value("platform");
  // `byPlatform` tells "--platform=" from no option at all: the empty name is put to this check
  // and not published as the entry without a platform.
  if (byPlatform && !ValidLauncherPlatform(platform))
    return usageError(format("--platform must be 1 to 32 of a-z, 0-9, '-' and '_' (such as linux-x86_64), not %q",
                             platform));
  Launcher l;
  if (Error err = HashFile(path, l.sha256, l.size)) return err;
  // A Windows build (the entry without a platform is the one older Windows
  // launchers read) should be signed: unsigned, SmartScreen warns every
  // player and the consent prompt says "Unknown publisher". It is the
  // release team's call, so this only says so.
  if (!byPlatform || platform.starts_with("windows-")) {
    // The whole file is held in memory for this check, which builds for other platforms skip.
    std::string bytes;
    if (Error err = files::readFile(path, bytes)) return err;
    switch (peSignature(bytes)) {
      case PeSignature::NotPe:
        std::fprintf(stderr, "ostrevan-patcher: warning: %s is not a Windows program\n", path.c_str());
        break;
      case PeSignature::Unsigned:
        std::fprintf(stderr,
                     "ostrevan-patcher: warning: %s has no Authenticode signature: Windows will warn every player "
                     "who starts it (sign it with scripts/sign-windows)\n",
                     path.c_str());
        break;
      case PeSignature::Signed:
        break;
    }
  }
  std::vector<std::string> missing;
  if (Error err = s.client.Missing(s.ctx, {l.sha256}, missing)) return err;
  // When the server already holds the blob, the upload is skipped and only the record is sent, so
  // repeating the command is cheap.
  if (std::find(missing.begin(), missing.end(), l.sha256) != missing.end()) {
    FileReader reader;
    if (Error err = reader.open(path)) return err;
    if (Error err = s.client.PutBlob(s.ctx, l.sha256, reader, l.size)) return Errorf("upload %s: %w", path, err);
  }
  l.updated = Time::Now();
  if (byPlatform) {
    if (Error err = s.client.SetLauncher(s.ctx, platform, l)) return err;
    std::printf("launcher %s (%s) published for %s\n", l.sha256.substr(0, 12).c_str(), plural(l.size, "byte").c_str(),
                platform.c_str());
    return {};
  }
  if (Error err = s.client.SetLauncher(s.ctx, l)) return err;
  std::printf("launcher %s (%s) published\n", l.sha256.substr(0, 12).c_str(), plural(l.size, "byte").c_str());
  return {};
}

Error runStatus(Session& s, const Args&) {
  Status st;
  if (Error err = s.client.Status(s.ctx, st)) return err;
  Json j;
  // The status arrives decoded in `st`; encoding and parsing it again gives a JSON value that can
  // be printed with an indent of two.
  if (Error err = parseJson(encode(st), j, true)) return err;
  // `replace` prints U+FFFD for bytes that are not UTF-8, where the default handler would throw.
  std::puts(j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  return {};
}

Error runGC(Session& s, const Args& a) {
  const std::string& text = a.positional[0];
  char* end = nullptr;
  errno = 0;
  long long keep = std::strtoll(text.c_str(), &end, 10);
  // strtoll() also takes leading blanks and a sign, so the first character has to be a digit: "
  // 5", "+5" and "-5" are refused. So are "5x", where `end` stops early, and a number too large
  // for long long (ERANGE). 0 is allowed. The cast keeps isdigit() defined for bytes above 127.
  if (text.empty() || *end != '\0' || errno == ERANGE || keep < 0 || !std::isdigit((unsigned char)text[0]))
    return usageError(format("KEEP must be a whole number of 0 or more, not %q", text));
  std::int64_t manifests = 0, blobs = 0;
  if (Error err = s.client.GC(s.ctx, keep, manifests, blobs)) return err;
  std::printf("deleted %s and %s\n", plural(manifests, "manifest").c_str(), plural(blobs, "blob").c_str());
  return {};
}

Error runSync(Session& s, const Args& a) {
  const std::string& channelName = a.positional[0];
  const std::string& dir = a.positional[1];
  const bool verify = a.has("verify");
  // Has to come before the first request, since a channel other than "live" may be answered only
  // with the token.
  s.client.setPatchToken(a.value("patch-token"));
  if (a.has("connections")) {
    const std::string text = a.value("connections");
    // The length and the digits are tested before std::stoi() runs, so it can neither throw nor
    // overflow. "08" counts as 8; "0", "33" and "032" are refused.
    if (text.size() > 2 || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > 32)
      return usageError(format("--connections must be a whole number from 1 to 32, not %q", text));
    s.client.Connections = std::stoi(text);
  }
  if (a.has("no-chunks")) s.client.UseChunks = false;

  Channel ch;
  // The channel only names a version; the manifest of that version, fetched next, is what Sync()
  // works from.
  if (Error err = s.client.Channel(s.ctx, channelName, ch)) return err;
  ManifestDecodeScope decoding;
  Manifest m;
  if (Error err = s.client.Manifest(s.ctx, ch.version, m)) return err;

  ProgressBar bar(s.stderrIsTerminal);
  Progress last;
  Error err = s.client.Sync(s.ctx, m, dir, verify, [&](const Progress& p) {
    bar.update(p);
    // Keeps the closing report, which supplies the totals of the summary below.
    if (p.File.empty()) last = p;
  });
  // Comes before the error check, so that an error message does not land on the progress line.
  bar.finish();
  if (err) return err;

  std::string summary;
  // An `Of` above 0 means files were fetched, giving for example "live: build 1.4.2 is in game (3
  // files fetched, 12.5 MB)". The count of verified files is told only when there was nothing to
  // fetch.
  if (last.Of > 0) {
    summary = format("%s: build %s is in %s (%s fetched, %s)", channelName, m.version, dir, plural(last.Of, "file"),
                     megabytes(last.Total));
  } else {
    summary = format("%s: build %s is already in %s, nothing to fetch", channelName, m.version, dir);
    if (verify) summary += format(" (%s verified)", plural(std::int64_t(m.files.size()), "file"));
  }
  std::puts(summary.c_str());
  return {};
}

Error runExport(Session& s, const Args& a) {
  std::vector<std::string> channels = a.all("channel");
  // --build alone puts builds out ahead of any channel naming them.
  if (channels.empty() && !a.has("build")) channels = {"live"};
  // Filled by the call but not printed; the lines passed to the callback are the report.
  ExportResult done;
  return s.client.Export(s.ctx, channels, a.all("build"), a.positional[0],
                         [](const std::string& line) { std::puts(line.c_str()); }, done);
}

// Ties each command word to its function and options. The vector is const, so the pointer
// Invocation keeps into it stays valid while the command runs.
const std::vector<Command> kCommands = {
    {"publish", {"DIR", "VERSION", "EXE"}, {"no-chunks", "chunks-only", "linux-only"}, {}, runPublish},
    {"set-channel", {"CHANNEL", "VERSION"}, {}, {"server-config", "ca-cert"}, runSetChannel},
    {"set-launcher", {"FILE"}, {}, {"platform"}, runSetLauncher},
    {"status", {}, {}, {}, runStatus},
    {"gc", {"KEEP"}, {}, {}, runGC},
    {"sync", {"CHANNEL", "DIR"}, {"verify", "no-chunks"}, {"patch-token", "connections"}, runSync},
    {"export", {"DIR"}, {}, {"channel", "build"}, runExport},
};

// ---- Entry ----------------------------------------------------------------------------------

std::string env(const char* name) { return program::env(name); }


// One line, whatever the server put into its reply text.
std::string oneLine(std::string text) {
  // Replaces one for one, so "\r\n" becomes two blanks and the length stays the same.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

// What the command line asks for.
struct Invocation {
  // Points into kCommands. It stays null when --help comes before the command, so `help` has to be
  // looked at before `cmd` is used.
  const Command* cmd = nullptr;
  Args args;  // the command's own options and arguments
  bool help = false;
  std::string server, token, caFile;
};

// Scans twice: up to the command word with only the global options known, then the rest with the
// command's own options added. The server address is checked last, so --help works without one.
Error parseCommandLine(const std::vector<std::string>& argv, Invocation& inv) {
  Args global;
  size_t i = 0;
  if (Error err = parseArgs(argv, i, {}, kGlobalOptions, true, global)) return err;
  inv.help = global.flags.count("help") > 0;
  if (inv.help) return {};
  if (i >= argv.size()) return usageError("no command given");
  for (const Command& c : kCommands) {
    if (argv[i] == c.name) inv.cmd = &c;
  }
  if (!inv.cmd) return usageError(format("unknown command %q", argv[i]));
  i++;

  // Global options may also follow the command; the later one counts.
  std::vector<const char*> valued = inv.cmd->valued;
  valued.insert(valued.end(), kGlobalOptions.begin(), kGlobalOptions.end());
  if (Error err = parseArgs(argv, i, inv.cmd->flags, valued, false, inv.args)) return err;
  inv.help = inv.args.flags.count("help") > 0;
  if (inv.help) return {};
  for (const char* name : kGlobalOptions) {
    // Copies only what was given after the command, so "--server A sync --server B" uses B, and an
    // option not repeated keeps its earlier value.
    if (inv.args.has(name)) global.values[name] = inv.args.value(name);
  }

  const std::vector<const char*>& want = inv.cmd->positional;
  // Too many arguments are refused like too few: "sync live" gives "sync needs CHANNEL DIR".
  if (inv.args.positional.size() != want.size()) {
    if (want.empty()) return usageError(format("%s takes no arguments", inv.cmd->name));
    std::string names;
    for (const char* p : want) names += std::string(" ") + p;
    return usageError(format("%s needs%s", inv.cmd->name, names));
  }

  // has() decides, not an empty value: "--token=" overrides the environment with no token and does
  // not fall back to it.
  inv.server = global.has("server") ? global.value("server") : env("OSTREVAN_PATCHER_URL");
  inv.token = global.has("token") ? global.value("token") : env("OSTREVAN_PATCHER_TOKEN");
  inv.caFile = global.has("ca") ? global.value("ca") : env("OSTREVAN_PATCHER_CA");
  // Only the address is required here; a missing token or CA file does not stop the command from
  // being tried.
  if (inv.server.empty()) return usageError("no update server: give --server URL or set OSTREVAN_PATCHER_URL");
  return {};
}

// Runs the command line; returns the exit code.
int run(const std::vector<std::string>& argv) {
  // Exit codes are 0 for success and --help, 1 for a failure and 2 for a usage error, whether that
  // comes from the parser or from a command.
  Invocation inv;
  Error err = parseCommandLine(argv, inv);
  if (!err && inv.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!err) {
    std::string caPem;
    // An unreadable CA file ends the run here, before any connection is made without it.
    if (!inv.caFile.empty()) err = files::readFile(inv.caFile, caPem);
    if (!err) {
      Session s;
      s.client.Base = inv.server;
      s.client.HTTP = http::NewHTTPClient(caPem);
      s.client.setToken(inv.token);
      // Standard error is tested, not standard output, because the bar is drawn there; results can
      // be piped elsewhere while it shows.
      s.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
      err = inv.cmd->run(s, inv.args);
    }
  }
  // Standard output may be buffered; flushing it first keeps earlier lines ahead of the error
  // message when both streams go to the same place.
  std::fflush(stdout);
  if (is(err, ErrUsage)) {
    // oneLine() is applied to the message alone; the usage text keeps its line breaks.
    std::fprintf(stderr, "ostrevan-patcher: %s\n%s", oneLine(err.text()).c_str(), kUsage);
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "ostrevan-patcher: %s\n", oneLine(err.text()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ost::patcher

int main(int argc, char** argv) {
  // Windows' DLLs from System32 only, never from the program's folder (see
  // the launcher's main); the arguments as UTF-8 whatever the ANSI code page
  // could hold of them.
  ost::program::limitLibrarySearch();
  std::vector<std::string> args = ost::program::arguments(argc, argv);
#ifdef _WIN32
  // Output is UTF-8 too, and the progress line's escapes work in a console.
  ::SetConsoleOutputCP(CP_UTF8);
  DWORD mode = 0;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // GetConsoleMode() fails when standard error is redirected, and then nothing is changed. The
  // flag is added to the mode just read, so the console's other settings stay.
  if (::GetConsoleMode(err, &mode)) ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
  return ost::patcher::run(args);
}
