// The application object behind the page: settings and folder rules, the
// state record View, channels, sign-in and external sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/account.h"
#include "launcher/news.h"
#include "platform/elevate.h"
#include "launcher/shell.h"
#include "patcher/api/client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/os.h"

namespace ost::launcher {

// The persisted settings ("launcher.json").
struct Settings {
  std::string Channel = "live";
  std::string Username;
  std::string Remember;
  std::string InstallRoot;
};
std::string encodeSettings(const Settings& s);
// Decodes over `s` (missing keys keep their values); false when not JSON.
bool decodeSettings(std::string_view json, Settings& s);

// The state record the page renders whole.
struct View {
  bool SignedIn = false;
  std::string Username;
  std::string LastName;
  std::optional<std::vector<std::string>> Providers;
  std::string Channel;
  std::optional<std::vector<std::string>> Channels;
  std::string Installed;
  std::string Latest;
  bool Ready = false;
  bool SelfNew = false;
  bool Setup = false;
  std::string InstalledAt;
  std::string Folder;
  std::string Root;
  std::string Error;
  std::string CodeFor;
  std::string CodeHint;
};
std::string encode(const View& v);

// A step of an external sign-in, as the page sees it.
struct OAuthResult {
  std::string Status;
  std::string Message;
  std::string Provider;
  std::string Identity;
  std::string Suggested;
  std::optional<launcher::View> View;
  bool EmailNeeded = false;
  std::string Username;
  std::string Hint;
};
std::string encode(const OAuthResult& r);

// What an install, update or repair costs, as the page shows it before asking.
struct Plan {
  std::string Version;
  bool Needed = false;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  double Speed = 0;
  std::string Download;
  std::string Install;
  bool Fresh = false;
};
std::string encode(const Plan& p);

// A rough duration for people: "under a minute", "about 5 min", "about 1 h 30 min".
std::string fmtDuration(double seconds);
// The "progress" event's payload for a sync report, `elapsed` seconds after the update began.
std::string progressPayload(const patcher::Progress& p, double elapsed);

// Writes the channel's "server_config.cfg" (and "cert.pem") into a game folder.
Error writeServerConfig(const std::string& folder, const patcher::Channel& ch);

// Puts the new launcher file in the running one's place, keeping the old
// one beside it as ".old" (and its name back when the swap fails): by paths,
// or by names in the launcher's open folder.
Error swapSelf(const std::string& running, const std::string& fresh);
Error swapSelf(const files::Folder& dir, const std::string& running, const std::string& fresh);
// The system's side of the launcher's own file (self_linux.cpp, self_windows.cpp):
// how many first bytes of a file tell whether it is a program for this
// machine, and whether they are (ELF on Linux, PE on Windows, this machine's
// architecture, 64 bits).
inline constexpr size_t kProgramHeadSize = 4096;
bool nativeProgram(std::string_view head);
// Whether the file `name` in `dir`, a previous build, still runs: it then stays.
bool stillRunning(const files::Folder& dir, const std::string& name);
// Whether this process may make files in the folder now.
bool canWriteFolder(const std::string& folder);
// Whether a channel's name from the account service may name a game folder:
// letters, digits, "-", "_" and "." only, never "." or "..".
bool plainChannelName(std::string_view name);

// How long Start and State wait for the update server's record of a
// channel. Tests shorten it; the launcher never changes it.
std::chrono::milliseconds serverDeadline();
void setServerDeadlineForTests(std::chrono::milliseconds deadline);

// This build's version, as "--version" prints it with the platform.
inline constexpr const char* kLauncherVersion = "1.0.0";
// The platform this build runs on: "linux-x86_64", "windows-x86_64", ...
std::string launcherPlatform();
// What "--version" prints: "OstrevanLauncher 1.0.0 linux-x86_64".
std::string versionLine();
// The launcher build a channel's record publishes for this platform: its
// entry of "launchers"; on Windows, without one, "launcher" (which has always
// named the Windows build); none otherwise.
std::optional<patcher::Launcher> publishedLauncher(const patcher::Channel& ch);
// Whether the file at `path` is a launcher build that can take this one's
// place: a program of this machine's kind that, run with "--version", names
// itself and this platform within a few seconds.
Error checkLauncherBuild(const std::string& path);

// The "--update-self-elevated FILE" step, for a launcher whose folder only
// administrators may change: swaps in FILE only when its content is the
// build that the live channel publishes, as this step reads it itself.
Error updateSelfElevated(const std::string& file);

// The update server's client of the build-time settings (or of the
// environment that overrides them); tests may pass the CA.
std::unique_ptr<patcher::Client> newPatcherClient(const std::string* caPem = nullptr);

// Creates a folder and grants the users group modify rights on all of it.
Error prepareFolder(const std::string& folder);
// Whether the folder exists or can be made, and a new file can be made in it now.
bool writable(const std::string& folder);

// The display name of an external sign-in provider.
std::string providerName(const std::string& provider);

// The name of the launcher's executable file.
inline constexpr const char* kExeName = kWindows ? "OstrevanLauncher.exe" : "OstrevanLauncher";

// Where the launcher runs.
std::string selfPath();
std::string installedRoot();
std::string registeredRoot();
bool onSteam();
void cleanOldSelf();

// Build-time settings (overridable in tests through the environment only
// where the program says so).
struct BuildConfig {
  std::string patcherURL;   // the update server's origin, may be empty
  std::string patcherCA64;  // its CA certificate, PEM, unpadded URL-safe Base64
  std::string websiteURL;
  // Whether OSTREVAN_AUTOMATION=1 lets WebKitWebDriver drive the window: only
  // in the builds the window tests drive, never in the one players get.
  bool automation = false;
  // How long a launcher that replaced itself waits for the new build to keep
  // running before it lets go (shorter only in the builds the window tests drive).
  std::chrono::milliseconds startGrace{8000};
};
const BuildConfig& buildConfig();

// The game folders whose game this launcher started and that still runs:
// nothing may write into such a folder meanwhile (on Windows a running
// program's files cannot be replaced, and a half-updated game crashes).
// Shared with the threads that wait for each game, which may outlive the App.
class RunningGames {
 public:
  void started(const std::string& folder);
  void ended(const std::string& folder);
  bool running(const std::string& folder) const;
  // Whether any of `folders` has its game running.
  bool anyOf(const std::vector<std::string>& folders) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> folders_;  // one entry per running game
};

// What the page shows when an update, repair or move waits for the game.
inline constexpr const char* kCloseTheGameFirst = "Close the game before updating.";
inline constexpr const char* kCloseTheGameBeforeMoving = "Close the game before moving it.";

class App {
 public:
  // Builds the application object; `args` are the arguments after the
  // program name. Never fails. Tests may pass the update server's CA instead
  // of the one built in.
  static std::unique_ptr<App> NewApp(const std::vector<std::string>& args, const std::string* caPem = nullptr);

  // ---- shell ----
  void startup(Shell* shell, Context ctx);
  Context context() const;
  Shell* shell() const;
  void emit(const std::string& payloadJson);

  // ---- settings and folders ----
  // Writes the settings through a rename, under the home's lock, merged with
  // what other launchers of the same home wrote since this one last read:
  // only the keys changed here are written, and the others are taken in.
  void saveSettings();
  void forget();
  std::string Root() const;
  std::string GameDir(const std::string& channel) const;
  const std::string& home() const { return home_; }
  bool setupMode() const { return setup_; }
  Settings settingsCopy() const;
  patcher::Client& patcher() { return *patcher_; }

  // ---- channels and the View ----
  View view(const std::string& message);
  View State();
  View SetChannel(const std::string& name);
  std::vector<std::string> channels() const;
  Error discover(const Context& ctx);

  // ---- sign-in ----
  View Start();
  View SignIn(const std::string& name, const std::string& password, bool remember);
  View VerifyEmail(const std::string& name, const std::string& code);
  void ResendCode(const std::string& name);
  View SignOut();
  // Applies a sign-in's reply begun in generation `gen` (see nextGeneration):
  // the name, session, channels and patch token together, and only when no
  // later sign-in or sign-out has begun since.
  Error signedIn(const Context& ctx, std::uint64_t gen, const authReply& reply, bool remember);
  Error refreshChannels(const Context& ctx);
  View askCode(const authReply& reply);

  // ---- external sign-in ----
  Error OAuthBegin(const std::string& provider, std::string& pollToken);
  OAuthResult OAuthPoll(const std::string& pollToken);
  OAuthResult OAuthFinish(const std::string& pollToken, bool create, const std::string& name,
                          const std::string& password, const std::string& email);
  OAuthResult OAuthLinkPoll(const std::string& pollToken, const std::string& provingToken,
                            const std::string& provingProvider);
  // `gen` 0: a poll whose sign-in begins when its reply arrives.
  OAuthResult oauthResult(const Context& ctx, std::uint64_t gen, const authReply& reply, const Error& err);

  // ---- updating and playing ----
  Error PlanUpdate(bool verify, Plan& out);
  Error Update(bool verify, View& out);
  Error Play();

  // ---- administrator steps and folders ----
  // Runs our own executable elevated with these arguments; fails unless it exits with 0.
  Error runElevated(const std::vector<std::string>& args);
  Error ensureFolder(const std::string& folder);
  Error ChooseFolder(View& out);
  Error moveTo(const std::string& root);
  void OpenFolder();
  void adoptOldInstalls(const std::string& root);
  // The install root the player picks in the folder chooser, ending in the
  // product's folder; "" when cancelled or before the window.
  std::string askForRoot();
  // ---- installing ----
  // Installs for every user through one administrator step, then starts the installed copy and quits.
  Error Install(const std::string& root, bool desktop);
  // The install root the player picks; the current one when cancelled.
  std::string ChooseInstallFolder();
  // Starts the installed launcher of `root` (the registered one when empty) and quits.
  Error OpenInstalled(const std::string& root);

  // ---- the launcher's own updates ----
  bool SelfUpdateAvailable();
  Error UpdateSelf();
  // UpdateSelf's download, check and swap for the launcher file at `self`,
  // without the restart; `swapped` is false when `self` already is the
  // published build. Tests run it on a copy of the launcher.
  Error updateSelfFile(const std::string& self, bool& swapped);
  // The download into the player's own folder, its check, and the
  // administrator step that swaps it in, for a launcher the player may not change.
  Error updateSelfElevated(const patcher::Launcher& published);
  // The live channel's launcher record for this platform (publishedLauncher):
  // the one both the check and the update follow.
  Error liveLauncher(const Context& ctx, patcher::Launcher& out);
  // Whether the running launcher differs from `published` and is not a build refused in this run.
  bool selfDiffers(const patcher::Launcher& published);
  // Remembers a published build that failed its check, so that it is not
  // downloaded and tried again in this run.
  Error refuse(const std::string& sha256, Error why);
  // Starts the swapped-in build at `self` and quits once it stands; puts
  // the previous build back when it stops at its start.
  Error restartSwapped(const std::string& self);

  // Tests replace the consent prompt.
  void setElevator(std::shared_ptr<Elevator> e);

  // ---- patch notes and website links ----
  launcher::News News();
  void OpenWebsite(const std::string& path);

  // Guards `busy` alone (updates and moves).
  std::mutex mu;
  bool busy = false;

  // The busy flag taken for one update or move, and given back on every way out.
  class BusyScope {
   public:
    explicit BusyScope(App& app) : app_(app) {
      std::lock_guard lock(app_.mu);
      held_ = !app_.busy;
      app_.busy = true;
    }
    ~BusyScope() {
      if (!held_) return;
      std::lock_guard lock(app_.mu);
      app_.busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    // False when another update or move had it already.
    bool held() const { return held_; }

   private:
    App& app_;
    bool held_ = false;
  };

 private:
  App() = default;
  std::shared_ptr<const accounts> acc() const;
  std::shared_ptr<const accounts> accountsFor(const Context& ctx, OAuthResult& failure);
  std::string session() const;
  // Starts a new generation of the sign-in state; operations that began in
  // an older one no longer change it.
  std::uint64_t nextGeneration();
  Error applyChannels(const Context& ctx, std::uint64_t gen, const std::string& session, const std::string& name,
                      bool fresh);
  void dropSession(const Context& ctx, const std::string& token);
  // Forgets the remember token only while it is still `stored`.
  void forgetRemembered(const std::string& stored);
  View signedInView(const Context& ctx, std::uint64_t gen, const authReply& reply, bool remember);

  // The other shared fields are guarded by one lock of their own, held only
  // for short reads and writes, never across a request.
  mutable std::mutex stateMu_;
  Shell* shell_ = nullptr;
  std::optional<Context> ctx_;
  std::unique_ptr<patcher::Client> patcher_;
  std::string home_;
  Settings settings_;
  Settings settingsBase_;         // as last read from or written to the file
  unsigned settingsSet_ = 0;      // keys set here since (bits), even to the same value
  std::mutex saveMu_;             // one save of this process at a time
  bool rememberAdopted_ = false;  // the remember token came from another window's save
  std::uint64_t gen_ = 0;         // the sign-in state's generation
  std::shared_ptr<const accounts> acc_;
  std::string session_;
  std::string username_;
  std::vector<std::string> allowed_;
  bool setup_ = false;
  std::shared_ptr<Elevator> elevator_;
  std::vector<std::string> args_;  // the arguments after the program name, for a restart
  std::string refusedBuild_;       // the SHA-256 of a published launcher that failed its check
  Error refusedWhy_;
  std::shared_ptr<RunningGames> games_ = std::make_shared<RunningGames>();
};

}  // namespace ost::launcher
