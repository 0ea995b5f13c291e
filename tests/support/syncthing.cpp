/*
 * Runs two Syncthing instances on loopback and steers them over their REST interface. The
 * constructor first gives both an identity, an API key and ports, then writes both configurations.
 * Start launches a process and polls rest until it answers; WaitConnected and Rescan use the same
 * call. rest is a small HTTP/1.0 client that turns a failed or refused request into nullopt, which
 * lets its callers simply try again. Each instance's home lies under root_, while the shared
 * directories are the caller's.
 */
#include "support/syncthing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace vup::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both configurations and the scan request use this ID; the two sides share the folder only
// because it is the same on each.
constexpr const char* kFolderId = "vup-history";

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Closing the
  // socket releases the number for Syncthing to bind.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("bind to 127.0.0.1 failed");
  }
  const int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

std::string randomKey() {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // Both bounds are inclusive: 26 + 26 + 10 characters have indices 0 to 61, and the array's
  // closing NUL at 62 stays out of reach.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(kAlnum[pick(rd)]);
  return k;
}

void mkdirs(const std::string& path) {
  // Makes each parent in turn: "/t/a" gives mkdir of "/t" at i = 2 and of "/t/a" at i = 4.
  // Starting at 1 passes over the root slash. The result of mkdir is not looked at, so directories
  // that exist already are no obstacle.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

std::map<std::string, std::string> engineEnv(const std::string& home) {
  auto env = BaseEnv(home);
  env["STNOUPGRADE"] = "1";
  env["STNORESTART"] = "1";
  env["STNODEFAULTFOLDER"] = "1";
  // Never through a proxy, whatever the caller's environment says.
  env.erase("http_proxy");
  env.erase("https_proxy");
  env.erase("all_proxy");
  return env;
}

}  // namespace

bool SyncthingPair::Available() { return FindProgram("syncthing").has_value(); }

SyncthingPair::SyncthingPair(std::string dirA, std::string dirB) {
  // Needs a syncthing on PATH, as the optional is dereferenced unchecked; VUP_REQUIRE_SYNCTHING
  // asks Available() first.
  program_ = *FindProgram("syncthing");
  inst_[0].dir = std::move(dirA);
  inst_[1].dir = std::move(dirB);
  for (int i = 0; i < 2; ++i) {
    Instance& in = inst_[i];
    in.home = root_ / ("syncthing-" + std::to_string(i));
    in.log = in.home + "/syncthing.log";
    mkdirs(in.home);
    mkdirs(in.dir);
    // The folder marker Syncthing requires in a folder it shares.
    mkdirs(in.dir + "/.stfolder");
    // generate creates the instance's certificate and key, from which its device ID follows. They
    // stay in use when writeConfig replaces the config.xml written beside them.
    auto gen = Run(program_,
                   RunOptions{{"generate", "--home=" + in.home, "--no-default-folder", "--skip-port-probing"},
                              engineEnv(root_.path()),
                              "",
                              "",
                              30s});
    if (gen.status != 0) throw std::runtime_error("syncthing generate failed: " + gen.out + gen.err);
    // Kept in a named string because the match results point into it.
    const std::string generated = ReadFile(in.home + "/config.xml");
    std::smatch m;
    if (!std::regex_search(generated, m, std::regex("<device id=\"([A-Z0-9-]+)\""))) {
      throw std::runtime_error("syncthing generate wrote no device ID");
    }
    in.id = m[1];
    in.apiKey = randomKey();
    in.listenPort = freePort();
    in.guiPort = freePort();
  }
  // Each file names both devices, so this waits until the loop is done. Inside the loop, the first
  // file would get an empty ID and port 0 for the second device.
  writeConfig(0);
  writeConfig(1);
}

void SyncthingPair::writeConfig(int which) {
  const Instance& self = inst_[which];
  std::string devices, folderDevices;
  // Both devices, the instance itself included, are listed twice: inside the folder as those
  // sharing it, and at the top level with the address to dial.
  for (int i = 0; i < 2; ++i) {
    const Instance& d = inst_[i];
    folderDevices += "    <device id=\"" + d.id + "\" introducedBy=\"\"></device>\n";
    devices += "  <device id=\"" + d.id + "\" name=\"dev" + std::to_string(i) +
               "\" compression=\"metadata\" introducer=\"false\" skipIntroductionRemovals=\"false\" "
               "introducedBy=\"\">\n"
               "    <address>tcp://127.0.0.1:" +
               std::to_string(d.listenPort) +
               "</address>\n"
               "    <paused>false</paused>\n"
               "    <autoAcceptFolders>false</autoAcceptFolders>\n"
               "  </device>\n";
  }
  // With an hour between full scans, changes travel by the file watcher, after its 1 s delay, or
  // by Rescan. The free-space limits are 0 so that a nearly full disk does not stop syncing, and
  // the 1 s reconnection interval makes an instance that starts first find the other soon.
  const std::string xml =
      "<configuration version=\"36\">\n"
      "  <folder id=\"" +
      std::string(kFolderId) + "\" label=\"vup\" path=\"" + self.dir +
      "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"1\" "
      "ignorePerms=\"false\" autoNormalize=\"true\">\n"
      "    <filesystemType>basic</filesystemType>\n" +
      folderDevices +
      "    <minDiskFree unit=\"%\">0</minDiskFree>\n"
      "    <versioning></versioning>\n"
      "    <markerName>.stfolder</markerName>\n"
      "  </folder>\n" +
      devices +
      "  <gui enabled=\"true\" tls=\"false\" debugging=\"false\">\n"
      "    <address>127.0.0.1:" +
      std::to_string(self.guiPort) +
      "</address>\n"
      "    <apikey>" +
      self.apiKey +
      "</apikey>\n"
      "  </gui>\n"
      "  <options>\n"
      "    <listenAddress>tcp://127.0.0.1:" +
      std::to_string(self.listenPort) +
      "</listenAddress>\n"
      "    <globalAnnounceServer></globalAnnounceServer>\n"
      "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
      "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
      "    <relaysEnabled>false</relaysEnabled>\n"
      "    <natEnabled>false</natEnabled>\n"
      "    <stunServer></stunServer>\n"
      "    <stunKeepaliveStartS>0</stunKeepaliveStartS>\n"
      "    <announceLANAddresses>false</announceLANAddresses>\n"
      "    <urAccepted>-1</urAccepted>\n"
      "    <urSeen>3</urSeen>\n"
      "    <urURL></urURL>\n"
      "    <crashReportingEnabled>false</crashReportingEnabled>\n"
      "    <crashReportingURL></crashReportingURL>\n"
      "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
      "    <releasesURL></releasesURL>\n"
      "    <startBrowser>false</startBrowser>\n"
      "    <reconnectionIntervalS>1</reconnectionIntervalS>\n"
      "    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n"
      "    <setLowPriority>false</setLowPriority>\n"
      "  </options>\n"
      "</configuration>\n";
  WriteFile(self.home + "/config.xml", xml, 0600);
}

void SyncthingPair::Start() {
  Start(0);
  Start(1);
}

void SyncthingPair::Start(int which) {
  Instance& in = inst_[which];
  // Starting a running instance does nothing, so Start() can also bring back just the one that was
  // stopped.
  if (in.process.Running()) return;
  // Appending keeps the log of earlier runs when an instance is restarted.
  const int logFd = ::open(in.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) throw std::runtime_error("open " + in.log);
  in.process =
      ChildProcess({program_, "serve", "--home=" + in.home, "--no-browser", "--no-restart", "--no-upgrade"},
                   engineEnv(root_.path()), logFd);
  ::close(logFd);
  const auto deadline = Clock::now() + 60s;
  while (!rest(which, "GET", "/rest/system/ping")) {
    // Checked on each round, so a process that dies at start is reported at once with its log, not
    // after the full 60 s.
    if (!in.process.Running()) throw std::runtime_error("syncthing exited at start:\n" + Log(which));
    if (Clock::now() > deadline)
      throw std::runtime_error("syncthing did not answer within 60 s:\n" + Log(which));
    std::this_thread::sleep_for(100ms);
  }
}

void SyncthingPair::Stop() {
  Stop(0);
  Stop(1);
}

void SyncthingPair::Stop(int which) { inst_[which].process.Stop(10s); }

bool SyncthingPair::WaitConnected(std::chrono::milliseconds timeout) {
  // The body is searched as plain text, so the space after the colon has to match Syncthing's own
  // JSON layout.
  const std::string needle = "\"connected\": true";
  return WaitFor(
      [&] {
        // Both sides must report the connection, since one may see it before the other.
        for (int i = 0; i < 2; ++i) {
          auto body = rest(i, "GET", "/rest/system/connections");
          if (!body || body->find(needle) == std::string::npos) return false;
        }
        return true;
      },
      timeout, 200ms);
}

void SyncthingPair::Rescan(int which) {
  // The reply is dropped; a test learns of the scan's effect by waiting for the file on the other
  // side.
  rest(which, "POST", std::string("/rest/db/scan?folder=") + kFolderId);
}

std::string SyncthingPair::Log(int which) const {
  try {
    return ReadFile(inst_[which].log);
  } catch (const std::exception&) {
    return "(no log)";
  }
}

std::optional<std::string> SyncthingPair::rest(int which, const std::string& method, const std::string& path,
                                               std::chrono::milliseconds timeout) const {
  const Instance& in = inst_[which];
  // Non-blocking, so that the waiting happens in waitFor, where it is bounded.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::nullopt;
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{s};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(in.guiPort));
  // One deadline covers connecting, sending and receiving: if connecting takes 300 ms of 2000,
  // 1700 remain for the rest.
  const auto deadline = Clock::now() + timeout;
  const auto waitFor = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{s, events, 0};
    // Also true when poll reports an error or hang-up; the socket call that follows then finds out
    // which.
    return ::poll(&p, 1, static_cast<int>(left)) == 1;
  };
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Writable means that the attempt is over, not that it succeeded; SO_ERROR tells the two
    // apart. A port nobody listens on yet ends as nullopt, which Start takes as "try again".
    if (errno != EINPROGRESS || !waitFor(POLLOUT)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // With HTTP/1.0 the server closes the connection after its reply, so the body ends where the
  // stream ends and no length or chunk needs parsing.
  const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-API-Key: " + in.apiKey +
                          "\r\nContent-Length: 0\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    if (!waitFor(POLLOUT)) return std::nullopt;
    // MSG_NOSIGNAL turns a connection closed by the other side into an error here; SIGPIPE would
    // kill the test process.
    const ssize_t n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[8192];
  // Stops asking for more once 4 MiB (4194304 bytes) have arrived.
  while (resp.size() < (4u << 20)) {
    if (!waitFor(POLLIN)) return std::nullopt;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // Goes back through waitFor, so retries still count against the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1" fills positions 0 to 7, so the status must start with the space at 8. "HTTP/1.1 403
  // Forbidden" is refused.
  if (resp.rfind("HTTP/1.", 0) != 0 || resp.find(" 200 ") != 8) return std::nullopt;
  const size_t body = resp.find("\r\n\r\n");
  // A 200 without a header end gives an empty string, not nullopt, and so still counts as an
  // answer.
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

}  // namespace vup::testing
