// The HTTP client over WinHTTP, behind the same interface as http_curl.cpp.
// WinHTTP runs in its asynchronous mode while the caller's thread waits for
// each call with the header time-out, the stall limit and its context, and
// gives up by closing the request handle. The server's chain is checked by
// our code against the system's roots plus the client's CA when WinHTTP is
// about to send the request (after the handshake, before any request byte):
// WinHTTP alone would not take a CA the system does not know. Redirects are
// followed here, with the same rules as on Linux.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/text_windows.h"
#include "platform/http.h"
#include "platform/http_rules.h"

namespace ost::http {
namespace {

using namespace rules;

using win::narrow;
using win::widen;

// How often a waiting call looks at its context and its time.
constexpr std::chrono::milliseconds kPollInterval{50};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// A parsed absolute URL: what WinHTTP needs to connect and the rules to compare origins.
struct Url {
  std::string full, scheme, host, port, target;  // target: the path and the query
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// RFC 3986's remove_dot_segments.
std::string removeDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.remove_prefix(3);
    else if (in.starts_with("./")) in.remove_prefix(2);
    else if (in.starts_with("/./")) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

Error parseAbsolute(std::string_view text, Url& out) {
  std::string_view s = text;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  out = Url();
  out.scheme = schemeOf(s);
  if (out.scheme.empty()) return Error::New("missing protocol scheme");
  s.remove_prefix(out.scheme.size() + 1);
  if (!s.starts_with("//")) return Error::New("missing host");
  s.remove_prefix(2);
  size_t end = s.find_first_of("/?");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  if (authority.find('@') != std::string_view::npos) return Error::New("user information in a URL is refused");
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("bad IPv6 address");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Error::New("bad port");
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::New("missing host");
  for (char c : port) {
    if (!std::isdigit((unsigned char)c)) return Error::New(format("invalid port %q", port));
  }
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
    return Error::New(format("invalid port %q", port));
  out.host = lower(std::string(host));
  out.port = port.empty() ? (out.scheme == "https" ? "443" : "80") : std::string(port);
  std::string path(rest.substr(0, rest.find('?')));
  std::string query = rest.find('?') == std::string_view::npos ? "" : std::string(rest.substr(rest.find('?')));
  out.target = (path.empty() ? "/" : path) + query;
  out.full = out.scheme + "://" + std::string(authority) + out.target;
  return {};
}

// `ref` relative to `base` (RFC 3986, section 5.2).
Error resolve(const Url& base, const std::string& ref, Url& out) {
  if (!schemeOf(ref).empty()) return parseAbsolute(ref, out);
  if (ref.starts_with("//")) return parseAbsolute(base.scheme + ":" + ref, out);
  std::string_view r = ref;
  if (size_t hash = r.find('#'); hash != std::string_view::npos) r = r.substr(0, hash);
  std::string basePath = base.target.substr(0, base.target.find('?'));
  std::string authority = base.full.substr(base.scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  std::string target;
  if (r.empty()) {
    target = base.target;
  } else if (r[0] == '?') {
    target = basePath + std::string(r);
  } else {
    std::string_view path = r.substr(0, r.find('?'));
    std::string query = r.find('?') == std::string_view::npos ? "" : std::string(r.substr(r.find('?')));
    std::string merged = path[0] == '/' ? std::string(path) : basePath.substr(0, basePath.rfind('/') + 1) + std::string(path);
    target = removeDots(merged) + query;
  }
  return parseAbsolute(base.scheme + "://" + authority + target, out);
}

// What a WinHTTP error means for people.
std::string winhttpText(DWORD e, const Url& url) {
  switch (e) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return format("cannot connect to %s:%s", url.host, url.port);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return format("cannot resolve %s", url.host);
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "tls: the handshake failed (a certificate the system does not trust, or no TLS 1.2)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response is not HTTP";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "canceled";
    default: return format("WinHTTP error %d", std::int64_t(e));
  }
}

// The certificates of a PEM text.
std::vector<PCCERT_CONTEXT> parsePem(std::string_view pem) {
  std::vector<PCCERT_CONTEXT> out;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (size_t pos = 0;;) {
    size_t b = pem.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t e = pem.find(kEnd, b);
    if (e == std::string_view::npos) break;
    std::string block(pem.substr(b, e + kEnd.size() - b));
    pos = e + kEnd.size();
    DWORD n = 0;
    if (!::CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                                nullptr))
      continue;
    std::string der(n, '\0');
    if (!::CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr))
      continue;
    if (PCCERT_CONTEXT c = ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          reinterpret_cast<const BYTE*>(der.data()), n))
      out.push_back(c);
  }
  return out;
}

// The client's own CAs and the session every request of the client shares
// (WinHTTP keeps its connections per session).
class Trust {
 public:
  explicit Trust(std::string_view pemCA) : cas_(parsePem(pemCA)) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (PCCERT_CONTEXT c : cas_) ::CertAddCertificateContextToStore(store_, c, CERT_STORE_ADD_ALWAYS, nullptr);
  }
  ~Trust() {
    for (PCCERT_CONTEXT c : cas_) ::CertFreeCertificateContext(c);
    if (store_) ::CertCloseStore(store_, 0);
  }
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  bool hasOwnCA() const { return !cas_.empty(); }

  // Whether the server's certificate chains to a system root or to one of
  // our CAs and names `host`; the reason when not.
  Error check(PCCERT_CONTEXT cert, const std::string& host) const {
    // The server's own intermediates and our CAs, for building the chain.
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (cert->hCertStore) ::CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    ::CertAddStoreToCollection(extra, store_, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const bool built = ::CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
    ::CertCloseStore(extra, 0);
    if (!built || !chain || chain->cChain == 0) {
      if (chain) ::CertFreeCertificateChain(chain);
      return Error::New("tls: no certificate chain could be built");
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const bool ours = std::any_of(cas_.begin(), cas_.end(), [&](PCCERT_CONTEXT ca) {
      return ::CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo);
    });
    // The chain's own verdict first (the SSL policy of some systems lets a
    // partial chain pass): only our CA may be a root the system does not
    // know, and revocation is not asked for.
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (ours) errors &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
      ::CertFreeCertificateChain(chain);
      return Error::New("tls: certificate signed by unknown authority");
    }
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
      ::CertFreeCertificateChain(chain);
      return Error::New("tls: the certificate has expired or is not yet valid");
    }
    if (errors) {
      ::CertFreeCertificateChain(chain);
      return Error::New(format("tls: the certificate chain is refused (status 0x%x)", std::int64_t(errors)));
    }
    std::wstring name = widen(host.starts_with("[") ? host.substr(1, host.size() - 2) : host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // An unknown root is fine only when it is our CA: the system does not know it.
    policy.dwFlags = ours ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const bool checked = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    ::CertFreeCertificateChain(chain);
    if (!checked) return Error::New("tls: the certificate chain could not be checked");
    switch (DWORD(status.dwError)) {
      case 0: return {};
      case DWORD(CERT_E_UNTRUSTEDROOT):
      case DWORD(CERT_E_CHAINING): return Error::New("tls: certificate signed by unknown authority");
      case DWORD(CERT_E_CN_NO_MATCH): return Error::New(format("tls: the certificate is not valid for %s", host));
      case DWORD(CERT_E_EXPIRED): return Error::New("tls: the certificate has expired or is not yet valid");
      default: return Error::New(format("tls: the certificate is refused (0x%x)", std::int64_t(status.dwError)));
    }
  }

 private:
  std::vector<PCCERT_CONTEXT> cas_;
  HCERTSTORE store_ = nullptr;
};

// What WinHTTP's callbacks report about one request handle. WinHTTP runs in
// its asynchronous mode: every call returns at once and completes in a
// callback, while the caller's thread waits here with its own limits and its
// context, and closes the handle to give up (WinHTTP's time-outs are not
// used: Wine's do not apply to a connection already open, and a closed
// handle does not end a synchronous call there). The state outlives the
// exchange until WinHTTP says the handle is gone, and every buffer WinHTTP
// writes into or reads from is its own.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;
  DWORD error = 0;
  DWORD bytes = 0;
  // Kept alive by itself from the handle's opening until WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING.
  std::shared_ptr<Pending> self;

  // Set while a request is open, for the check before it is sent.
  std::shared_ptr<const Trust> trust;
  std::string host;
  Error tlsErr;
  HINTERNET request = nullptr;
  bool closed = false;

  std::vector<char> buffer = std::vector<char>(64 * 1024);
  // When the request's head went out (WINHTTP_CALLBACK_STATUS_REQUEST_SENT).
  std::optional<std::chrono::steady_clock::time_point> sentAt;

  void complete(DWORD err, DWORD n) {
    std::lock_guard lock(mu);
    completed = true;
    error = err;
    bytes = n;
    cv.notify_all();
  }

  // Closes the request handle once; WinHTTP then fails what is pending.
  void close() {
    HINTERNET h;
    {
      std::lock_guard lock(mu);
      if (closed || !request) return;
      closed = true;
      h = request;
    }
    ::WinHttpCloseHandle(h);
  }
};

void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (!context) return;
  auto* p = reinterpret_cast<Pending*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      // WinHTTP's own check ended the handshake: nothing was sent.
      const DWORD why = info && infoLength >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
      std::lock_guard lock(p->mu);
      if (why & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) p->tlsErr = Error::New("tls: certificate signed by unknown authority");
      else if (why & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        p->tlsErr = Error::New(format("tls: the certificate is not valid for %s", p->host));
      else if (why & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        p->tlsErr = Error::New("tls: the certificate has expired or is not yet valid");
      else p->tlsErr = Error::New(format("tls: the certificate is refused (0x%x)", std::int64_t(why)));
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // After the handshake, before a byte of the request: our check of the chain.
      PCCERT_CONTEXT cert = nullptr;
      DWORD len = sizeof cert;
      Error err;
      if (!::WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) || !cert)
        err = Error::New("tls: the server sent no certificate");
      else err = p->trust->check(cert, p->host);
      if (cert) ::CertFreeCertificateContext(cert);
      if (err) {
        {
          std::lock_guard lock(p->mu);
          p->tlsErr = err;
        }
        p->close();
      }
      return;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: {
      std::lock_guard lock(p->mu);
      if (!p->sentAt) p->sentAt = std::chrono::steady_clock::now();
      p->cv.notify_all();
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: return p->complete(0, 0);
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: return p->complete(0, *static_cast<DWORD*>(info));
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      return p->complete(0, status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? infoLength : *static_cast<DWORD*>(info));
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      return p->complete(r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last callback of the handle: nothing of WinHTTP's points here any longer.
      std::shared_ptr<Pending> last;
      {
        std::lock_guard lock(p->mu);
        p->completed = true;
        p->error = ERROR_WINHTTP_OPERATION_CANCELLED;
        p->cv.notify_all();
        last = std::move(p->self);
      }
      return;
    }
    default: return;
  }
}

// One request/response exchange on one WinHTTP request handle.
class Exchange final : public Response {
 public:
  Exchange(HINTERNET session, std::shared_ptr<const Trust> trust, const Options& opts, const Context& ctx)
      : session_(session), trust_(std::move(trust)), opts_(opts), ctx_(ctx), p_(std::make_shared<Pending>()) {}

  ~Exchange() override { finish(); }

  Error start(const std::string& method, const Url& url, const Headers& headers, bool upload, Reader* body,
              std::int64_t contentLength) {
    url_ = url.full;
    host_ = url.host;
    // Every body the program sends has a known length. WinHTTP would need
    // the chunked framing written by hand, and Wine's sends a Content-Length
    // beside it: a request that two servers may read differently.
    if (upload && body && contentLength < 0)
      return Error::New("a request body of unknown length cannot be sent by the Windows client");
    if (upload && body && contentLength > 0xFFFFFFFFLL)
      return Error::New("a request body over 4 GiB cannot be sent by the Windows client");
    const std::string bareHost = url.host.starts_with("[") ? url.host.substr(1, url.host.size() - 2) : url.host;
    connect_ = ::WinHttpConnect(session_, widen(bareHost).c_str(), INTERNET_PORT(std::stoi(url.port)), 0);
    if (!connect_) return Error::New(winhttpText(::GetLastError(), url));
    HINTERNET request = ::WinHttpOpenRequest(
        connect_, widen(method).c_str(), widen(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (!request) return Error::New(winhttpText(::GetLastError(), url));
    p_->request = request;
    p_->trust = trust_;
    p_->host = url.host;
    p_->self = p_;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(p_.get());
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (::WinHttpSetStatusCallback(request, onStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return Error::New(winhttpText(::GetLastError(), url));

    // With a CA of the client's own, ours replaces WinHTTP's check of the
    // root (the system does not know that CA); without one, WinHTTP's own
    // check ends the handshake first and ours runs as well.
    if (trust_->hasOwnCA()) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (isLoopback(url.host)) {
      WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &none, sizeof none);
    }
    ::WinHttpSetTimeouts(request, 0, -1, -1, -1);

    std::wstring headerText;
    for (const Header& h : headers) headerText += widen(h.name + ": " + h.value + "\r\n");
    const DWORD total = upload && body ? DWORD(contentLength) : 0;
    // Connecting, the handshake and the request's head: some byte must move.
    // Without a body the answer may be awaited in the same call (Wine's
    // WinHTTP reads the head there): once the request is out, the header
    // time-out counts instead.
    if (Error err = await(opts_.stallTimeout, kStalled, url, !(upload && body), [&] {
          return ::WinHttpSendRequest(request, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                                      headerText.empty() ? 0 : DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0);
        }))
      return err;
    if (upload && body) {
      if (Error err = sendBody(body, contentLength, url)) return err;
    }
    if (Error err = await(opts_.headerTimeout, kNoHeaders, url, false,
                          [&] { return ::WinHttpReceiveResponse(request, nullptr); }))
      return err;
    if (Error err = readHeaders()) return err;
    if (method == "HEAD" || status_ == 204 || status_ == 304) done_ = true;
    return {};
  }

  ReadResult read(char* buf, size_t n) override {
    if (n == 0) return {};
    if (done_) return {0, bodyErr_ ? bodyErr_ : ErrEOF};
    if (avail_ == 0) {
      // Waits for the first byte only: a slow body that keeps coming is not a stalled one.
      const Url where{url_, "", host_, "", ""};
      if (Error err = await(opts_.stallTimeout, kStalled, where, false,
                            [&] { return ::WinHttpQueryDataAvailable(p_->request, nullptr); })) {
        return end(err);
      }
      avail_ = p_->bytes;
      if (avail_ == 0) {
        if (declared_ >= 0 && received_ < declared_) return end(Error::New("unexpected EOF"));
        return end(Error());
      }
    }
    const DWORD want = DWORD(std::min<size_t>({n, size_t(avail_), p_->buffer.size()}));
    const Url where{url_, "", host_, "", ""};
    if (Error err = await(opts_.stallTimeout, kStalled, where, false,
                          [&] { return ::WinHttpReadData(p_->request, p_->buffer.data(), want, nullptr); }))
      return end(err);
    const DWORD got = p_->bytes;
    if (got == 0) return end(declared_ >= 0 && received_ < declared_ ? Error::New("unexpected EOF") : Error());
    std::memcpy(buf, p_->buffer.data(), got);
    avail_ -= std::min(avail_, got);
    received_ += got;
    return {got, {}};
  }

  void drain() { rules::drainBody(*this); }

 private:
  static constexpr int kStalled = 1, kNoHeaders = 2;

  ReadResult end(Error err) {
    done_ = true;
    bodyErr_ = err;
    finish();
    return {0, err ? err : ErrEOF};
  }

  // Starts one WinHTTP call and waits for its completion, its context or
  // its limit (none when zero), whichever comes first; a call that does not
  // complete is given up by closing the handle. With `headersOnceSent`, the
  // header time-out replaces the limit from when the request went out.
  template <class Call>
  Error await(std::chrono::milliseconds limit, int why, const Url& url, bool headersOnceSent, Call call) {
    bool closed;
    {
      std::lock_guard lock(p_->mu);
      closed = p_->closed;
      p_->completed = false;
      p_->error = 0;
      p_->bytes = 0;
    }
    if (closed) return failure(ERROR_WINHTTP_OPERATION_CANCELLED, url, 0);
    if (!call()) return failure(::GetLastError(), url, 0);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(p_->mu);
    for (;;) {
      if (headersOnceSent && p_->sentAt && why != kNoHeaders) {
        limit = opts_.headerTimeout;
        deadline = *p_->sentAt + limit;
        why = kNoHeaders;
      }
      if (p_->completed) {
        if (p_->error) {
          DWORD e = p_->error;
          lock.unlock();
          return failure(e, url, 0);
        }
        return {};
      }
      if (ctx_.done() || (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)) {
        const bool timedOut = !ctx_.done();
        lock.unlock();
        p_->close();
        return failure(ERROR_WINHTTP_OPERATION_CANCELLED, url, timedOut ? why : 0);
      }
      p_->cv.wait_for(lock, kPollInterval);
    }
  }

  // Sends exactly `length` bytes of the body: a body that ends sooner or
  // goes on past it is an error and the request is not completed.
  Error sendBody(Reader* body, std::int64_t length, const Url& url) {
    std::vector<char> buf(64 * 1024);
    std::int64_t sent = 0;
    while (sent < length) {
      const size_t want = size_t(std::min<std::int64_t>(std::int64_t(buf.size()), length - sent));
      ReadResult r = body->read(buf.data(), want);
      if (r.err && !is(r.err, ErrEOF)) return r.err;
      for (size_t done = 0; done < r.n;) {
        // WinHTTP reads the bytes after the call returns: they go from its own buffer.
        const DWORD chunk = DWORD(std::min(r.n - done, p_->buffer.size()));
        std::memcpy(p_->buffer.data(), buf.data() + done, chunk);
        if (Error err = await(opts_.stallTimeout, kStalled, url, false,
                              [&] { return ::WinHttpWriteData(p_->request, p_->buffer.data(), chunk, nullptr); }))
          return err;
        done += p_->bytes ? p_->bytes : chunk;
      }
      sent += std::int64_t(r.n);
      if (r.err && sent < length)
        return Error::New(format("the request body ended after %d of its declared %d bytes", sent, length));
    }
    // The declared length is reached: the body must end here.
    char extra;
    ReadResult more;
    do more = body->read(&extra, 1);
    while (!more.err && more.n == 0);
    if (more.n > 0) return Error::New(format("the request body is longer than its declared %d bytes", length));
    if (!is(more.err, ErrEOF)) return more.err;
    return {};
  }

  // The error of a failed call: a refused chain, the context, the limit
  // that ran out, then what WinHTTP says.
  Error failure(DWORD e, const Url& url, int expired) {
    {
      std::lock_guard lock(p_->mu);
      if (p_->tlsErr) return p_->tlsErr;
    }
    if (Error c = ctx_.err()) return c;
    if (expired == kNoHeaders) return Error::New("net/http: timeout awaiting response headers");
    if (expired == kStalled)
      return Error::New(format("the transfer stalled: no byte moved for %s", durationText(opts_.stallTimeout)));
    return Error::New(winhttpText(e, url));
  }

  Error readHeaders() {
    HINTERNET request = p_->request;
    DWORD len = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                               &len, WINHTTP_NO_HEADER_INDEX))
      return Error::New("the server sent no response");
    raw.resize(len / sizeof(wchar_t));
    std::string text = narrow(raw);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t eol = text.find("\r\n", pos);
      std::string_view line(text.data() + pos, (eol == std::string::npos ? text.size() : eol) - pos);
      pos = eol == std::string::npos ? text.size() : eol + 2;
      if (first) {
        first = false;
        size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
        statusText_ = std::string(rest);
        for (size_t i = 0; i < 3 && i < rest.size() && std::isdigit((unsigned char)rest[i]); i++)
          status_ = status_ * 10 + (rest[i] - '0');
        continue;
      }
      if (line.empty()) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      headers_.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    const std::string cl = header("Content-Length");
    if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19)
      declared_ = std::stoll(cl);
    return {};
  }

  void finish() {
    p_->close();
    if (connect_) ::WinHttpCloseHandle(connect_);
    connect_ = nullptr;
  }

  HINTERNET session_;
  std::shared_ptr<const Trust> trust_;
  Options opts_;
  Context ctx_;
  std::shared_ptr<Pending> p_;
  std::string host_;
  HINTERNET connect_ = nullptr;
  DWORD avail_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t received_ = 0;
  bool done_ = false;
  Error bodyErr_;
};

// The proxy settings from the environment (as on Linux: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy), else the system's.
HINTERNET openSession() {
  auto env = [](const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return std::wstring(v ? v : L"");
  };
  std::wstring proxy;
  for (const wchar_t* name : {L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY"}) {
    proxy = env(name);
    if (!proxy.empty()) break;
  }
  if (!proxy.empty()) {
    for (const wchar_t* prefix : {L"http://", L"https://"}) {
      if (proxy.starts_with(prefix)) proxy = proxy.substr(std::wcslen(prefix));
    }
    while (!proxy.empty() && proxy.back() == L'/') proxy.pop_back();
    std::wstring bypass = env(L"no_proxy");
    if (bypass.empty()) bypass = env(L"NO_PROXY");
    std::replace(bypass.begin(), bypass.end(), L',', L';');
    bypass += bypass.empty() ? L"<local>" : L";<local>";
    return ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), bypass.c_str(), WINHTTP_FLAG_ASYNC);
  }
  HINTERNET s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!s)
    s = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
  return s;
}

class WinHttpClient final : public Client {
 public:
  WinHttpClient(std::string_view pemCA, const Options& opts)
      : opts_(opts), trust_(std::make_shared<const Trust>(pemCA)), session_(openSession()) {
    if (session_) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!::WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        // Systems before TLS 1.3 in WinHTTP take 1.2 alone.
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
  }
  ~WinHttpClient() override {
    if (session_) ::WinHttpCloseHandle(session_);
  }

  Error send(const Context& ctx, const Request& req, std::unique_ptr<Response>& out) override {
    out.reset();
    if (!session_) return Error::New("WinHTTP failed to start");
    return rules::sendFollowing<Url, Exchange>(
        ctx, req, opts_.maxRequests,
        [](const std::string& text, Url& url) {
          if (Error err = parseAbsolute(text, url)) return Errorf("parse %q: %w", text, err);
          return Error();
        },
        resolve,
        [&](const std::string& method, const Url& url, const Headers& headers, bool upload, Reader* body,
            std::int64_t length, std::unique_ptr<Exchange>& ex) {
          ex = std::make_unique<Exchange>(session_, trust_, opts_, ctx);
          return ex->start(method, url, headers, upload, body, length);
        },
        out);
  }

 private:
  Options opts_;
  std::shared_ptr<const Trust> trust_;
  HINTERNET session_;
};

}  // namespace

std::shared_ptr<Client> NewHTTPClient(std::string_view pemCA, const Options& options) {
  return std::make_shared<WinHttpClient>(pemCA, options);
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<Client> client = NewHTTPClient("");
  return client;
}

}  // namespace ost::http
