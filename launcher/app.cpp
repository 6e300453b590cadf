// The application object: settings and folders, the View, channels, sign-in
// and external sign-in.
#include "launcher/app.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "launcher/paths.h"
#include "launcher/secret.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/registry.h"

namespace ost::launcher {

namespace {

std::atomic<std::chrono::milliseconds::rep> serverDeadlineMs{15000};

using patcher::Json;
using patcher::JsonWriter;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The home folder rule: OSTREVAN_LAUNCHER_HOME, else the user's cache folder,
// followed by "Ostrevan".
std::string homeFolder() {
  std::string base = env("OSTREVAN_LAUNCHER_HOME");
  if (base.empty()) base = userCacheDir();
  if (base.empty()) return kProductFolder;
  return join({base, kProductFolder});
}

constexpr const char* kSettingsName = "launcher.json";
constexpr const char* kSettingsLockName = "launcher.json.lock";
constexpr size_t kSettingsCap = 1 << 20;

// Bits of the settings keys, for the keys a launcher set itself.
constexpr unsigned kSetChannel = 1, kSetUsername = 2, kSetRemember = 4, kSetInstallRoot = 8;

// The settings file's content; false when it is missing, unreadable or not JSON.
bool readSettings(const files::Folder& home, Settings& out) {
  std::string text;
  out = Settings();
  return !home.read(kSettingsName, text, kSettingsCap) && decodeSettings(text, out);
}

// The file's settings with this launcher's changes: a key it changed since
// `base` (or set, `set`) takes its value, the others keep the file's. A
// cleared remember token clears only the token this launcher knew: a newer
// one written by another window stays.
Settings mergeSettings(const Settings& file, const Settings& base, const Settings& mine, unsigned set) {
  Settings out = file;
  if ((set & kSetChannel) || mine.Channel != base.Channel) out.Channel = mine.Channel;
  if ((set & kSetUsername) || mine.Username != base.Username) out.Username = mine.Username;
  if ((set & kSetInstallRoot) || mine.InstallRoot != base.InstallRoot) out.InstallRoot = mine.InstallRoot;
  if ((set & kSetRemember) || mine.Remember != base.Remember) {
    if (!mine.Remember.empty() || file.Remember == base.Remember) out.Remember = mine.Remember;
  }
  return out;
}

// An exclusive lock on the home's lock file, shared by every launcher of
// that home; none when the file cannot be made (the write then goes ahead
// unlocked, as it would fail or succeed alike).
class SettingsLock {
 public:
  explicit SettingsLock(const files::Folder& home) {
    if (!home.openOrCreate(kSettingsLockName, 0600, file_)) (void)file_.lock();
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  files::File file_;  // closing releases the lock
};

// Temporary files of writes that were killed part-way. Called under the
// lock: no live writer has one then.
void removeStaleTemps(const files::Folder& home) {
  const std::string prefix = std::string(".") + kSettingsName + ".";
  std::vector<std::string> names;
  if (home.list(names)) return;
  for (const std::string& n : names) {
    if (n.size() > prefix.size() + 4 && n.starts_with(prefix) && n.ends_with(".tmp")) (void)home.removeFile(n);  // tried again at the next start
  }
}

void putStrings(JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const std::string& s : *list) w.string(s);
  w.endArray();
}

void putView(JsonWriter& w, const View& v) {
  w.beginObject();
  w.key("signed_in").boolean(v.SignedIn);
  w.key("username").string(v.Username);
  w.key("last_name").string(v.LastName);
  w.key("providers");
  putStrings(w, v.Providers);
  w.key("channel").string(v.Channel);
  w.key("channels");
  putStrings(w, v.Channels);
  w.key("installed").string(v.Installed);
  w.key("latest").string(v.Latest);
  w.key("ready").boolean(v.Ready);
  w.key("self_new").boolean(v.SelfNew);
  w.key("setup").boolean(v.Setup);
  w.key("installed_at").string(v.InstalledAt);
  w.key("folder").string(v.Folder);
  w.key("root").string(v.Root);
  if (!v.Error.empty()) w.key("error").string(v.Error);
  if (!v.CodeFor.empty()) w.key("code_for").string(v.CodeFor);
  if (!v.CodeHint.empty()) w.key("code_hint").string(v.CodeHint);
  w.endObject();
}

}  // namespace

std::chrono::milliseconds serverDeadline() { return std::chrono::milliseconds(serverDeadlineMs.load()); }

void setServerDeadlineForTests(std::chrono::milliseconds deadline) { serverDeadlineMs.store(deadline.count()); }

// ---- records ---------------------------------------------------------------------------------

std::string encodeSettings(const Settings& s) {
  JsonWriter w;
  w.beginObject();
  w.key("channel").string(s.Channel);
  if (!s.Username.empty()) w.key("username").string(s.Username);
  if (!s.Remember.empty()) w.key("remember").string(s.Remember);
  if (!s.InstallRoot.empty()) w.key("install_root").string(s.InstallRoot);
  w.endObject();
  return w.take();
}

bool decodeSettings(std::string_view json, Settings& s) {
  Json j;
  if (patcher::parseJson(json, j, true) || !j.is_object()) return false;
  // A value of the wrong type is skipped; the others still count.
  (void)patcher::readObject(j, "Settings", [&](std::string_view k, const Json& v) -> Error {
    Error wrongType;
    if (patcher::keyIs(k, "channel")) wrongType = patcher::readString(v, "channel", s.Channel);
    else if (patcher::keyIs(k, "username")) wrongType = patcher::readString(v, "username", s.Username);
    else if (patcher::keyIs(k, "remember")) wrongType = patcher::readString(v, "remember", s.Remember);
    else if (patcher::keyIs(k, "install_root")) wrongType = patcher::readString(v, "install_root", s.InstallRoot);
    return {};  // skipped, whatever `wrongType` says
  });
  return true;
}

std::string encode(const View& v) {
  JsonWriter w;
  putView(w, v);
  return w.take();
}

std::string encode(const OAuthResult& r) {
  JsonWriter w;
  w.beginObject();
  w.key("status").string(r.Status);
  if (!r.Message.empty()) w.key("message").string(r.Message);
  if (!r.Provider.empty()) w.key("provider").string(r.Provider);
  if (!r.Identity.empty()) w.key("identity").string(r.Identity);
  if (!r.Suggested.empty()) w.key("suggested").string(r.Suggested);
  if (r.View) {
    w.key("view");
    putView(w, *r.View);
  }
  if (r.EmailNeeded) w.key("email_needed").boolean(true);
  if (!r.Username.empty()) w.key("username").string(r.Username);
  if (!r.Hint.empty()) w.key("hint").string(r.Hint);
  w.endObject();
  return w.take();
}

std::string providerName(const std::string& provider) {
  if (provider == "steam") return "Steam";
  if (provider == "google") return "Google";
  return provider;
}

// ---- where the launcher runs -------------------------------------------------------------------

std::string installedRoot() {
  std::string self = selfPath();
  if (self.empty()) return "";
  std::string text;
  if (files::readFile(join({dirOf(self), "installed.json"}), text)) return "";
  Json j;
  if (patcher::parseJson(text, j, true) || !j.is_object()) return "";
  std::string root;
  // A marker that is not an object of strings names no root.
  (void)patcher::readObject(j, "installMarker", [&](std::string_view k, const Json& v) -> Error {
    if (patcher::keyIs(k, "root")) return patcher::readString(v, "root", root);
    return {};
  });
  return root;
}

std::string registeredRoot() {
  std::string location;
  if (registry::getString(kUninstallKey, "InstallLocation", location)) return "";
  if (location.empty() || !exists(join({location, "Launcher", kExeName}))) return "";
  return location;
}

bool onSteam() {
  if (!env("SteamAppId").empty()) return true;
  std::string self = selfPath();
  return !self.empty() && exists(join({dirOf(self), "steam_appid.txt"}));
}

void cleanOldSelf() {
  std::string self = selfPath();
  if (self.empty()) return;
  files::Folder dir;
  if (files::Folder::open(dirOf(self), dir)) return;
  const std::string name = lastElement(self);
  // A previous build that still runs is the one that started this build:
  // it waits to see this one stand and needs its file to go back to if it
  // does not; it removes the file itself when it lets go.
  const std::string old = name + ".old";
  if (!stillRunning(dir, old)) (void)dir.removeFile(old);  // tried again at the next start
  // And the download of a self-update that was stopped part-way
  // ("OstrevanLauncher.<random>.new"). A download another copy is writing
  // right now holds its lock and stays.
  std::vector<std::string> names;
  if (dir.list(names)) return;
  for (const std::string& n : names) {
    if (n.size() == name.size() + 13 && n.starts_with(name + ".") && n.ends_with(".new")) dir.removeAbandoned(n);
  }
}

// ---- the application object ---------------------------------------------------------------------

std::unique_ptr<patcher::Client> newPatcherClient(const std::string* caPem) {
  const BuildConfig& config = buildConfig();
  std::string base = env("OSTREVAN_PATCHER_URL");
  if (base.empty()) base = config.patcherURL;
  std::string pem;
  if (caPem) pem = *caPem;
  else base64Decode(config.patcherCA64, pem);  // whatever decodes is used
  return std::make_unique<patcher::Client>(base, http::NewHTTPClient(pem));
}

std::unique_ptr<App> App::NewApp(const std::vector<std::string>& args, const std::string* caPem) {
  std::unique_ptr<App> app(new App());
  app->args_ = args;
  app->home_ = homeFolder();
  (void)files::mkdirAll(app->home_, 0755);  // a home that cannot be made fails at the first write, with its reason

  files::Folder home;
  if (!files::Folder::open(app->home_, home) && readSettings(home, app->settings_))
    app->settingsBase_ = app->settings_;

  app->patcher_ = newPatcherClient(caPem);

  const std::string game = join({app->home_, "game"});
  std::string root = installedRoot();
  if (!root.empty()) {
    if (app->settings_.InstallRoot.empty()) {
      app->settings_.InstallRoot = root;
      app->saveSettings();
    } else if (app->settings_.InstallRoot == app->home_ && !patcher::Installed(game)) {
      app->settings_.InstallRoot = root;
      app->saveSettings();
    }
  } else {
    bool portable = contains(args, "--portable");
    app->setup_ = !onSteam() && !portable && env("OSTREVAN_LAUNCHER_HOME").empty();
  }
  if (app->settings_.InstallRoot.empty() && patcher::Installed(game)) {
    app->settings_.InstallRoot = app->home_;
    app->saveSettings();
  }
  cleanOldSelf();
  return app;
}

void App::startup(Shell* shell, Context ctx) {
  std::lock_guard lock(stateMu_);
  shell_ = shell;
  ctx_ = std::move(ctx);
}

Context App::context() const {
  std::lock_guard lock(stateMu_);
  return ctx_ ? *ctx_ : Context::Background();
}

Shell* App::shell() const {
  std::lock_guard lock(stateMu_);
  return ctx_ ? shell_ : nullptr;
}

void App::emit(const std::string& payloadJson) {
  if (Shell* s = shell()) s->emit("progress", payloadJson);
}

void App::saveSettings() {
  std::lock_guard saving(saveMu_);
  files::Folder home;
  if (files::Folder::open(home_, home, true, 0755)) return;
  SettingsLock locked(home);
  Settings file;
  const bool known = readSettings(home, file);

  Settings mine, merged;
  {
    std::lock_guard lock(stateMu_);
    mine = settings_;
    // A missing or unreadable file holds nobody's changes: ours are written whole.
    merged = mergeSettings(known ? file : settingsBase_, settingsBase_, mine, settingsSet_);
  }
  removeStaleTemps(home);
  if (home.writeAtomic(kSettingsName, encodeSettings(merged), 0600, true)) return;

  std::lock_guard lock(stateMu_);
  // A key changed again while the file was written stays changed for the next save.
  auto settle = [&](std::string Settings::*key, unsigned bit) {
    if (settings_.*key != mine.*key) return;
    settings_.*key = merged.*key;
    settingsSet_ &= ~bit;
  };
  if (settings_.Remember == mine.Remember && merged.Remember != mine.Remember)
    rememberAdopted_ = !merged.Remember.empty();
  settle(&Settings::Channel, kSetChannel);
  settle(&Settings::Username, kSetUsername);
  settle(&Settings::Remember, kSetRemember);
  settle(&Settings::InstallRoot, kSetInstallRoot);
  settingsBase_ = merged;
}

void App::forget() {
  {
    std::lock_guard lock(stateMu_);
    if (settings_.Remember.empty()) return;
    settings_.Remember.clear();
    settingsSet_ |= kSetRemember;
    rememberAdopted_ = false;
  }
  saveSettings();
}

void App::forgetRemembered(const std::string& stored) {
  {
    std::lock_guard lock(stateMu_);
    if (settings_.Remember.empty() || settings_.Remember != stored) return;
    settings_.Remember.clear();
    settingsSet_ |= kSetRemember;
    rememberAdopted_ = false;
  }
  saveSettings();
}

Settings App::settingsCopy() const {
  std::lock_guard lock(stateMu_);
  return settings_;
}

std::shared_ptr<const accounts> App::acc() const {
  std::lock_guard lock(stateMu_);
  return acc_;
}

std::string App::session() const {
  std::lock_guard lock(stateMu_);
  return session_;
}

std::string App::Root() const {
  std::string configured = settingsCopy().InstallRoot;
  if (!configured.empty()) return configured;
  if (onSteam()) {
    std::string self = selfPath();
    return dirOf(dirOf(self));
  }
  std::string programFiles = programFilesDir();
  if (!programFiles.empty()) return join({programFiles, kProductFolder});
  return join({userHomeDir(), "Games", kProductFolder});
}

bool plainChannelName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string App::GameDir(const std::string& channel) const {
  const std::string name = channel.empty() ? "live" : channel;
  const std::string root = Root();
  if (root == home_) return join({home_, name == "live" ? "game" : name});
  if (name == "live") return join({root, "_live_"});
  if (name == "test") return join({root, "_test_"});
  if (name == "dev") return join({root, "_dev_"});
  return root;
}

// ---- channels and the View -----------------------------------------------------------------------

std::vector<std::string> App::channels() const {
  std::lock_guard lock(stateMu_);
  if (allowed_.empty()) return {"live"};
  return allowed_;
}

Error App::discover(const Context& ctx) {
  if (acc()) return {};
  if (patcher_->Base.empty())
    return Error::New("This launcher was built without the update server's address: build it in mintforge.");
  if (!http::isHTTPS(patcher_->Base))
    return Error::New("The update server address must start with https://: " + http::oneLine(patcher_->Base));
  patcher::Channel live;
  // The same deadline as State: a server that never finishes its answer must not hold the page.
  Context bounded = ctx.WithTimeout(serverDeadline());
  Error err = patcher_->Channel(bounded, "live", live);
  bounded.cancel();
  if (is(err, patcher::ErrNotFound)) return Error::New("The game is not published yet. Try again later.");
  if (err) return Errorf("The update server cannot be reached: %w", err);
  std::string url = accountsURL(live.server_config);
  if (url.empty()) return Error::New("The update server names no account service.");
  // Known before any password is typed, so none goes out in clear text.
  if (!http::isHTTPS(url))
    return Error::New("The account service address must start with https://: " + http::oneLine(url));
  auto client = std::make_shared<const accounts>(url, patcher_->HTTP);
  std::lock_guard lock(stateMu_);
  if (!acc_) acc_ = client;
  return {};
}

View App::view(const std::string& message) {
  View v;
  {
    std::lock_guard lock(stateMu_);
    v.SignedIn = !session_.empty();
    v.Username = username_;
    v.LastName = settings_.Username;
  }
  v.Error = message;
  if (auto a = acc()) v.Providers = a->providers(context());
  if (!v.SignedIn) return v;

  // The sign-in state as State read it, in one piece: a sign-out meanwhile shows as signed out.
  View s = State();
  s.LastName = settingsCopy().Username;
  s.Providers = v.Providers;
  if (!message.empty()) s.Error = message;
  return s;
}

View App::State() {
  View v;
  Settings settings = settingsCopy();
  v.Folder = GameDir(settings.Channel);
  v.Root = Root();
  {
    // Name, session and channels of one and the same sign-in.
    std::lock_guard lock(stateMu_);
    v.SignedIn = !session_.empty();
    v.Username = username_;
    v.Channels = allowed_.empty() ? std::vector<std::string>{"live"} : allowed_;
  }
  v.Channel = settings.Channel;
  if (auto inst = patcher::Installed(v.Folder)) v.Installed = inst->version;

  Context ctx = context().WithTimeout(serverDeadline());
  patcher::Channel ch;
  Error err = patcher_->Channel(ctx, settings.Channel, ch);
  if (err && err.identical(patcher::ErrNotFound)) {
    v.Error = "Nothing is published for this version yet.";
  } else if (is(err, patcher::ErrNoAccess)) {
    v.Error = "Your account has no access to this version.";
  } else if (err) {
    v.Error = "The update server cannot be reached: " + err.text();
  } else {
    v.Latest = ch.version;
    v.Ready = v.Installed == v.Latest;
    // The launcher follows the live channel's record whatever the channel:
    // the update reads that one too.
    patcher::Launcher published;
    if (settings.Channel == "live") {
      if (auto own = publishedLauncher(ch)) v.SelfNew = selfDiffers(*own);
    } else if (!liveLauncher(ctx, published)) {
      v.SelfNew = selfDiffers(published);
    }
  }
  ctx.cancel();
  return v;
}

View App::SetChannel(const std::string& name) {
  if (contains(channels(), name)) {
    {
      std::lock_guard lock(stateMu_);
      settings_.Channel = name;
      settingsSet_ |= kSetChannel;
    }
    saveSettings();
  }
  return view("");
}

// ---- sign-in --------------------------------------------------------------------------------------

namespace {

// A sign-in whose reply came after a later sign-in or a sign-out began: it
// changes nothing, and the page shows the state as it now is.
const Error errSuperseded = Error::New("a later sign-in or sign-out came first");

}  // namespace

std::uint64_t App::nextGeneration() {
  std::lock_guard lock(stateMu_);
  return ++gen_;
}

View App::Start() {
  if (setup_) {
    View v;
    v.Setup = true;
    v.Root = Root();
    v.InstalledAt = registeredRoot();
    return v;
  }
  Context ctx = context();
  if (Error err = discover(ctx)) return view(err.text());
  std::string stored = settingsCopy().Remember;
  if (stored.empty()) return view("");

  std::string sealed, token;
  if (!base64Decode(stored, sealed)) {
    forgetRemembered(stored);
    return view("");
  }
  if (Error err = unprotect(sealed, token)) {
    // Only a value that can never open is dropped; a key store that does not
    // answer now may answer at the next start.
    if (is(err, errSealedForeign)) forgetRemembered(stored);
    return view("");
  }
  const std::uint64_t gen = nextGeneration();
  authReply reply;
  if (Error err = acc()->resume(ctx, token, reply)) return view(err.text());
  if (!reply.Error.empty()) {
    forgetRemembered(stored);
    return view("");
  }
  return signedInView(ctx, gen, reply, true);
}

View App::SignIn(const std::string& name, const std::string& password, bool remember) {
  Context ctx = context();
  if (Error err = discover(ctx)) return view(err.text());
  const std::string trimmed = trimSpace(name);
  if (trimmed.empty() || password.empty()) return view("Enter your account name and password.");
  {
    std::lock_guard lock(stateMu_);
    settings_.Username = trimmed;
    settingsSet_ |= kSetUsername;
  }
  saveSettings();

  const std::uint64_t gen = nextGeneration();
  authReply reply;
  if (Error err = acc()->login(ctx, trimmed, password, remember, reply)) return view(err.text());
  if (reply.Error == "AUTH_ERROR_VERIFY_EMAIL") return askCode(reply);
  return signedInView(ctx, gen, reply, remember);
}

View App::signedInView(const Context& ctx, std::uint64_t gen, const authReply& reply, bool remember) {
  Error err = signedIn(ctx, gen, reply, remember);
  return view(err && !is(err, errSuperseded) ? err.text() : "");
}

View App::askCode(const authReply& reply) {
  View v = view("");
  if (!reply.EmailHint.empty()) {
    v.CodeFor = reply.Username;
    v.CodeHint = reply.EmailHint;
  } else {
    v.Error = "This account has no e-mail yet. Contact support to add one.";
  }
  return v;
}

View App::VerifyEmail(const std::string& name, const std::string& code) {
  Context ctx = context();
  if (Error err = discover(ctx)) return view(err.text());
  const std::uint64_t gen = nextGeneration();
  authReply reply;
  if (Error err = acc()->verifyEmail(ctx, name, trimSpace(code), reply)) return view(err.text());
  if (!reply.Error.empty()) {
    View v = view(friendly(reply.Error, reply.BanReason));
    v.CodeFor = name;
    return v;
  }
  return signedInView(ctx, gen, reply, true);
}

void App::ResendCode(const std::string& name) {
  Context ctx = context();
  if (discover(ctx)) return;
  authReply reply;
  // The page says a code was sent either way: whether a name exists is not told.
  (void)acc()->resendCode(ctx, name, reply);
}

View App::SignOut() {
  std::string token;
  bool remembered = false;
  {
    // Signed out at once, and whatever began before stays out.
    std::lock_guard lock(stateMu_);
    ++gen_;
    token = std::move(session_);
    session_.clear();
    username_.clear();
    allowed_.clear();
    patcher_->setPatchToken("");
    // Another window's remembered sign-in is that window's to forget.
    if (!settings_.Remember.empty() && !rememberAdopted_) {
      settings_.Remember.clear();
      settingsSet_ |= kSetRemember;
      remembered = true;
    }
  }
  if (auto a = acc(); a && !token.empty()) {
    authReply reply;
    (void)a->logout(context(), token, reply);  // signed out here whatever the server answers
  }
  if (remembered) saveSettings();
  return view("");
}

Error App::signedIn(const Context& ctx, std::uint64_t gen, const authReply& reply, bool remember) {
  if (!reply.Error.empty() || reply.SessionToken.empty())
    return Error::New(friendly(reply.Error, reply.BanReason));
  std::string sealed;
  const bool seal = remember && !reply.RememberToken.empty() && !protect(reply.RememberToken, sealed);
  bool current = false, save = false;
  {
    std::lock_guard lock(stateMu_);
    current = gen_ == gen;
    // Stored before the channels are asked for: a refused channel list
    // still leaves the sign-in remembered.
    if (current && seal) {
      settings_.Remember = base64Encode(sealed);
      settingsSet_ |= kSetRemember;
      rememberAdopted_ = false;
      save = true;
    } else if (current && !remember && !settings_.Remember.empty() && !rememberAdopted_) {
      settings_.Remember.clear();
      settingsSet_ |= kSetRemember;
      save = true;
    }
  }
  if (save) saveSettings();
  Error err = current ? applyChannels(ctx, gen, reply.SessionToken, reply.Username, true) : errSuperseded;
  // A session that will not be used is ended rather than left open.
  if (is(err, errSuperseded)) dropSession(ctx, reply.SessionToken);
  return err;
}

void App::dropSession(const Context& ctx, const std::string& token) {
  auto a = acc();
  if (!a || token.empty() || token == session()) return;
  authReply ignored;
  (void)a->logout(ctx, token, ignored);  // a session the server keeps ends at its expiry
}

Error App::refreshChannels(const Context& ctx) {
  std::uint64_t gen;
  std::string token, name;
  {
    std::lock_guard lock(stateMu_);
    gen = gen_;
    token = session_;
    name = username_;
  }
  Error err = applyChannels(ctx, gen, token, name, false);
  return is(err, errSuperseded) ? Error() : err;
}

Error App::applyChannels(const Context& ctx, std::uint64_t gen, const std::string& token, const std::string& name,
                         bool fresh) {
  auto a = acc();
  if (!a) return Error::New("The update server names no account service.");
  channelsReply reply;
  Error err = a->channels(ctx, token, reply);
  bool fallBack = false;
  {
    std::lock_guard lock(stateMu_);
    if (gen_ != gen) return errSuperseded;
    if (err) {
      // A new sign-in without its channel list is signed in with the
      // default list and no patch token, never with the previous account's.
      if (fresh) {
        session_ = token;
        username_ = name;
        allowed_.clear();
        patcher_->setPatchToken("");
      }
      return err;
    }
    if (!reply.Error.empty()) {
      session_.clear();
      username_.clear();
      allowed_.clear();
      patcher_->setPatchToken("");
      return Error::New(friendly(reply.Error, ""));
    }
    session_ = token;
    username_ = name;
    // A channel's name becomes a folder's name: one that could lead
    // elsewhere ("..", a separator) is not offered at all.
    allowed_.clear();
    for (const std::string& ch : reply.Channels) {
      if (plainChannelName(ch)) allowed_.push_back(ch);
    }
    patcher_->setPatchToken(reply.PatchToken);
    const std::vector<std::string> usable = allowed_.empty() ? std::vector<std::string>{"live"} : allowed_;
    if (!contains(usable, settings_.Channel)) {
      settings_.Channel = "live";
      fallBack = true;
    }
  }
  if (fallBack) saveSettings();
  return {};
}

// ---- external sign-in -----------------------------------------------------------------------------

Error App::OAuthBegin(const std::string& provider, std::string& pollToken) {
  pollToken.clear();
  Context ctx = context();
  if (Error err = discover(ctx)) return err;
  oauthBeginReply reply;
  if (Error err = acc()->oauthBegin(ctx, provider, reply)) return err;
  if (!reply.Error.empty()) return Error::New(friendly(reply.Error, ""));
  // Only a web page over https is opened: another kind of address (a file, a
  // program's own scheme) would have the system start something else, and a
  // plain http page would let the network read the sign-in.
  const std::string& url = reply.BrowserURL;
  if (!http::isHTTPS(url)) {
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = char(std::tolower((unsigned char)c));
    return Errorf(scheme == "http" ? "the account service gave %q as the sign-in page, which is not an https address"
                                   : "the account service gave %q as the sign-in page, which is not a web address",
                  http::oneLine(url));
  }
  if (Shell* s = shell()) s->openURL(url);
  pollToken = reply.PollToken;
  return {};
}

OAuthResult App::oauthResult(const Context& ctx, std::uint64_t gen, const authReply& reply, const Error& err) {
  OAuthResult r;
  if (err) {
    r.Status = "error";
    r.Message = err.text();
  } else if (reply.Error == "AUTH_ERROR_PENDING") {
    r.Status = "pending";
  } else if (reply.Error == "AUTH_ERROR_CHOICE_NEEDED") {
    r.Status = "choice";
    r.Provider = reply.Provider;
    r.Identity = reply.IdentityName;
    r.Suggested = reply.SuggestedUsername;
    r.EmailNeeded = reply.EmailNeeded;
  } else if (reply.Error == "AUTH_ERROR_VERIFY_EMAIL") {
    r.Status = "code";
    r.Username = reply.Username;
    r.Hint = reply.EmailHint;
  } else if (!reply.Error.empty()) {
    r.Status = "error";
    r.Message = friendly(reply.Error, reply.BanReason);
  } else if (Error serr = signedIn(ctx, gen ? gen : nextGeneration(), reply, true);
             serr && !is(serr, errSuperseded)) {
    r.Status = "error";
    r.Message = serr.text();
  } else {
    // Overtaken by a later sign-in or a sign-out, the page still leaves the
    // sign-in panel and shows the state as it now is.
    r.Status = "done";
    r.View = view("");
  }
  return r;
}

// Polls and finishes use the account service that OAuthBegin found; called
// before any, they look for it first.
std::shared_ptr<const accounts> App::accountsFor(const Context& ctx, OAuthResult& failure) {
  if (auto a = acc()) return a;
  if (Error err = discover(ctx)) {
    failure.Status = "error";
    failure.Message = err.text();
    return nullptr;
  }
  return acc();
}

OAuthResult App::OAuthPoll(const std::string& pollToken) {
  Context ctx = context();
  OAuthResult failure;
  auto a = accountsFor(ctx, failure);
  if (!a) return failure;
  authReply reply;
  Error err = a->oauthPoll(ctx, pollToken, reply);
  return oauthResult(ctx, 0, reply, err);
}

OAuthResult App::OAuthFinish(const std::string& pollToken, bool create, const std::string& name,
                             const std::string& password, const std::string& email) {
  Context ctx = context();
  OAuthResult failure;
  auto a = accountsFor(ctx, failure);
  if (!a) return failure;
  const std::uint64_t gen = nextGeneration();
  authReply reply;
  Error err = a->oauthFinish(ctx, pollToken, create, trimSpace(name), password, trimSpace(email), reply);
  return oauthResult(ctx, gen, reply, err);
}

OAuthResult App::OAuthLinkPoll(const std::string& pollToken, const std::string& provingToken,
                               const std::string& provingProvider) {
  Context ctx = context();
  OAuthResult failure;
  auto a = accountsFor(ctx, failure);
  if (!a) return failure;
  authReply proving;
  if (Error err = a->oauthPollOnce(ctx, provingToken, proving)) return oauthResult(ctx, 0, proving, err);
  OAuthResult r;
  if (proving.Error == "AUTH_ERROR_PENDING") {
    r.Status = "pending";
    return r;
  }
  if (proving.Error == "AUTH_ERROR_CHOICE_NEEDED") {
    r.Status = "error";
    r.Message = "That " + providerName(provingProvider) + " login is not linked to a Ostrevan account either.";
    return r;
  }
  if (proving.Error.empty() && !proving.SessionToken.empty()) {
    // The proving poll completed: this sign-in begins now.
    const std::uint64_t gen = nextGeneration();
    authReply linked;
    Error err = a->oauthFinishAs(ctx, pollToken, false, "", "", "", proving.SessionToken, linked);
    if (err || linked.SessionToken != proving.SessionToken) {
      authReply ignored;
      (void)a->logout(ctx, proving.SessionToken, ignored);  // a session the server keeps ends at its expiry
    }
    return oauthResult(ctx, gen, linked, err);
  }
  r.Status = "error";
  r.Message = friendly(proving.Error, proving.BanReason);
  return r;
}

}  // namespace ost::launcher
