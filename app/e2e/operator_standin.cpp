#include "app/e2e/operator_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process_table.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

const fs::path kStandInRoot = fs::path(CORVANE_SOURCE_DIR) / "standins" / "operator";
constexpr std::string_view kNode = CORVANE_NODE;
constexpr auto kGroupGoneLimit = 5s;
constexpr auto kPollStep = 50ms;

// The server's helpers are orphans once it ended: their zombies are reaped by whoever adopted them.
bool group_alive(pid_t group) { return !base::process_group_ended(group); }

}  // namespace

std::optional<std::string> standin_unavailable_reason() {
  if (kNode.empty() || ::access(std::string(kNode).c_str(), X_OK) != 0)
    return "node is not installed (scripts/setup installs it)";
  if (!fs::exists(kStandInRoot / "node_modules" / "tsx" / "package.json"))
    return "the operator stand-in's packages are not installed (scripts/setup runs npm ci)";
  return std::nullopt;
}

OperatorStandIn::OperatorStandIn(fs::path dir, base::Child child, std::string admin_token)
    : dir_(std::move(dir)), child_(std::move(child)), group_(child_.pid()), admin_token_(std::move(admin_token)) {}

OperatorStandIn::~OperatorStandIn() {
  // A test that failed before stop(): nothing of the group may outlive it.
  if (group_alive(group_)) ::kill(-group_, SIGKILL);
}

base::Result<std::unique_ptr<OperatorStandIn>> OperatorStandIn::start(const fs::path& dir, int port) {
  base::ProcessOptions make_ca;
  make_ca.executable = (kStandInRoot / "scripts" / "make-ca.sh").string();
  make_ca.args = {dir.string()};
  make_ca.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStandInStartLimit);
  const auto made = TRY(base::run_process(make_ca));
  if (!made.success()) return base::fail(fmt::format("make-ca.sh failed: {}", made.err));

  const auto token_bytes = TRY(base::crypto::random_bytes(16));
  std::string token = base::hex_encode(token_bytes);

  base::ProcessOptions node;
  node.executable = std::string(kNode);
  node.args = {"--import", "tsx", "src/main.ts", "--port", std::to_string(port), "--host", "127.0.0.1", "--dir", dir.string()};
  node.working_dir = kStandInRoot.string();
  node.env_add = {{"OPERATOR_ADMIN_TOKEN", token}};
  node.stdout_mode = base::StreamMode::kPipe;
  // Its log goes where the test's output goes, so a failing run shows what the server saw.
  node.stderr_mode = base::StreamMode::kInherit;
  auto child = TRY(base::Child::spawn(node));
  std::unique_ptr<OperatorStandIn> standin(new OperatorStandIn(dir, std::move(child), std::move(token)));

  static const std::regex kListening(R"(^listening (https://127\.0\.0\.1:(\d+))\n)");
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kStandInStartLimit;
  std::smatch match;
  while (!std::regex_search(out, match, kListening)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::fail("the operator stand-in printed no origin in time");
    auto chunk = TRY(standin->child_.read(base::Child::Stream::kOut, left));
    if (!chunk) continue;
    if (chunk->empty()) return base::fail(fmt::format("the operator stand-in ended before listening: {}", out));
    out += *chunk;
  }
  standin->origin_ = match[1].str();
  standin->port_ = std::stoi(match[2].str());

  transport::HttpsClientSettings settings;
  settings.test_trust_file = standin->ca_file();
  standin->admin_client_ = TRY(transport::HttpsClient::create(std::move(settings)));
  return standin;
}

base::Result<std::string> OperatorStandIn::entrance_public_key() const {
  std::ifstream in(dir_ / "entrance-public-key.txt");
  std::string key;
  if (!(in >> key)) return base::fail("no entrance-public-key.txt");
  return key;
}

base::Result<nlohmann::json> OperatorStandIn::admin(const std::string& method, const std::string& route,
                                                   const std::optional<nlohmann::json>& body) {
  transport::HttpRequest request;
  request.method = method;
  request.url = origin_ + "/__admin" + route;
  request.headers = {{"X-Admin-Token", admin_token_}};
  if (body) request.body = body->dump();
  auto answer = admin_client_->send(request, 4 * 1024 * 1024);
  if (!answer) return base::fail(fmt::format("admin {} {}: {}", method, route, answer.error().detail));
  if (answer->status >= 300)
    return base::fail(fmt::format("admin {} {}: status {} {}", method, route, answer->status, answer->body));
  if (answer->body.empty()) return nlohmann::json(nullptr);
  return base::json::parse(answer->body);
}

base::Result<base::ExitStatus> OperatorStandIn::stop() {
  admin_client_.reset();
  TRY_STATUS(child_.kill(SIGTERM));
  auto ended = TRY(child_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStandInStopLimit)));
  if (!ended) {
    (void)child_.kill(SIGKILL);
    return base::fail("the operator stand-in did not stop on SIGTERM");
  }
  // Helpers the server started (the TypeScript loader's compiler) leave with it.
  const auto deadline = std::chrono::steady_clock::now() + kGroupGoneLimit;
  while (group_alive(group_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-group_, SIGKILL);
      return base::fail("a process of the operator stand-in outlived it");
    }
    std::this_thread::sleep_for(kPollStep);
  }
  group_ = -1;
  return *ended;
}

bool loopback_port_closed(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace e2e
