// What an install, update or repair costs, and running it with "progress"
// events for the page.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "launcher/app.h"
#include "patcher/api/json_util.h"

namespace ost::launcher {

namespace {

constexpr std::int64_t kProbeLimit = 4194304;        // the most the speed test reads
constexpr double kInstallBytesPerSecond = 150000000;  // assumed install throughput
constexpr double kInstallSecondsPerFile = 0.01;
constexpr double kLeastElapsed = 0.1;  // guards the speed at the very start

}  // namespace

std::string encode(const Plan& p) {
  patcher::JsonWriter w;
  w.beginObject();
  w.key("version").string(p.Version);
  w.key("needed").boolean(p.Needed);
  w.key("bytes").integer(p.Bytes);
  w.key("files").integer(p.Files);
  w.key("speed").number(p.Speed);
  w.key("download").string(p.Download);
  w.key("install").string(p.Install);
  w.key("fresh").boolean(p.Fresh);
  w.endObject();
  return w.take();
}

std::string fmtDuration(double s) {
  if (!(s >= 60)) return "under a minute";
  if (s < 3600) return format("about %d min", std::int64_t(s / 60 + 0.5));
  if (s > 1e12) s = 1e12;  // beyond any wait worth showing, and within range
  std::int64_t h = std::int64_t(s / 3600);
  std::int64_t m = std::int64_t((s - double(h) * 3600) / 60);
  return format("about %d h %d min", h, m);
}

std::string progressPayload(const patcher::Progress& p, double elapsed) {
  if (elapsed < kLeastElapsed) elapsed = kLeastElapsed;
  const double speed = double(p.Done) / elapsed;
  std::string left;
  if (speed > 0 && p.Done < p.Total) left = fmtDuration(double(p.Total - p.Done) / speed);
  patcher::JsonWriter w;
  w.beginObject();
  w.key("file").string(p.File);
  w.key("done").integer(p.Done);
  w.key("total").integer(p.Total);
  w.key("files").integer(p.Files);
  w.key("of").integer(p.Of);
  w.key("speed").number(speed);
  w.key("left").string(left);
  w.endObject();
  return w.take();
}

Error App::PlanUpdate(bool verify, Plan& out) {
  out = Plan{};
  Context ctx = context();
  const std::string channel = settingsCopy().Channel;
  patcher::Channel record;
  if (Error err = patcher_->Channel(ctx, channel, record)) return err;
  patcher::ManifestDecodeScope decoding;
  patcher::Manifest manifest;
  if (Error err = patcher_->Manifest(ctx, record.version, manifest)) return err;
  const std::string folder = GameDir(channel);
  patcher::PlanResult plan;
  if (Error err = patcher::Plan(manifest, folder, verify, plan)) return err;

  Plan p;
  p.Version = record.version;
  p.Needed = !plan.files.empty();
  p.Bytes = plan.total;
  p.Files = std::int64_t(plan.files.size());
  p.Fresh = !patcher::Installed(folder);
  if (p.Needed) {
    const patcher::File* largest = &plan.files.front();
    for (const patcher::File& f : plan.files) {
      if (f.size > largest->size) largest = &f;
    }
    std::int64_t n = std::clamp<std::int64_t>(largest->size, 1, kProbeLimit);
    double speed = 0;
    if (patcher_->Probe(ctx, largest->sha256, n, speed)) {
      p.Download = "unknown (speed test failed)";
    } else {
      p.Speed = speed;
      p.Download = fmtDuration(double(p.Bytes) / speed);
    }
    p.Install = fmtDuration(double(p.Bytes) / kInstallBytesPerSecond + double(p.Files) * kInstallSecondsPerFile);
  }
  out = std::move(p);
  return {};
}

Error App::Update(bool verify, View& out) {
  // The flag is cleared on every way out, once the view to return is built.
  BusyScope busyScope(*this);
  if (!busyScope.held()) {
    out = State();
    return Error::New("already updating");
  }

  Context ctx = context();
  const std::string channel = settingsCopy().Channel;
  auto fail = [&](const Error& err) {
    out = State();
    return err;
  };
  const std::string folder = GameDir(channel);
  // The game's own files are what would be replaced under it.
  if (games_->running(folder)) return fail(Error::New(kCloseTheGameFirst));
  patcher::Channel record;
  if (Error err = patcher_->Channel(ctx, channel, record)) return fail(err);
  patcher::ManifestDecodeScope decoding;
  patcher::Manifest manifest;
  if (Error err = patcher_->Manifest(ctx, record.version, manifest)) return fail(err);
  if (Error err = ensureFolder(folder)) return fail(err);

  const auto start = std::chrono::steady_clock::now();
  patcher::ProgressFunc progress;
  // Without a window there is nobody to tell, and the events would be dropped.
  if (shell()) {
    progress = [&](const patcher::Progress& p) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      emit(progressPayload(p, elapsed));
    };
  }
  Error err = patcher_->Sync(ctx, manifest, folder, verify, progress);
  if (err) return fail(err);
  if (Error werr = writeServerConfig(folder, record)) return fail(werr);
  out = view("");
  return {};
}

}  // namespace ost::launcher
