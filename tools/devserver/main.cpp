// ostrevan-devserver: the development update server, account service and website.
//
//   ostrevan-devserver make-ca DIR
//   ostrevan-devserver serve --data DIR [--port N] --tls-cert FILE --tls-key FILE
//                            --admin-token-file FILE [--ca-cert FILE] [--blobs-url URL] [--public-host NAME]
//                            [--verbose]
//   ostrevan-devserver add-account --data DIR NAME PASSWORD EMAIL
//                            [--channels live,test,dev] [--unverified] [--banned REASON]
//
// serve also stands in for the game's website: patch notes at
// /api/patch-notes.json and plain pages at the addresses the launcher opens.
// The notes are DIR/patch-notes.json when that file exists, else built-in
// samples (website_server.h).
//
// --ca-cert names the CA certificate that channels set without one are given.
// --blobs-url redirects blob requests to a mirror that ostrevan-patcher export
// filled (URL + "/v1/blobs/" + name); requests with the admin token are
// still served here, so that the export can read them.
// --public-host names the host of the addresses the server hands out (browser
// links, patch-note pages, the server configuration of channels set without
// one), with the bound port; default 127.0.0.1. The server listens on
// 127.0.0.1 whatever it is: "localhost" serves clients whose TLS check refuses
// an IP address (Wine's).
// add-account works on the data folder's database whether or not a server is
// running; an empty EMAIL makes an account without e-mail address.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tools/certs/certs.h"
#include "tools/devserver/account_store.h"
#include "tools/devserver/devserver.h"

namespace {

constexpr const char* kProg = "ostrevan-devserver";
constexpr const char* kUsage =
    "usage: ostrevan-devserver make-ca DIR | serve --data DIR [--port N] --tls-cert FILE --tls-key FILE "
    "--admin-token-file FILE [--ca-cert FILE] [--blobs-url URL] [--public-host NAME] [--verbose] | "
    "add-account --data DIR NAME PASSWORD EMAIL [--channels LIST] [--unverified] [--banned REASON]";

int usage(const std::string& problem) {
  std::cerr << kProg << ": " << problem << " (" << kUsage << ")" << std::endl;
  return 2;
}

int fail(const ost::Error& err) {
  std::cerr << kProg << ": " << err.text() << std::endl;
  return 1;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

int makeCA(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("make-ca takes one folder");
  if (ost::Error err = ost::certs::writeDevCA(args[0])) return fail(err);
  std::cout << "wrote ca.pem, ca-key.pem, server.pem and server-key.pem into " << args[0] << std::endl;
  return 0;
}

int serve(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  bool verbose = false;
  const std::vector<std::string> known = {"--data", "--port", "--tls-cert", "--tls-key", "--admin-token-file",
                                          "--ca-cert", "--blobs-url", "--public-host"};
  for (size_t i = 0; i < args.size(); i++) {
    std::string arg = args[i];
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    std::string value;
    bool inline_ = false;
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_ = true;
    }
    if (std::find(known.begin(), known.end(), arg) == known.end()) return usage("unknown argument " + args[i]);
    if (!inline_) {
      if (i + 1 >= args.size()) return usage(arg + " needs a value");
      value = args[++i];
    }
    values[arg] = value;
  }
  for (const char* required : {"--data", "--tls-cert", "--tls-key", "--admin-token-file"}) {
    if (values[required].empty()) return usage(std::string("serve needs ") + required);
  }

  ost::devserver::Options opts;
  opts.dataDir = values["--data"];
  opts.tlsCertFile = values["--tls-cert"];
  opts.tlsKeyFile = values["--tls-key"];
  if (const std::string& p = values["--port"]; !p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535) {
      return usage("bad port " + p);
    }
    opts.port = std::stoi(p);
  }
  std::string token;
  if (ost::Error err = ost::files::readFile(values["--admin-token-file"], token)) return fail(err);
  opts.adminToken = trim(token);
  if (opts.adminToken.empty()) {
    return fail(ost::Error::New("the admin token file " + values["--admin-token-file"] + " is empty"));
  }
  if (const std::string& ca = values["--ca-cert"]; !ca.empty()) {
    if (ost::Error err = ost::files::readFile(ca, opts.caCertPem)) return fail(err);
  }
  if (const std::string& url = values["--blobs-url"]; !url.empty()) {
    // The clients follow redirects to https only; anything else would break every download.
    if (url.rfind("https://", 0) != 0 || url.size() <= 8 || url.find_first_of("?# \t\r\n", 8) != std::string::npos)
      return usage("--blobs-url must be an https:// address without query: " + url);
    opts.blobsUrl = url;
  }
  if (const std::string& host = values["--public-host"]; !host.empty()) {
    // A bare host name or address: it goes into URLs and configuration files as it is.
    if (host.size() > 253 || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                 std::string::npos)
      return usage("--public-host must be a host name: " + host);
    opts.publicHost = host;
  }
  if (verbose) {
    opts.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }

  // SIGTERM and SIGINT are taken with sigwait below; blocking them before any
  // thread starts keeps them from reaching the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ost::devserver::DevServer server(opts);
  int port = 0;
  if (ost::Error err = server.start(&port)) return fail(err);
  std::printf("listening on https://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  return 0;
}

int addAccount(const std::vector<std::string>& args) {
  ost::devserver::NewAccount a;
  std::string data;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "--unverified") {
      a.verified = false;
    } else if (arg == "--data" || arg == "--channels" || arg == "--banned") {
      if (i + 1 >= args.size()) return usage(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--data") data = value;
      if (arg == "--channels") a.channels = value;
      if (arg == "--banned") {
        a.banned = true;
        a.banReason = value;
      }
    } else if (arg.rfind("--", 0) == 0) {
      return usage("unknown argument " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (data.empty()) return usage("add-account needs --data");
  if (positional.size() != 3) return usage("add-account takes a name, a password and an e-mail address");
  a.name = positional[0];
  a.password = positional[1];
  a.email = positional[2];
  if (a.password.empty()) return usage("the password is empty");

  std::unique_ptr<ost::devserver::AccountStore> store;
  if (ost::Error err = ost::devserver::AccountStore::open(data, store)) return fail(err);
  ost::devserver::Account made;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ost::Error err = store->addAccount(a, now.count(), made)) return fail(err);
  std::string channels;
  for (const std::string& c : made.channels) channels += (channels.empty() ? "" : ",") + c;
  std::printf("added account %s (channels %s%s%s)\n", made.name.c_str(), channels.c_str(),
              made.verified ? "" : ", e-mail unconfirmed", made.banned ? ", banned" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "make-ca") return makeCA(args);
  if (command == "serve") return serve(args);
  if (command == "add-account") return addAccount(args);
  return usage("unknown command " + command);
}
