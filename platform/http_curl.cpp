// The HTTP client over libcurl's multi interface. Each request runs on one
// easy handle paired with its own multi handle (which holds that handle's
// connection cache); pairs live in a pool so that connections are reused and
// no pair ever serves two threads at once. The caller's thread drives the
// transfer: send() until the response headers arrived, Response::read() for the
// body, pausing curl whenever the small body buffer is full.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/http.h"
#include "platform/http_rules.h"

namespace ost::http {
namespace {

using namespace rules;

using Clock = std::chrono::steady_clock;

// How often a waiting transfer looks at its context.
constexpr std::chrono::milliseconds kPollInterval{50};
// Body bytes kept between curl and the reader; curl is paused beyond that.
constexpr size_t kBodyBuffer = 64 * 1024;
// At most this many idle handle pairs are kept.
constexpr size_t kMaxIdle = 32;

bool globalInit() {
  static const bool ok = [] {
    // Transfers run with CURLOPT_NOSIGNAL (curl's own SIGPIPE juggling is not
    // thread-safe), so a write to a connection the peer closed must not end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ok;
}

// A parsed absolute URL.
struct Url {
  std::string full, scheme, host, port;
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK) return "";
  std::string out = s;
  curl_free(s);
  return out;
}

// Parses `ref` on its own (base empty; the path is kept as written) or
// relative to `base` (dot segments resolved).
Error parseUrl(const std::string& base, const std::string& ref, Url& out) {
  CURLU* u = curl_url();
  CURLUcode rc = CURLUE_OK;
  if (!base.empty()) rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), base.empty() ? CURLU_PATH_AS_IS : 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::New(format("parse %q: %s", ref, curl_url_strerror(rc)));
  }
  out.full = urlPart(u, CURLUPART_URL);
  out.scheme = urlPart(u, CURLUPART_SCHEME);
  out.host = urlPart(u, CURLUPART_HOST);
  out.port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  return {};
}

// The system's roots are parsed only when a verification first asks the
// store for a certificate it does not hold: the some 140 certificates of the
// system's bundle cost 25 ms at every start of a program, and a client given
// its own CA mostly talks to servers that CA signed. Once parsed, they stay
// in the store, as if they had been there from the start.
struct SystemRoots {
  std::once_flag once;
  std::atomic<bool> loaded{false};
};

int systemRootsIndex() {
  static const int index = X509_STORE_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SystemRoots*>(p); });
  return index;
}

// Adds the system's bundle to `store`: all of it, or nothing when it cannot
// be read whole. Its errors are not the caller's and leave no trace on the thread.
void addSystemRoots(X509_STORE* store) {
  ERR_set_mark();
  X509_STORE* sys = X509_STORE_new();
  if (sys && (X509_STORE_load_file(sys, "/etc/ssl/certs/ca-certificates.crt") == 1 ||
              X509_STORE_load_file(sys, X509_get_default_cert_file()) == 1)) {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(sys);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
      X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
      // A duplicate of one of the given CA's certificates is fine.
      if (X509* cert = X509_OBJECT_get0_X509(o)) X509_STORE_add_cert(store, cert);
      if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) X509_STORE_add_crl(store, crl);
    }
  }
  X509_STORE_free(sys);
  ERR_pop_to_mark();
}

SystemRoots* systemRootsOf(X509_STORE* store) {
  return static_cast<SystemRoots*>(X509_STORE_get_ex_data(store, systemRootsIndex()));
}

// Adds the system's roots to a store made by buildStore, once.
void loadSystemRoots(X509_STORE* store) {
  SystemRoots* roots = systemRootsOf(store);
  if (!roots) return;
  std::call_once(roots->once, [&] {
    addSystemRoots(store);
    roots->loaded = true;
  });
}

// The store's lookup of what it does not hold: adds the system's roots and
// answers from the store, as OpenSSL's own lookups do (the object handed back
// holds no reference of its own; the caller takes one).
int lookUpSystemRoots(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  loadSystemRoots(store);
  if (!X509_STORE_lock(store)) return 0;
  int ok = 0;
  if (X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name)) {
    if (X509* cert = X509_OBJECT_get0_X509(o)) {
      ok = X509_OBJECT_set1_X509(ret, cert);
      if (ok) X509_free(cert);
    } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) {
      ok = X509_OBJECT_set1_X509_CRL(ret, crl);
      if (ok) X509_CRL_free(crl);
    }
  }
  X509_STORE_unlock(store);
  return ok;
}

X509_LOOKUP_METHOD* systemRootsMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system roots on demand");
    if (m && !X509_LOOKUP_meth_set_get_by_subject(m, lookUpSystemRoots)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// The issuer of a certificate among the trusted ones. One of the given CA's
// certificates may bear the name of a system root without having signed:
// before a chain is given up for want of an issuer, the system's roots are
// added and the store asked again.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  SystemRoots* roots = store ? systemRootsOf(store) : nullptr;
  if (found != 0 || !roots || roots->loaded) return found;
  loadSystemRoots(store);
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

// The trusted roots: the system's plus the given CA's certificates.
X509_STORE* buildStore(std::string_view pemCA) {
  X509_STORE* store = X509_STORE_new();
  if (!pemCA.empty()) {
    BIO* bio = BIO_new_mem_buf(pemCA.data(), int(pemCA.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate of a system root is fine
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  // The system's roots when first needed; all at once here when that cannot be arranged.
  X509_LOOKUP_METHOD* method = systemRootsMethod();
  auto* roots = new SystemRoots;
  if (method && X509_STORE_set_ex_data(store, systemRootsIndex(), roots)) {
    if (X509_STORE_add_lookup(store, method)) {
      X509_STORE_set_get_issuer(store, getIssuer);
    } else {
      loadSystemRoots(store);
    }
  } else {
    delete roots;
    addSystemRoots(store);
  }
  return store;
}

CURLcode installStore(CURL*, void* sslCtx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// One easy handle with the multi handle that drives it and keeps its connections.
struct Conn {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Conn() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

// The trusted roots and the idle handle pairs of one client; shared with live
// responses.
class Pool {
 public:
  explicit Pool(std::string_view pemCA) : store_(buildStore(pemCA)) {}
  ~Pool() { X509_STORE_free(store_); }
  X509_STORE* store() const { return store_; }

  std::unique_ptr<Conn> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<Conn>();
  }
  void give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  X509_STORE* store_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// One request/response exchange on one handle pair.
class Exchange final : public Response {
 public:
  Exchange(std::shared_ptr<Pool> pool, const Options& opts, const Context& ctx)
      : pool_(std::move(pool)), conn_(pool_->take()), opts_(opts), ctx_(ctx) {
    lastMoved_ = waitingSince_ = Clock::now();
  }

  ~Exchange() override { finish(); }

  // Sends the request and waits for the response headers. With `upload` the
  // request carries a body: `body` (none stands for an empty one) of
  // `contentLength` bytes, -1 when unknown. The error is the bare reason; the
  // caller names the request.
  Error start(const std::string& method, const Url& url, const Headers& headers, bool upload,
              Reader* body, std::int64_t contentLength) {
    uploading_ = upload;
    body_ = body;
    bodyLength_ = body ? contentLength : 0;
    url_ = url.full;
    CURL* e = conn_->easy;
    curl_easy_reset(e);
    conn_->errbuf[0] = 0;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, conn_->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.full.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl cannot switch the connect time-out off; weeks are close enough.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // Trust exactly the client's store: curl loads no CA file of its own.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, installStore);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, pool_->store());
    // Proxies come from the environment, except for the loopback as Go does.
    if (isLoopback(url.host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    // Bytes handed to the socket, so that a slow upload counts as moving.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upload) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(bodyLength_));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Exactly the caller's headers: switch off those curl would add.
    curl_slist* list = nullptr;
    for (const Header& h : headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      list = curl_slist_append(list, line.c_str());
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!hasHeader(headers, name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
    }
    headerList_ = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

    if (curl_multi_add_handle(conn_->multi, e) != CURLM_OK) return Error::New("cannot start the transfer");
    added_ = true;
    Error err = drive([this] { return headersDone_; });
    // The caller's body is not touched after the call.
    body_ = nullptr;
    if (!err && !headersDone_) err = Error::New("the server sent no response");
    return err;
  }

  ReadResult read(char* buf, size_t n) override {
    if (n == 0) return {};
    if (pos_ == buffer_.size() && !done_) {
      // The stall clock runs only while the caller waits: time it spent
      // elsewhere, with curl paused, is not the server's.
      waitingSince_ = Clock::now();
      if (paused_) {
        paused_ = false;
        curl_easy_pause(conn_->easy, CURLPAUSE_CONT);
      }
      if (Error err = drive([this] { return pos_ < buffer_.size(); })) {
        if (pos_ == buffer_.size()) return {0, err};
      }
    }
    if (pos_ < buffer_.size()) {
      size_t k = std::min(n, buffer_.size() - pos_);
      std::memcpy(buf, buffer_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      return {k, {}};
    }
    if (bodyErr_) return {0, bodyErr_};
    finish();
    return {0, ErrEOF};
  }

  // Reads away a small remaining body so that the connection can serve again.
  void drain() { rules::drainBody(*this); }

 private:
  // Drives the transfer until `ready()` holds; an error when the transfer
  // failed or was stopped first.
  template <class Ready>
  Error drive(Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (done_) return bodyErr_;
      if (Error err = ctx_.err()) return fail(err);
      auto wait = kPollInterval;
      if (!headersDone_ && sentAt_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*sentAt_ + opts_.headerTimeout -
                                                                           Clock::now());
        if (left.count() <= 0) return fail(Error::New("net/http: timeout awaiting response headers"));
        wait = std::min(wait, left + std::chrono::milliseconds(1));
      } else if (opts_.stallTimeout.count() > 0) {
        // Connecting, sending the body or reading it: some byte must move.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(lastMoved_, waitingSince_) + opts_.stallTimeout - Clock::now());
        if (left.count() <= 0)
          return fail(Error::New(format("the transfer stalled: no byte moved for %s",
                                        durationText(opts_.stallTimeout))));
        wait = std::min(wait, left + std::chrono::milliseconds(1));
      }
      int running = 0;
      curl_multi_perform(conn_->multi, &running);
      int queued = 0;
      std::optional<CURLcode> result;
      while (CURLMsg* m = curl_multi_info_read(conn_->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      if (result) {
        transferDone(*result);
        continue;
      }
      if (ready()) continue;
      curl_multi_poll(conn_->multi, nullptr, 0, int(wait.count()), nullptr);
    }
  }

  // Records the end of the transfer and hands the handle pair back (with its
  // connection, when that is still good).
  void transferDone(CURLcode rc) {
    done_ = true;
    if (rc == CURLE_OK) {
    } else if (Error err = ctx_.err()) {
      bodyErr_ = err;
    } else if (readErr_) {
      bodyErr_ = readErr_;
    } else if (rc == CURLE_PARTIAL_FILE) {
      bodyErr_ = Error::New("unexpected EOF");
    } else {
      bodyErr_ = Error::New(conn_->errbuf[0] ? std::string(conn_->errbuf) : curl_easy_strerror(rc));
    }
    finish();
  }

  Error fail(Error err) {
    done_ = true;
    bodyErr_ = err;
    finish();
    return err;
  }

  // Ends the transfer (closing its connection when it is not over) and
  // returns the handle pair to the pool.
  void finish() {
    if (!conn_) return;
    if (added_) curl_multi_remove_handle(conn_->multi, conn_->easy);
    added_ = false;
    done_ = true;
    // The handle must not point at this object any longer.
    curl_easy_reset(conn_->easy);
    pool_->give(std::move(conn_));
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(self);
    x->moved();
    // Without a body the request is out once the connection is there.
    if (!x->uploading_ || x->bodyLength_ == 0) x->bodySent();
    return CURL_PREREQFUNC_OK;
  }

  bool bodyComplete() const {
    return bodyEOF_ || (bodyLength_ >= 0 && bodyRead_ >= bodyLength_);
  }

  static size_t onRead(char* buf, size_t size, size_t nitems, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nitems;
    if (x->bodyComplete()) {
      x->bodySent();
      return 0;
    }
    // The answer came before the whole body went out and send() has returned:
    // the rest of the body is no longer ours to read.
    if (!x->body_) return x->uploading_ && x->bodyLength_ == 0 ? 0 : CURL_READFUNC_ABORT;
    if (x->ctx_.done()) return CURL_READFUNC_ABORT;
    const bool declared = x->bodyLength_ >= 0;
    // Never more than the declared length: extra bytes would reach the
    // server as a request of their own.
    if (declared) n = size_t(std::min<std::int64_t>(std::int64_t(n), x->bodyLength_ - x->bodyRead_));
    for (;;) {
      ReadResult r = x->body_->read(buf, n);
      x->bodyRead_ += r.n;
      if (r.err && !is(r.err, ErrEOF)) return x->abortBody(r.err);
      if (r.err) x->bodyEOF_ = true;
      if (declared && x->bodyEOF_ && x->bodyRead_ < x->bodyLength_)
        return x->abortBody(Error::New(format("the request body ended after %d of its declared %d bytes",
                                              x->bodyRead_, x->bodyLength_)));
      if (declared && !x->bodyEOF_ && x->bodyRead_ == x->bodyLength_) {
        // The last piece goes out only once the body is known to end here.
        char extra;
        ReadResult more;
        do more = x->body_->read(&extra, 1);
        while (!more.err && more.n == 0);
        if (more.n > 0)
          return x->abortBody(
              Error::New(format("the request body is longer than its declared %d bytes", x->bodyLength_)));
        if (!is(more.err, ErrEOF)) return x->abortBody(more.err);
        x->bodyEOF_ = true;
      }
      if (r.n > 0) x->moved();
      if (x->bodyComplete()) x->bodySent();
      if (r.n > 0 || x->bodyEOF_) return r.n;
    }
  }

  size_t abortBody(Error err) {
    readErr_ = std::move(err);
    return CURL_READFUNC_ABORT;
  }

  void moved() { lastMoved_ = Clock::now(); }

  static int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(self);
    if (dlnow != x->seenDown_ || ulnow != x->seenUp_) {
      x->seenDown_ = dlnow;
      x->seenUp_ = ulnow;
      x->moved();
    }
    return 0;
  }

  void bodySent() {
    if (!sentAt_) sentAt_ = Clock::now();
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(self);
    // curl rewinds when a reused connection died before the answer; a body
    // not yet touched needs nothing.
    if (offset == 0 && origin == SEEK_SET && x->bodyRead_ == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
  }

  static size_t onHeader(char* data, size_t size, size_t nitems, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nitems;
    x->moved();
    if (x->headersDone_) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      x->headers_.clear();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      x->statusText_ = std::string(rest);
      x->status_ = 0;
      for (size_t i = 0; i < 3 && i < rest.size() && std::isdigit((unsigned char)rest[i]); i++)
        x->status_ = x->status_ * 10 + (rest[i] - '0');
    } else if (line.empty()) {
      // The end of a header block; an interim 1xx answer is followed by the real one.
      if (x->status_ >= 200 || x->status_ == 101 || x->status_ < 100) x->headersDone_ = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !x->headers_.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      x->headers_.back().value += " ";
      x->headers_.back().value += line;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      x->headers_.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * nmemb;
    size_t unread = x->buffer_.size() - x->pos_;
    if (unread > 0 && unread + n > kBodyBuffer) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->pos_ > 0) {
      x->buffer_.erase(0, x->pos_);
      x->pos_ = 0;
    }
    x->buffer_.append(data, n);
    if (n > 0) x->moved();
    return n;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  Options opts_;
  Context ctx_;
  curl_slist* headerList_ = nullptr;
  bool added_ = false;

  bool uploading_ = false;
  Reader* body_ = nullptr;
  std::int64_t bodyLength_ = -1;
  std::int64_t bodyRead_ = 0;
  bool bodyEOF_ = false;
  Error readErr_;
  std::optional<Clock::time_point> sentAt_;
  // When a byte last moved either way, and since when the caller waits.
  Clock::time_point lastMoved_, waitingSince_;
  curl_off_t seenDown_ = 0, seenUp_ = 0;

  bool headersDone_ = false;
  bool done_ = false;
  bool paused_ = false;
  Error bodyErr_;
  std::string buffer_;
  size_t pos_ = 0;
};

class CurlClient final : public Client {
 public:
  CurlClient(std::string_view pemCA, const Options& opts)
      : opts_(opts), pool_(std::make_shared<Pool>(pemCA)) {}

  Error send(const Context& ctx, const Request& req, std::unique_ptr<Response>& out) override {
    out.reset();
    if (!globalInit()) return Error::New("libcurl failed to initialise");
    return rules::sendFollowing<Url, Exchange>(
        ctx, req, opts_.maxRequests, [](const std::string& text, Url& url) { return parseUrl("", text, url); },
        [](const Url& base, const std::string& ref, Url& next) { return parseUrl(base.full, ref, next); },
        [&](const std::string& method, const Url& url, const Headers& headers, bool upload, Reader* body,
            std::int64_t length, std::unique_ptr<Exchange>& ex) {
          ex = std::make_unique<Exchange>(pool_, opts_, ctx);
          return ex->start(method, url, headers, upload, body, length);
        },
        out);
  }

 private:
  Options opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Client> NewHTTPClient(std::string_view pemCA, const Options& options) {
  globalInit();
  return std::make_shared<CurlClient>(pemCA, options);
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<Client> client = NewHTTPClient("");
  return client;
}

}  // namespace ost::http
