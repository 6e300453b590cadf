// What the "progress" events of an update cost the updating thread.
//
//   update-events-bench URL CA_FILE WORK [--reps N] [--warmup N] [--json FILE]
//
// Runs App::Update of the "live" channel into a fresh folder under WORK, in
// turns: once with a window attached whose emit does what a window's bridge
// does at least (count the event, copy its payload), once with no window, so
// that Update passes the sync no callback at all. The folder is deleted and
// the file system flushed before every run, untimed, so both modes start
// alike. Then it times the pieces of one event on their own (payload, emit,
// the callback chain) to tell where the difference goes.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "platform/files.h"

namespace {

using namespace ost;
using launcher::App;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.05;
constexpr std::int64_t kChunk = 32 * 1024;  // the sync's read size

// A window reduced to what its bridge must do per event. Only the updating
// thread emits, so it needs no lock.
class CountingShell : public launcher::Shell {
 public:
  void emit(const std::string& event, const std::string& argJson) override {
    if (event != "progress") return;
    events++;
    bytes += std::int64_t(argJson.size());
    last.assign(argJson);  // reuses the buffer once it is large enough
  }
  void openURL(const std::string&) override {}
  std::string chooseFolder(const std::string&, const std::string&) override { return ""; }
  void hide() override {}
  void show() override {}
  void quit() override {}

  std::int64_t events = 0;
  std::int64_t bytes = 0;
  std::string last;
};

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Run {
  double wall = 0;
  double threadCpu = 0;   // the updating thread alone
  double processCpu = 0;  // with the hashing thread of long downloads
  std::int64_t events = 0;
  std::int64_t payloadBytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> pick(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(r.*field);
  return out;
}

struct Bench {
  App& app;
  CountingShell& shell;
  std::string work;
  std::string folder;

  // One timed update into an empty folder; with the window or without.
  Error once(bool withWindow, Run& out) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return Error::New("remove " + folder + ": " + ec.message());
    if (Error err = files::syncFileSystem(work)) return err;
    // One App for both modes, so both use the same pooled connections.
    app.startup(withWindow ? &shell : nullptr, Context::Background());
    shell.events = shell.bytes = 0;

    const double cpu0 = threadCPU(), pcpu0 = processCPU();
    const auto t0 = Clock::now();
    launcher::View view;
    Error err = app.Update(false, view);
    out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    out.threadCpu = threadCPU() - cpu0;
    out.processCpu = processCPU() - pcpu0;
    out.events = shell.events;
    out.payloadBytes = shell.bytes;
    if (err) return Errorf("update: %w", err);
    if (!patcher::Installed(folder)) return Error::New("update: no install marker in " + folder + " afterwards");
    return {};
  }
};

// ---- the pieces of one event, timed on their own ----

// The reports a sync of this manifest gives when every read fills a chunk.
std::vector<patcher::Progress> reportsOf(const patcher::Manifest& m) {
  std::int64_t total = 0;
  for (const patcher::File& f : m.files) total += f.size;
  const int of = int(m.files.size());
  std::vector<patcher::Progress> out;
  std::int64_t done = 0;
  for (int i = 0; i < of; i++) {
    const patcher::File& f = m.files[size_t(i)];
    out.push_back({f.path, done, total, i, of});
    for (std::int64_t got = 0; got < f.size; got += kChunk) {
      done += std::min(kChunk, f.size - got);
      out.push_back({f.path, done, total, i, of});
    }
  }
  out.push_back({"", total, total, of, of});
  return out;
}

// Nanoseconds per report of `body` over all reports, the least of a few passes.
template <class F>
double nsPerReport(const std::vector<patcher::Progress>& reports, F body) {
  double best = 1e30;
  for (int pass = 0; pass < 5; pass++) {
    const auto t0 = Clock::now();
    for (const patcher::Progress& p : reports) body(p);
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return best / double(reports.size());
}

struct Piece {
  const char* name;
  double ns;
};

std::vector<Piece> pieces(App& app, CountingShell& shell, const std::vector<patcher::Progress>& reports) {
  app.startup(&shell, Context::Background());
  const auto start = Clock::now();
  volatile double sink = 0;
  std::vector<Piece> out;

  // As Update's callback does it, reached the way the sync reaches it: a
  // count of bytes per read, passed on as a report.
  patcher::ProgressFunc progress = [&](const patcher::Progress& p) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    app.emit(launcher::progressPayload(p, elapsed));
  };
  patcher::Progress current;
  patcher::CountFunc counter = [&](std::int64_t n) {
    current.Done = n;
    progress(current);
  };
  out.push_back({"whole event (count -> report -> payload -> emit)", nsPerReport(reports, [&](const auto& p) {
                   current.File = p.File;
                   current.Total = p.Total;
                   current.Files = p.Files;
                   current.Of = p.Of;
                   counter(p.Done);
                 })});
  out.push_back({"progressPayload (fmtDuration + JsonWriter)",
                 nsPerReport(reports, [&](const auto& p) {
                   sink = sink + double(launcher::progressPayload(p, 1.5).size());
                 })});
  out.push_back({"fmtDuration alone", nsPerReport(reports, [&](const auto& p) {
                   sink = sink + double(launcher::fmtDuration(double(p.Total - p.Done) / 4e8).size());
                 })});
  const std::string payload = launcher::progressPayload(reports[reports.size() / 2], 1.5);
  out.push_back({"App::emit (lock in shell(), virtual emit, copy)",
                 nsPerReport(reports, [&](const auto&) { app.emit(payload); })});
  out.push_back({"Shell::emit alone (count, copy)",
                 nsPerReport(reports, [&](const auto&) { shell.emit("progress", payload); })});
  out.push_back({"App::shell() alone (the lock)", nsPerReport(reports, [&](const auto&) {
                   sink = sink + double(app.shell() != nullptr);
                 })});
  out.push_back({"steady_clock::now()", nsPerReport(reports, [&](const auto&) {
                   sink = sink + double(Clock::now().time_since_epoch().count() & 1);
                 })});
  std::int64_t seen = 0;
  patcher::ProgressFunc empty = [&](const patcher::Progress& p) { seen += p.Done; };
  patcher::CountFunc emptyCounter = [&](std::int64_t n) {
    current.Done = n;
    empty(current);
  };
  out.push_back({"two std::function calls, nothing done",
                 nsPerReport(reports, [&](const auto& p) { emptyCounter(p.Done); })});
  sink = sink + double(seen);
  app.startup(nullptr, Context::Background());
  return out;
}

// ---- entry ----

int usage() {
  std::fprintf(stderr, "usage: update-events-bench URL CA_FILE WORK [--reps N] [--warmup N] [--json FILE]\n");
  return 2;
}

int fail(const Error& err) {
  std::fprintf(stderr, "update-events-bench: %s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  int reps = 5, warmup = 1;
  std::string jsonPath;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--reps" || a == "--warmup" || a == "--json") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--json") jsonPath = v;
      else (a == "--reps" ? reps : warmup) = std::atoi(v.c_str());
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 3 || reps < 1 || warmup < 0) return usage();
  const std::string& url = pos[0];
  const std::string work = std::filesystem::absolute(pos[2]).lexically_normal().string();

  std::string caPem;
  if (Error err = files::readFile(pos[1], caPem)) return fail(err);
  // Everything the launcher keeps goes under WORK; the install root is $HOME/Games/Ostrevan.
  ::setenv("OSTREVAN_LAUNCHER_HOME", (work + "/home").c_str(), 1);
  ::setenv("HOME", (work + "/user").c_str(), 1);
  ::setenv("OSTREVAN_PATCHER_URL", url.c_str(), 1);
  ::unsetenv("ProgramFiles");
  ::unsetenv("SteamAppId");
  if (Error err = files::mkdirAll(work + "/user", 0755)) return fail(err);

  std::unique_ptr<App> app = App::NewApp({}, &caPem);
  patcher::Manifest manifest;
  {
    patcher::Channel record;
    Context ctx = Context::Background();
    if (Error err = app->patcher().Channel(ctx, "live", record)) return fail(err);
    if (Error err = app->patcher().Manifest(ctx, record.version, manifest)) return fail(err);
  }
  std::int64_t total = 0;
  for (const patcher::File& f : manifest.files) total += f.size;

  CountingShell shell;
  Bench bench{*app, shell, work, app->GameDir("live")};
  std::printf("App::Update of \"live\" (%zu files, %.1f MiB) into %s; %d timed runs per mode after %d warm-up\n",
              manifest.files.size(), double(total) / (1 << 20), bench.folder.c_str(), reps, warmup);
  std::fflush(stdout);

  // Alternating, the order flipped every round, so that drift in the
  // machine's load hits both modes alike.
  std::vector<Run> with, without;
  for (int round = -warmup; round < reps; round++) {
    for (int k = 0; k < 2; k++) {
      const bool withWindow = (k == 0) == (round % 2 == 0);
      Run r;
      if (Error err = bench.once(withWindow, r)) return fail(err);
      if (withWindow && r.events == 0) return fail(Error::New("the update with a window sent no events"));
      if (!withWindow && r.events != 0) return fail(Error::New("the update without a window sent events"));
      if (round >= 0) (withWindow ? with : without).push_back(r);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(bench.folder, ec);

  auto line = [](const char* name, const std::vector<Run>& runs) {
    std::vector<double> walls = pick(runs, &Run::wall);
    std::string list;
    for (double w : walls) list += (list.empty() ? "" : ", ") + format("%.3f", w);
    std::printf("  %-36s %.3f s (min %.3f s; cpu: updating thread %.3f s, process %.3f s; runs %s)\n", name,
                median(walls), *std::min_element(walls.begin(), walls.end()), median(pick(runs, &Run::threadCpu)),
                median(pick(runs, &Run::processCpu)), list.c_str());
  };
  line("(a) with a window (events)", with);
  line("(b) without a window (no callback)", without);

  std::vector<double> rates, counts;
  for (const Run& r : with) {
    rates.push_back(double(r.events) / r.wall);
    counts.push_back(double(r.events));
  }
  const double events = median(counts);
  const double payload = double(with.front().payloadBytes) / double(with.front().events);
  std::printf("  events per run %.0f (one per %.1f KiB fetched), %.0f events/s (median), "
              "payload %.0f bytes on average\n",
              events, double(total) / events / 1024, median(rates), payload);

  const double medA = median(pick(with, &Run::wall)), medB = median(pick(without, &Run::wall));
  const double ratio = medA / medB;
  // The two runs of a round follow each other, so they share the load of
  // the moment better than the medians of all rounds do.
  std::vector<double> paired;
  for (size_t i = 0; i < with.size(); i++) paired.push_back(with[i].wall / without[i].wall);
  std::printf("  wall ratio of the two runs of each round: median %.3f, from %.3f to %.3f\n", median(paired),
              *std::min_element(paired.begin(), paired.end()), *std::max_element(paired.begin(), paired.end()));
  const double cpuDiff = median(pick(with, &Run::threadCpu)) - median(pick(without, &Run::threadCpu));
  const double cpuRatio = median(pick(with, &Run::threadCpu)) / median(pick(without, &Run::threadCpu));
  std::printf("  cpu of the updating thread: %+.1f ms with events (%+.0f ns per event), ratio %.3f (medians)\n",
              cpuDiff * 1e3, cpuDiff * 1e9 / events, cpuRatio);

  // The pieces of one event, replayed over the reports this build's sync gives.
  std::vector<patcher::Progress> reports = reportsOf(manifest);
  std::printf("  one event by pieces, replayed over the %zu reports of full 32 KiB reads (least of 5 passes):\n",
              reports.size());
  std::vector<Piece> parts = pieces(*app, shell, reports);
  for (const Piece& p : parts) {
    std::printf("    %-50s %6.0f ns x %.0f events = %6.1f ms (%.2f %% of (b))\n", p.name, p.ns, events,
                p.ns * events / 1e6, p.ns * events / 1e9 / medB * 100);
  }
  std::printf("  ratio (a)/(b) %.3f  target <= %.2f  %s\n", ratio, kTarget, ratio <= kTarget ? "PASS" : "FAIL");

  if (!jsonPath.empty()) {
    auto runsJson = [](const std::vector<Run>& runs) {
      nlohmann::json a = nlohmann::json::array();
      for (const Run& r : runs)
        a.push_back({{"wall", r.wall}, {"thread_cpu", r.threadCpu}, {"cpu", r.processCpu}, {"events", r.events},
                     {"payload_bytes", r.payloadBytes}});
      return a;
    };
    nlohmann::json ps = nlohmann::json::array();
    for (const Piece& p : parts) ps.push_back({{"name", p.name}, {"ns", p.ns}});
    nlohmann::json j = {{"with", runsJson(with)}, {"without", runsJson(without)}, {"events", events},
                        {"events_per_second", median(rates)}, {"ratio", ratio}, {"paired_ratio", median(paired)},
                        {"thread_cpu_ratio", cpuRatio},
                        {"target", kTarget},
                        {"pieces", ps}};
    if (Error err = files::writeFile(jsonPath, j.dump(1) + "\n")) return fail(err);
  }
  return ratio <= kTarget ? 0 : 1;
}
