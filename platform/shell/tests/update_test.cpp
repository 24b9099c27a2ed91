// Self-update against a real HTTPS server on loopback (certificate made for the run),
// with packages signed by Debian's minisign: only a newer release whose package verifies
// replaces the target, and every refusal leaves it untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/shell/update.hpp"
#include "shell_test_support.hpp"

namespace orvalin::platform::shell {
namespace {

using testing::read_text;
using testing::run_or_throw;
using testing::write_text;

class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() { delete suite_; }

  struct Suite {
    testing::TempDir dir;
    testing::MinisignKeys keys;
    pid_t server = -1;
    int port = 0;
    Suite() {
      auto d = dir.path();
      std::filesystem::create_directories(d / "www" / "updates");
      run_or_throw(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
          (d / "key.pem").string() + " -out " + (d / "cert.pem").string());
      server = ::fork();
      if (server == 0) {
        std::string script = std::string(ORVALIN_SHELL_TEST_DIR) + "/https_server.py";
        ::execlp("python3", "python3", script.c_str(), (d / "www").c_str(),
                 (d / "cert.pem").c_str(), (d / "key.pem").c_str(), (d / "port").c_str(), nullptr);
        ::_exit(127);
      }
      for (int i = 0; i < 400 && !std::filesystem::exists(d / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      port = std::stoi(read_text(d / "port"));
    }
    ~Suite() {
      if (server > 0) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
      }
    }
  };

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(suite_->port) + std::string(path);
  }
  std::filesystem::path www() const { return suite_->dir.path() / "www"; }

  // Publishes a release: the package file and a manifest naming it with `signature`.
  void publish(std::string_view version, std::string_view package, const std::string& signature,
               const char* manifest = "latest.json") {
    write_text(www() / "pkg.bin", package);
    std::string manifest_text =
        R"({"version":")" + std::string(version) +
        R"(","notes":"fixes","pub_date":"2026-12-16T10:00:00Z","platforms":{")" +
        std::string(update_target()) + R"(":{"url":")" + url("/pkg.bin") + R"(","signature":")" +
        crypto::to_base64(testing::bytes_of(signature)) + R"("}}})";
    write_text(www() / "updates" / manifest, manifest_text);
  }

  // A stand-in for the running executable.
  std::filesystem::path make_target(std::string_view content = "old program") {
    auto target = suite_->dir.path() / ("target-" + std::to_string(counter_++));
    write_text(target, content);
    ::chmod(target.c_str(), 0755);
    return target;
  }

  UpdaterSettings settings(const std::filesystem::path& target,
                           const char* manifest = "latest.json") const {
    UpdaterSettings s;
    s.endpoints = {url("/updates/" + std::string(manifest))};
    s.public_key_b64 = suite_->keys.public_key_b64();
    s.current = *SemVer::parse("0.1.43");
    s.target = target;
    s.test_ca_file = (suite_->dir.path() / "cert.pem").string();
    return s;
  }

  static Suite* suite_;
  int counter_ = 0;
};
UpdateServer::Suite* UpdateServer::suite_ = nullptr;

TEST_F(UpdateServer, ANewerSignedReleaseReplacesTheTarget) {
  std::string package = "new program 0.1.44\n";
  publish("0.1.44", package, suite_->keys.sign(package, "timestamp:1\tfile:pkg.bin"));
  auto target = make_target();
  Updater updater(settings(target));
  auto offered = updater.check();
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version.to_string(), "0.1.44");
  EXPECT_EQ((*offered)->notes, "fixes");
  auto installed = updater.download_and_install(**offered);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_text(target), package);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
}

TEST_F(UpdateServer, RefusedPackagesChangeNothing) {
  std::string package = "new program 0.1.45\n";
  std::string good = suite_->keys.sign(package, "trusted");
  std::string edited = good;
  edited.replace(edited.find("trusted comment: trusted"), 24, "trusted comment: trustee");
  std::string flipped = package;
  flipped[2] ^= 1;
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* why;
  } cases[] = {
      {"flipped byte", flipped, good, "does not verify"},
      {"other key", package, suite_->keys.sign(package, "trusted", false, "b"), "key id mismatch"},
      {"edited trusted comment", package, edited, "trusted comment does not verify"},
      {"no signature", package, "", "not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.45", c.package, c.signature);
    auto target = make_target();
    Updater updater(settings(target));
    auto offered = updater.check();
    ASSERT_TRUE(offered.ok() && offered->has_value());
    auto installed = updater.download_and_install(**offered);
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(c.why), std::string::npos) << installed.error();
    EXPECT_EQ(read_text(target), "old program");
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  }
}

TEST_F(UpdateServer, EqualOrOlderVersionsOfferNothing) {
  std::string package = "program\n";
  for (const char* version : {"0.1.43", "0.1.42", "0.0.99", "0.1.44-rc.1", "0.1.43+rebuild"}) {
    SCOPED_TRACE(version);
    publish(version, package, suite_->keys.sign(package, "t"));
    auto offered = Updater(settings(make_target())).check();
    ASSERT_TRUE(offered.ok()) << offered.error();
    if (std::string_view(version) == "0.1.44-rc.1") {
      // A pre-release of a later patch is newer than 0.1.43.
      EXPECT_TRUE(offered->has_value());
    } else {
      EXPECT_FALSE(offered->has_value());
    }
  }
}

TEST_F(UpdateServer, MissingManifestAndPlainHttpAreErrors) {
  auto missing = Updater(settings(make_target(), "absent.json")).check();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  // A plain http endpoint beside an https one is skipped as not https.
  UpdaterSettings plain = settings(make_target(), "absent.json");
  plain.endpoints.push_back("http://127.0.0.1:" + std::to_string(suite_->port) +
                            "/updates/latest.json");
  auto refused = Updater(plain).check();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not https"), std::string::npos) << refused.error();
}

// Without a release key nothing could verify: the channel is dormant and its server is
// never asked, whatever the endpoints.
TEST_F(UpdateServer, ADormantChannelAsksNothing) {
  publish("0.1.44", "new program\n", suite_->keys.sign("new program\n", "t"));
  const std::string http =
      "http://127.0.0.1:" + std::to_string(suite_->port) + "/updates/latest.json";
  struct Case {
    const char* name;
    std::string key;  // "live": the suite's key
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"no key", "", {url("/updates/latest.json")}},
      {"a key that is not base64", "not a key!", {url("/updates/latest.json")}},
      {"base64 that is no minisign key",
       crypto::to_base64(testing::bytes_of("untrusted")),
       {url("/updates/latest.json")}},
      {"no endpoint", "live", {}},
      {"only a plain http endpoint", "live", {http}},
  };
  const auto requests = [&] { return read_text(www() / ".requests"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings s = settings(make_target());
    if (c.key != "live") s.public_key_b64 = c.key;
    s.endpoints = c.endpoints;
    EXPECT_FALSE(update_channel_live(s.endpoints, s.public_key_b64));
    const std::string before = requests();
    auto offered = Updater(s).check();
    ASSERT_FALSE(offered.ok());
    EXPECT_EQ(offered.error(), kUpdateChannelDormant);
    EXPECT_EQ(requests(), before);
  }
  EXPECT_TRUE(
      update_channel_live(settings(make_target()).endpoints, suite_->keys.public_key_b64()));
}

TEST_F(UpdateServer, APackageOverTheCapIsRefused) {
  std::string package(4096, 'x');
  publish("0.1.46", package, suite_->keys.sign(package, "t"));
  auto target = make_target();
  UpdaterSettings s = settings(target);
  s.max_package_bytes = 1024;
  Updater updater(s);
  auto offered = updater.check();
  ASSERT_TRUE(offered.ok() && offered->has_value());
  auto installed = updater.download_and_install(**offered);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().find("too large"), std::string::npos) << installed.error();
  EXPECT_EQ(read_text(target), "old program");
}

TEST_F(UpdateServer, ATargetTheUserCannotWriteIsRefused) {
  std::string package = "new program\n";
  std::string signature = suite_->keys.sign(package, "t");
  auto target = make_target();
  Updater updater(settings(target));
  // root may write anything, so the install runs as an unprivileged user in a child.
  pid_t child = ::fork();
  if (child == 0) {
    // The folder is readable to others, as a system folder of programs would be.
    ::chmod(target.parent_path().c_str(), 0755);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::geteuid() != 0) {
      ::chmod(target.c_str(), 0555);  // no effect for a target owned by root
    }
    auto r = updater.install(testing::bytes_of(package), signature);
    if (!r.ok() && r.error().find("not writable by this user") != std::string::npos) ::_exit(0);
    std::fprintf(stderr, "install answered: %s\n", r.ok() ? "success" : r.error().c_str());
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(target), "old program");
}

}  // namespace
}  // namespace orvalin::platform::shell
