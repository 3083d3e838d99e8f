/*
 * Makes a short-lived certificate authority and runs a TLS server whose answers are scripted by
 * the test. The authority signs a leaf certificate, the server loads it, and one thread accepts
 * connections and gives each a thread of its own in serve(). That thread reads a request, lets
 * answer_for() log it and pick the answer under mutex_, and writes the answer in the shape its
 * kind asks for. stop() sets stopping_, which the loops poll, and shuts the sockets down to wake
 * blocked calls before it joins the threads.
 */
#include "base/testing/test_https_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// Asio's scheduler trips g++ 12's -Wnull-dereference inside Boost's own headers; the warning
// is reported at the end of the unit, so it stays off for the whole file.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/http_read.h"
#include "base/text.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("test authority: ") + what);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) openssl_failure("key generation");
  return key;
}

// Builds one extension from OpenSSL's text syntax. The context carries issuer and subject because
// some values are computed from them: "hash" from the subject's public key, "keyid" from the
// issuer's key identifier. The public key must therefore be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) openssl_failure("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the private half of
// key. Otherwise issuer_key must belong to issuer, or clients cannot verify the signature.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                  EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr cert(X509_new());
  if (!cert) openssl_failure("certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly slow clock does not find it not yet valid, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" extension copies this identifier, so the authority has to carry it.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these entries, and an address needs an IP entry of its own.
    // The wildcard stands for one label: it covers a.updates.test but neither updates.test nor
    // a.b.updates.test.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:*.updates.test");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) openssl_failure("signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The phrase is only decoration, as clients go by the number. A status not listed still works: 201
// goes out as "HTTP/1.1 201 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

TestAuthority::TestAuthority() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/corvane-test-ca-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("test authority: temporary directory");
  dir_ = tmpl;
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "Corvane Test Authority", 1, nullptr, ca_key.get(), true);
  KeyPtr leaf_key = make_key();
  CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  ca_pem_ = cert_pem(ca.get());
  leaf_cert_pem_ = cert_pem(leaf.get());
  leaf_key_pem_ = key_pem(leaf_key.get());
  ca_file_ = dir_ / "ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // client can ask for its path.
  std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
}

// Uses the overload that reports through ec, since an exception must not leave a destructor.
TestAuthority::~TestAuthority() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Names were lower-cased when the request was logged, so lowering the asked name is enough to
// ignore case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(base::text::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct TestHttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex connections_mutex;
  // The server's descriptor and the thread of each accepted connection. Entries stay until stop(),
  // even after their thread has ended, so a descriptor's number is not given to a newer connection
  // meanwhile.
  std::vector<std::pair<int, std::thread>> connections;
};

// The certificate and key are loaded and the socket is listening before the accept thread starts,
// so a client may connect as soon as the constructor returns. Port 0 lets the system choose, which
// lets several servers run side by side.
TestHttpsServer::TestHttpsServer(const TestAuthority& authority) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(authority.leaf_cert_pem()));
  impl_->tls.use_private_key(asio::buffer(authority.leaf_key_pem()), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      if (ec || stopping_) break;
      // Detaches the raw descriptor from the socket object, whose destructor would otherwise close
      // the connection at the end of this pass.
      int fd = socket.release(ec);
      if (ec) continue;
      std::lock_guard lock(impl_->connections_mutex);
      impl_->connections.emplace_back(fd, std::thread([this, fd] { serve(fd); }));
    }
  });
}

TestHttpsServer::~TestHttpsServer() { stop(); }

std::string TestHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// May be called more than once: the exchange lets only the first call do the work, so the
// destructor does nothing after an explicit stop. The accept thread is joined before the list is
// taken, so no connection can be added afterwards and missed.
void TestHttpsServer::stop() {
  if (stopping_.exchange(true)) return;
  // Shutting a listening socket down wakes the blocked accept on Linux.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::pair<int, std::thread>> connections;
  {
    std::lock_guard lock(impl_->connections_mutex);
    connections.swap(impl_->connections);
  }
  // All connections are shut down before the first join, so their threads wind down together and
  // not one after another.
  for (auto& [fd, thread] : connections) ::shutdown(fd, SHUT_RDWR);
  for (auto& [fd, thread] : connections) {
    thread.join();
    ::close(fd);
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// A single answer is a sequence of one, and since the last entry repeats, it is given every time.
void TestHttpsServer::on(std::string method, std::string path, ScriptedResponse response) {
  on(std::move(method), std::move(path), std::vector<ScriptedResponse>{std::move(response)});
}

void TestHttpsServer::on(std::string method, std::string path, std::vector<ScriptedResponse> sequence) {
  std::lock_guard lock(mutex_);
  Route route;
  route.sequence = std::move(sequence);
  // The whole route is replaced, so its position starts again at the first answer and an earlier
  // handler or sequence is gone.
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

void TestHttpsServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  Route route;
  route.handler = std::move(handler);
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Returns copies, which stay valid after clear_log() or further requests. The path is compared
// without its query, so a request for "/a?x=1" is found under "/a".
std::vector<RecordedRequest> TestHttpsServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t TestHttpsServer::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

std::size_t TestHttpsServer::count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

void TestHttpsServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Logs the request before looking for a route, so unscripted requests that get 404 are counted
// too, and a test can see a request while its answer is still delayed.
ScriptedResponse TestHttpsServer::answer_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it == routes_.end())
      return ScriptedResponse::json(404, R"({"error":{"message":"not found"}})");
    Route& route = it->second;
    if (!route.handler) {
      if (route.sequence.empty()) return ScriptedResponse::json(404, R"({"error":{"message":"not found"}})");
      // With two answers, next runs 0, 1, 2, 3 and the index 0, 1, 1, 1, so the last one repeats.
      std::size_t index = std::min(route.next, route.sequence.size() - 1);
      ++route.next;
      return route.sequence[index];
    }
    // A copy, because once the lock is released another thread may replace the route and destroy
    // its handler.
    handler = route.handler;
  }
  // Outside the lock: a handler may look at the log or script other routes.
  return handler(request);
}

// Serves one connection with blocking calls until the client leaves, an answer ends it or the
// server stops. Both descriptors refer to the same connection, so stop() shutting down fd also
// wakes a read or write on the duplicate.
void TestHttpsServer::serve(int fd) {
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket socket(io);
  // The server keeps `fd` itself (stop() shuts it down, the destructor closes it); this thread
  // works on a duplicate so the number can never be reused under stop()'s feet.
  const int own = ::dup(fd);
  if (own < 0) return;
  // On success the socket owns the duplicate and closes it on every return below; on failure it
  // must be closed by hand.
  socket.assign(tcp::v4(), own, ec);
  if (ec) {
    ::close(own);
    return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  // Kept across requests, because one read may already bring in the first bytes of the next
  // request.
  beast::flat_buffer buffer;
  while (!stopping_) {
    // A parser takes a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    ec = base::http_read::read_capped(stream, buffer, parser, 64 * 1024 * 1024);
    if (ec) return;
    const auto& message = parser.get();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto q = request.target.find('?');
    // For "/a?x=1" the path is "/a" and the query "x=1". Without "?", q is npos and substr returns
    // the whole target.
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : message)
      request.headers.emplace(base::text::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                              std::string(field.value()));
    request.body = message.body();
    request.received_at = std::chrono::steady_clock::now();
    // Read anew for each request, so set_keep_alive() also affects connections already open.
    const bool keep_alive = message.keep_alive() && keep_alive_;

    ScriptedResponse response = answer_for(request);
    // Sleeps in steps of at most 5 ms so that stop() can cut a long delay short. A delay of 12 ms
    // is waited as 5, 5 and 2.
    for (auto waited = std::chrono::milliseconds(0); waited < response.delay && !stopping_;) {
      auto step = std::min(std::chrono::milliseconds(5), response.delay - waited);
      std::this_thread::sleep_for(step);
      waited += step;
    }
    if (stopping_) return;
    if (response.kind == ScriptedResponse::Kind::kDropConnection) {
      // No TLS close_notify and no status line: to the client this is a network failure.
      ::shutdown(stream.next_layer().native_handle(), SHUT_RDWR);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : response.headers) {
      if (base::text::ascii_lower(name) == "content-type") has_type = true;
      head += name + ": " + value + "\r\n";
    }
    if (!has_type) head += "Content-Type: application/octet-stream\r\n";
    const bool stall = response.kind == ScriptedResponse::Kind::kStallBody;
    const bool unsized = response.kind == ScriptedResponse::Kind::kUnsized;
    // True for the kinds whose answer cannot be followed by another on the same connection; they
    // announce "Connection: close" whatever the client asked for.
    const bool cut = response.kind == ScriptedResponse::Kind::kCutBody || stall || unsized;
    // A 7-byte body is announced as 1007 bytes when cut or stalled and as 7 when sent normally.
    // For an unsized answer the value is not used.
    const std::size_t announced = response.body.size() + (cut && !unsized ? 1000 : 0);
    if (!unsized) head += "Content-Length: " + std::to_string(announced) + "\r\n";
    head += keep_alive && !cut ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    // The buffers only refer to head and the body, which both outlive the blocking write.
    std::vector<asio::const_buffer> parts{asio::buffer(head), asio::buffer(response.body)};
    asio::write(stream, parts, ec);
    if (ec) return;
    if (stall) {
      // The connection stays open and silent until the server stops.
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    if (unsized) {
      // With no length given, the end of the connection ends the body; close_notify tells the
      // client that this is the real end and not a truncation.
      stream.shutdown(ec);
      return;
    }
    // The client is still owed 1000 bytes and gets no close_notify. Closing the duplicate alone
    // would not end the connection, since fd still refers to it, so it is shut down explicitly.
    if (cut) {
      ::shutdown(stream.next_layer().native_handle(), SHUT_RDWR);
      return;
    }
    if (!keep_alive) {
      stream.shutdown(ec);
      return;
    }
  }
}

}  // namespace testsupport
