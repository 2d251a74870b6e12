/*
 * Runs whole update passes against a local server and compares the published phases, the reported
 * errors and the installer's own record with what each situation calls for. A Python server
 * process answers from a routes file that tests rewrite between passes, and logs its requests, so
 * a test can also prove that something was not asked for. The fixture holds settings with which a
 * pass succeeds; a test changes a setting or the routes, calls run and hands the outcome to one of
 * the expect helpers. Those helpers look at the temporary folder and the probe's record, so what
 * one successful pass leaves there must be cleared before another is judged.
 */
#include "updater/pass.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/installer_probe.hpp"
#include "support/minisign_tool.hpp"
#include "support/named_case.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"
#include "updater/package.hpp"

namespace brivex::updater {

// Phases print as their JSON form in failure messages, ends of a pass by name.
inline void PrintTo(const UpdateStatus& status, std::ostream* out) {
  *out << to_json(status).dump();
}
// GoogleTest finds these printers by argument-dependent lookup, which does not look into the
// unnamed namespace, so they stand in front of it.
inline void PrintTo(PassResult::End end, std::ostream* out) {
  *out << (end == PassResult::End::UpToDate           ? "UpToDate"
           : end == PassResult::End::InstallerStarted ? "InstallerStarted"
                                                      : "Failed");
}

namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// ---- The loopback server ---------------------------------------------------------------

// Runs `argv` to its end, quietly; a failure fails the test and shows its output.
void run_quietly(const std::vector<std::string>& argv, const fs::path& output) {
  const pid_t pid = test::spawn(argv, {}, output);
  const auto status = test::wait_for_child(pid);
  // The status is empty when the child did not end in time, and a child killed by a signal has no
  // exit code, so both are tested before the code is read.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << argv[0] << " failed:\n" << test::read_text(output);
  }
}

// A test CA and a certificate for 127.0.0.1 that it signed, made once by the openssl tool.
struct Certificates {
  // Given to the client as the authority to trust; the other two go to the server.
  fs::path ca;
  fs::path cert;
  fs::path key;
};

// Made at the first call and shared by the tests of this process, since making keys for each would
// be slow. The folder is a static declared first, so it is destroyed after the paths into it.
const Certificates& certificates() {
  static const test::TempDir folder;
  static const Certificates made = [] {
    const Certificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const std::string ca_key = (folder / "ca.key").string();
    const std::string csr = (folder / "server.csr").string();
    const std::string ext = (folder / "server.ext").string();
    const auto log = folder / "openssl.log";
    // Makes the authority, a certificate signed with its own key. The CA and keyCertSign
    // extensions permit it to sign others, and -nodes leaves the key without a passphrase, which
    // nobody could type here.
    run_quietly({"/usr/bin/openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:P-256",
                 "-nodes",
                 "-keyout",
                 ca_key,
                 "-out",
                 files.ca.string(),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=Brivex Test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"},
                log);
    // Makes the server's key and a request for a certificate, which the authority signs in the
    // last step.
    run_quietly({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", files.key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
                log);
    // The address is given as an IP entry of subjectAltName, which is what TLS clients compare
    // with a URL whose host is an address.
    test::write_text(ext,
                     "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    // The extensions come in by -extfile because this command does not copy them from the request
    // by default.
    run_quietly(
        {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", files.ca.string(), "-CAkey", ca_key,
         "-CAcreateserial", "-out", files.cert.string(), "-days", "2", "-extfile", ext},
        log);
    return files;
  }();
  return made;
}

// tests/updater/https_server.py on 127.0.0.1, over TLS with `certificates` or plain HTTP
// without; its responses follow the routes given to it. Stopped by the destructor.
class TestServer {
 public:
  TestServer(fs::path folder, const Certificates* certificates) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    scheme_ = certificates != nullptr ? "https" : "http";
    port_ = test::free_port();
    // Routes and log must exist before the server starts: it is given both paths, and requests()
    // may read the log before anything was asked.
    set_routes(Json::object());
    test::write_text(log(), "");
    std::vector<std::string> argv = {BRIVEX_PYTHON3, BRIVEX_HTTPS_SERVER,
                                     "--port",       std::to_string(port_),
                                     "--routes",     (folder_ / "routes.json").string(),
                                     "--log",        log().string(),
                                     "--ready",      (folder_ / "ready").string()};
    // With no certificate arguments the same script speaks plain HTTP.
    if (certificates != nullptr) {
      argv.insert(argv.end(),
                  {"--cert", certificates->cert.string(), "--key", certificates->key.string()});
    }
    pid_ = test::spawn(argv, {}, folder_ / "output");
    // Waits for the file "ready", so that the first request does not meet a closed port. On
    // failure the server's output is shown and the test goes on as failed.
    if (!test::wait_until_ready(pid_, [this] { return fs::exists(folder_ / "ready"); })) {
      ADD_FAILURE() << "the test server did not start:\n" << test::read_text(folder_ / "output");
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    // kill with 0 or -1 would signal this process's group or every process it may signal, so a
    // server without a child must stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting also reaps the child, so no dead process is left behind for the rest of the run.
    if (!test::wait_for_child(pid_)) ADD_FAILURE() << "the test server did not stop";
  }

  // The path has to begin with a slash, as it is appended directly to the port.
  [[nodiscard]] std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Replaces every route; read by the server at each request.
  void set_routes(const Json& routes) {
    // The text is written under another name and then renamed, which replaces the old file in one
    // step. A server reading at that moment sees either the old routes or the new ones, not half a
    // document.
    test::write_text(folder_ / "routes.json.part", routes.dump());
    fs::rename(folder_ / "routes.json.part", folder_ / "routes.json");
  }

  // The requests so far, oldest first: {"path", "accept", "user_agent"}.
  [[nodiscard]] std::vector<Json> requests() const {
    std::vector<Json> seen;
    std::istringstream lines(test::read_text(log()));
    // The log holds one JSON document to a line, in the order of the requests.
    for (std::string line; std::getline(lines, line);) seen.push_back(Json::parse(line));
    return seen;
  }
  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const auto& r : requests()) seen.push_back(r["path"].get<std::string>());
    return seen;
  }

 private:
  [[nodiscard]] fs::path log() const { return folder_ / "requests.jsonl"; }

  fs::path folder_;
  std::string scheme_;
  std::uint16_t port_ = 0;
  // Stays -1 until a child has been started, which the destructor takes to mean that there is
  // nothing to stop.
  pid_t pid_ = -1;
};

// ---- The pass --------------------------------------------------------------------------

const std::vector<std::string> kProgramArguments = {"plain", "with space"};
// Written out rather than computed with installer_arguments, so a mistake in that function shows
// here too.
const std::vector<std::string> kInstallerArguments = {"/S",    "/UPDATE", "/R",
                                                      "/ARGS", "plain",   "with space"};
// A round size keeps the percents easy to follow: 1000 bytes are 25 percent and 40 bytes are 1.
constexpr std::size_t kPackageSize = 4000;

struct Outcome {
  PassResult result;
  // Each status given to the publish callback, in order, repeats included.
  std::vector<UpdateStatus> phases;
  std::vector<std::string> errors;
  // The time of the pass alone; the wait for the installer comes after it is measured.
  std::chrono::milliseconds took{};
  std::optional<int> installer_status;  // the started installer's wait status
};

// Lets a braced list stand inside EXPECT_EQ, whose template arguments cannot be deduced from bare
// braces.
std::vector<UpdateStatus> phases(std::initializer_list<UpdateStatus> list) { return list; }

// checking, downloading (null), downloading with each percent, then `after`.
std::vector<UpdateStatus> download_phases(const std::string& version,
                                          const std::vector<int>& percents,
                                          std::initializer_list<UpdateStatus> after) {
  std::vector<UpdateStatus> list = {UpdateStatus::checking(),
                                    UpdateStatus::downloading(version, std::nullopt)};
  // For the percents {25, 50} this gives checking, downloading with null, downloading 25 and
  // downloading 50. An empty list stands for a download that ended before its first percent.
  for (int p : percents) {
    list.push_back(UpdateStatus::downloading(version, static_cast<std::uint8_t>(p)));
  }
  list.insert(list.end(), after);
  return list;
}

// Routes: a text, a JSON document, a file.
Json serve_text(const std::string& body, int status = 200) {
  // A braced list of pairs that each begin with a string becomes a JSON object, here one with two
  // members.
  return {{"status", status}, {"body", body}};
}
Json serve_json(const Json& body) {
  // The document is dumped to text and nested as a string, so the server sends these exact
  // characters as the body.
  return {{"body", body.dump()}, {"headers", {{"Content-Type", "application/json"}}}};
}
// Names the file instead of holding its contents, because JSON strings are UTF-8 and a package may
// be arbitrary bytes.
Json serve_file(const fs::path& path) {
  return {{"body_file", path.string()},
          {"headers", {{"Content-Type", "application/octet-stream"}}}};
}

class UpdatePass : public ::testing::Test {
 protected:
  // Sets up a pass that would succeed once routes are set, so a test has to change just the one
  // thing it is about.
  UpdatePass() : server_(dir_ / "https", &certificates()) {
    fs::create_directories(temp_folder());
    settings_.endpoint = server_.url("/latest.json");
    settings_.public_key = key_.public_key();
    settings_.running_version = "0.3.3";
    settings_.arguments = kProgramArguments;
    // A limit that ordinary tests should not reach; those about the time limit set a short one of
    // their own.
    settings_.http.timeout = test::kAlwaysComes;
    settings_.http.user_agent = "Brivex-test/0.3.3";
    settings_.http.ca_file = certificates().ca;
    settings_.temp_folder = temp_folder();
  }

  // Kept apart from the other files in dir_, so that an empty folder means that nothing was
  // staged.
  [[nodiscard]] fs::path temp_folder() const { return dir_ / "tmp"; }
  // The stem of the probe's record; the files themselves end in ".args" and ".fds".
  [[nodiscard]] fs::path record() const { return dir_ / "record"; }

  // A plain-HTTP server, for what must never be asked over http.
  TestServer& plain() {
    // Started at the first use, so tests that stay with https do not pay for a second process.
    // Later calls return the same server with its log intact.
    if (!plain_) plain_.emplace(dir_ / "http", nullptr);
    return *plain_;
  }

  // Writes `bytes` as the file `name` and returns its path.
  fs::path file(const std::string& name, const std::string& bytes) {
    test::write_text(dir_ / name, bytes);
    return dir_ / name;
  }
  // The installer stand-in, padded to kPackageSize bytes.
  [[nodiscard]] std::string probe() const { return test::probe_script(record(), kPackageSize); }

  // A manifest offering `version` at `url` with the signature file `minisig`.
  static Json manifest(const std::string& version, const std::string& url,
                       const std::string& minisig) {
    // The signature field carries the whole text of the signature file in base64, so its line
    // breaks need no care in the JSON.
    return {
        {"version", version},
        {"notes", "Faster."},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", test::base64_of(minisig)}}}}}};
  }
  // Serves `package` (signed by our key) at /pkg under a manifest offering 0.4.0.
  void offer(const std::string& package, Json package_route = Json::object()) {
    const auto path = file("package", package);
    Json route = serve_file(path);
    // The members given replace those of the same name, so a case can state a false content length
    // while the body stays the signed file. The merge is not deep: a "headers" member would
    // replace the whole set.
    route.update(package_route);
    server_.set_routes(
        {{"/latest.json", serve_json(manifest("0.4.0", server_.url("/pkg"), key_.sign(path)))},
         {"/pkg", route}});
  }

  Outcome run() {
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    // The callbacks append to the local outcome by reference, so they may be called only until
    // this function returns.
    out.result = run_update_pass(
        settings_, {.publish = [&](const UpdateStatus& status) { out.phases.push_back(status); },
                    .report = [&](const std::string& error) { out.errors.push_back(error); }});
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The installer is a child of this process. Waiting for it here both reaps it and makes sure
    // that its record is complete before a test reads it.
    if (out.result.end == PassResult::End::InstallerStarted && out.result.installer > 0) {
      out.installer_status = test::wait_for_child(out.result.installer);
    }
    return out;
  }

  // The pass failed, reporting one error, and started nothing.
  void expect_failed(const Outcome& out) {
    EXPECT_EQ(out.result.end, PassResult::End::Failed);
    // A failed ASSERT leaves only this helper, not the test that called it, so callers check for
    // an empty list again before they read the error.
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_FALSE(out.errors[0].empty());
    // The result and the report callback must carry the same text.
    EXPECT_EQ(out.result.error, out.errors[0]);
    EXPECT_TRUE(fs::is_empty(temp_folder())) << "something was staged";
    // The installer leaves a record when it runs, so a missing record shows that it was not
    // started.
    EXPECT_FALSE(test::read_probe_record(record())) << "an installer ran";
  }

  // The installer started with the quiet-update arguments and only 0, 1 and 2.
  void expect_installer_started(const Outcome& out) {
    ASSERT_EQ(out.result.end, PassResult::End::InstallerStarted)
        << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_GT(out.result.installer, 0);
    ASSERT_TRUE(out.installer_status) << "the installer did not end";
    EXPECT_TRUE(WIFEXITED(*out.installer_status) && WEXITSTATUS(*out.installer_status) == 0);
    const auto recorded = test::read_probe_record(record());
    ASSERT_TRUE(recorded) << "the installer left no record";
    EXPECT_EQ(recorded->arguments, kInstallerArguments);

    // Staged in a folder of its own under the temporary folder.
    std::vector<fs::path> staged;
    // Looks through every folder below the temporary one, so a second staged copy would be counted
    // wherever it lies.
    for (const auto& folder : fs::directory_iterator(temp_folder())) {
      for (const auto& f : fs::directory_iterator(folder.path())) staged.push_back(f.path());
    }
    ASSERT_EQ(staged.size(), 1u);
    // Compared with the script and not with the package, so the same check holds for a zip, whose
    // own bytes differ.
    EXPECT_EQ(test::read_text(staged[0]), probe());
    EXPECT_EQ(test::inherited_descriptors(*recorded, staged[0]),
              (std::vector<std::pair<int, std::string>>{}));
  }

  // Members are built in this order and destroyed in reverse. The folder must come first, because
  // the servers write into it, and it has to outlast them.
  test::TempDir dir_;
  TestServer server_;
  std::optional<TestServer> plain_;
  test::MinisignKey key_;
  UpdaterSettings settings_;
};

// ---- Checking ----------------------------------------------------------------------------

TEST_F(UpdatePass, NoNewerVersionIsUpToDate) {
  // Measured against the running 0.3.3: the same version, the same with a leading v, an older one,
  // and a pre-release, which ranks below its release.
  for (const std::string version : {"0.3.3", "v0.3.3", "0.3.2", "0.3.3-rc.2"}) {
    server_.set_routes(
        {{"/latest.json", serve_json(manifest(version, server_.url("/pkg"), "unused\n"))}});
    const auto out = run();
    EXPECT_EQ(out.result.end, PassResult::End::UpToDate) << version;
    EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::up_to_date()}))
        << version;
    EXPECT_TRUE(out.errors.empty()) << version;
  }
  // Only the manifest was asked for, as JSON, with our User-Agent.
  const auto requests = server_.requests();
  // Four passes and four requests, so no pass went on to fetch the package.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/latest.json");
    EXPECT_EQ(r["accept"], "application/json");
    EXPECT_EQ(r["user_agent"], "Brivex-test/0.3.3");
  }
}

TEST_F(UpdatePass, RedirectedManifestIsFollowedOverHttps) {
  server_.set_routes(
      {{"/latest.json", {{"status", 302}, {"headers", {{"Location", server_.url("/moved.json")}}}}},
       {"/moved.json", serve_json(manifest("0.3.3", server_.url("/pkg"), "unused\n"))}});
  const auto out = run();
  EXPECT_EQ(out.result.end, PassResult::End::UpToDate) << out.result.error;
  // The offered version equals the running one, so the pass ends after the second request; the
  // paths show that the redirect was followed once.
  EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/latest.json", "/moved.json"}));
}

struct CheckFailure {
  std::string name;
  // A function rather than a finished route, because the package's URL contains the server's port,
  // which is known only when the fixture exists, long after the cases were made.
  std::function<Json(const std::string& url)> route;  // of /latest.json
  // Ties the failure to its cause, such as the HTTP status or the absent field, since the phases
  // are the same for each case.
  std::string error_names;                            // a text the reported error must contain
};

// UpdatePass already derives from Test, so the parameter comes in by the interface alone;
// TestWithParam would add a second Test base.
class UpdatePassCheck : public UpdatePass, public ::testing::WithParamInterface<CheckFailure> {};

TEST_P(UpdatePassCheck, FailureIsOffline) {
  server_.set_routes({{"/latest.json", GetParam().route(server_.url("/pkg"))}});
  const auto out = run();
  // No downloading phase may appear: a manifest that cannot be used ends the pass while it is
  // still checking.
  EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()}));
  expect_failed(out);
  if (!out.errors.empty()) {
    EXPECT_NE(out.errors[0].find(GetParam().error_names), std::string::npos) << out.errors[0];
  }
  // A single entry also shows that the failed request was not repeated.
  EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/latest.json"}));
}

// NotJson is sent with status 200, so it is the body that fails and not the response. The two
// cases with a missing field put the others at the top level instead of under "platforms", and the
// error must name the absent one. TooLarge sends 2 << 20 bytes, which is 2 MiB.
INSTANTIATE_TEST_SUITE_P(
    Manifests, UpdatePassCheck,
    ::testing::Values(
        CheckFailure{"NotFound", [](const std::string&) { return serve_text("gone", 404); }, "404"},
        CheckFailure{"ServerError", [](const std::string&) { return serve_text("oops", 500); },
                     "500"},
        CheckFailure{"NotJson", [](const std::string&) { return serve_text("<html>"); }, ""},
        CheckFailure{"WithoutSignature",
                     [](const std::string& url) {
                       return serve_json({{"version", "0.4.0"}, {"url", url}});
                     },
                     "signature"},
        CheckFailure{"WithoutUrl",
                     [](const std::string&) {
                       return serve_json({{"version", "0.4.0"}, {"signature", "c2ln"}});
                     },
                     "url"},
        CheckFailure{"TooLarge",
                     [](const std::string&) { return serve_text(std::string(2 << 20, ' ')); }, ""}),
    test::CaseName{});

TEST_F(UpdatePass, HttpEndpointIsNeverAsked) {
  // The plain server offers a manifest that would end as up to date, so an offline phase cannot
  // come from a missing answer there.
  plain().set_routes({{"/latest.json", serve_json(manifest("0.3.3", server_.url("/pkg"), "x\n"))}});
  for (const std::string& endpoint :
       {plain().url("/latest.json"), std::string("ftp://127.0.0.1/latest.json"), std::string(),
        std::string("not an address")}) {
    settings_.endpoint = endpoint;
    const auto out = run();
    EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()})) << endpoint;
    expect_failed(out);
  }
  // Checked after the whole loop: none of the endpoints, the http one included, led to a request.
  EXPECT_TRUE(plain().requests().empty());
}

TEST_F(UpdatePass, RedirectToHttpIsRefused) {
  plain().set_routes({{"/latest.json", serve_json(manifest("0.3.3", server_.url("/pkg"), "x\n"))}});
  // The first address is a proper https one and just the redirect leads to http, so a check of the
  // configured endpoint alone would not catch this.
  server_.set_routes(
      {{"/latest.json",
        {{"status", 301}, {"headers", {{"Location", plain().url("/latest.json")}}}}}});
  const auto out = run();
  EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()}));
  expect_failed(out);
  EXPECT_TRUE(plain().requests().empty());
}

TEST_F(UpdatePass, UntrustedCertificateFails) {
  server_.set_routes({{"/latest.json", serve_json(manifest("0.3.3", server_.url("/pkg"), "x\n"))}});
  settings_.http.ca_file.clear();  // the system's store knows nothing of the test CA
  const auto out = run();
  EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()}));
  expect_failed(out);
  // The handshake fails before any HTTP is spoken, so although a route is set the server has
  // nothing to log.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdatePass, SilentServerFailsAtTheTimeLimit) {
  server_.set_routes({{"/latest.json", {{"hang", true}}}});
  // Short enough to wait out, and far from the limit the fixture sets.
  settings_.http.timeout = 1500ms;
  const auto out = run();
  EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()}));
  expect_failed(out);
  // The lower bound, with 100 ms of tolerance, shows that the pass really waited for its limit
  // instead of failing at once for another reason.
  EXPECT_GE(out.took, 1400ms);
  EXPECT_LT(out.took, settings_.http.timeout + test::kFreeze) << "the server's hour was waited";
}

TEST_F(UpdatePass, BadPublicKeyFailsBeforeAnyRequest) {
  settings_.public_key = "RWS/7xudnDFPc0IR5EntJn5uP036Tr/q22cKMTtIp/GkngNJ5SIGp967";
  const auto out = run();
  EXPECT_EQ(out.phases, phases({UpdateStatus::checking(), UpdateStatus::offline()}));
  expect_failed(out);
  // The phases are those of an unreachable server too; it is the empty log that shows the key was
  // refused before the network was used.
  EXPECT_TRUE(server_.requests().empty());
}

// ---- Downloading ------------------------------------------------------------------------

TEST_F(UpdatePass, DownloadNotFoundIsOfflineNamingTheStatus) {
  // The package is written just to be signed. No route leads to it, so the request for /pkg gets
  // the 404 that the error must name.
  const auto path = file("package", probe());
  server_.set_routes(
      {{"/latest.json", serve_json(manifest("0.4.0", server_.url("/pkg"), key_.sign(path)))}});
  const auto out = run();
  EXPECT_EQ(out.phases, download_phases("0.4.0", {}, {UpdateStatus::offline()}));
  expect_failed(out);
  if (!out.errors.empty()) {
    EXPECT_NE(out.errors[0].find("404"), std::string::npos) << out.errors[0];
  }
  EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/latest.json", "/pkg"}));
}

TEST_F(UpdatePass, PackageOverHttpIsNeverAsked) {
  const auto path = file("package", probe());
  // The plain server has the right package with a valid signature, so a pass that asked there
  // would go on to install it.
  plain().set_routes({{"/pkg", serve_file(path)}});
  // Two ways to plain http: named directly in the manifest, or reached by a redirect from an https
  // address.
  for (const auto& url : {plain().url("/pkg"), server_.url("/to-http")}) {
    server_.set_routes(
        {{"/latest.json", serve_json(manifest("0.4.0", url, key_.sign(path)))},
         {"/to-http", {{"status", 302}, {"headers", {{"Location", plain().url("/pkg")}}}}}});
    const auto out = run();
    EXPECT_EQ(out.phases, download_phases("0.4.0", {}, {UpdateStatus::offline()})) << url;
    expect_failed(out);
  }
  EXPECT_TRUE(plain().requests().empty());
}

TEST_F(UpdatePass, PackageOverTheSizeLimitIsRefusedBeforeItsBody) {
  // One byte over the limit, a length well over it, and 2^64 - 1, the largest unsigned 64-bit
  // number, which would wrap to a small one if anything were added to it.
  for (const std::string& length : {std::to_string(kMaxPackageBytes + 1), std::string("600000000"),
                                    std::string("18446744073709551615")}) {
    offer(probe(), {{"content_length", length}});
    const auto out = run();
    // No percent is published, so the refusal comes from the stated length, before any of the body
    // is counted.
    EXPECT_EQ(out.phases, download_phases("0.4.0", {}, {UpdateStatus::offline()})) << length;
    expect_failed(out);
    EXPECT_LT(out.took, test::kFreeze) << "the time limit was waited out";
  }
  // Exactly at the limit the length itself is acceptable; the short body then fails.
  offer(probe(),
        {{"content_length", std::to_string(kMaxPackageBytes)}, {"chunks", {kPackageSize}}});
  const auto out = run();
  // The 4000 bytes sent are less than one percent of the limit, so 0 is published once. The zero
  // shows that the length was accepted and the body begun, unlike in the loop above.
  EXPECT_EQ(out.phases, download_phases("0.4.0", {0}, {UpdateStatus::offline()}));
}

TEST_F(UpdatePass, SlowDownloadFailsAtTheTimeLimitForTheWholeRequest) {
  settings_.http.timeout = 1500ms;
  // Each piece comes well within the limit; the whole body would take half a minute, which
  // a pass that timed each piece alone would wait out.
  constexpr int kPieces = 60;
  constexpr double kGap = 0.5;
  // The parentheses make a list of sixty pieces of 50 bytes each; braces would make a list of two
  // numbers.
  offer(probe(), {{"chunks", std::vector<int>(kPieces, 50)}, {"delay", kGap}});
  const auto out = run();
  // How many percents appear before the limit depends on timing, so only the fixed phases at both
  // ends are compared.
  ASSERT_GE(out.phases.size(), 3u);
  EXPECT_EQ(out.phases[1], UpdateStatus::downloading("0.4.0", std::nullopt));
  EXPECT_EQ(out.phases.back(), UpdateStatus::offline());
  EXPECT_EQ(std::count(out.phases.begin(), out.phases.end(), UpdateStatus::installing("0.4.0")), 0);
  expect_failed(out);
  // All pieces would take 60 * 0.5 = 30 seconds. Ending within half of that, 15 seconds, is
  // possible only if the limit covers the request as a whole, and it leaves a slow machine ample
  // room over the 1.5 seconds.
  EXPECT_LT(out.took, std::chrono::duration<double>(kPieces * kGap / 2));
}

// Serves both as the expected ending and as a mark: the percent test compares a case's ending with
// this list to decide which helper to call.
const std::vector<UpdateStatus> kInstalled = {UpdateStatus::installing("0.4.0")};
// The longest pause between two pieces that the percent cases try (seconds): longer than any
// stall of a loaded machine's but a freeze.
constexpr double kLongestPieceGap = 3.2;
// Installing is published before the signature is checked, so a bad signature shows as installing
// followed by offline.
const std::vector<UpdateStatus> kSignatureFails = {UpdateStatus::installing("0.4.0"),
                                                   UpdateStatus::offline()};
const std::vector<UpdateStatus> kDownloadFails = {UpdateStatus::offline()};

struct PassPercentCase {
  std::string name;
  // A null content length makes the server leave the length unstated, "chunks" are the sizes of
  // the first pieces, and "delay" is the pause between them in seconds.
  Json route;                     // merged into the package's route
  std::size_t extra;              // bytes the server sends after the package
  // A percent appears here once, however many pieces leave it unchanged.
  std::vector<int> percents;      // published after the first, null one
  std::vector<UpdateStatus> end;  // the phases after those; kInstalled: the installer ran
};

class UpdatePassPercent : public UpdatePass,
                          public ::testing::WithParamInterface<PassPercentCase> {};

// `phases` with the percents published only for some of the pieces of `want`: what a pass
// shows when it read two pieces at once.
bool with_fewer_percents(const std::vector<UpdateStatus>& phases,
                         const std::vector<UpdateStatus>& want) {
  const auto is_percent = [](const UpdateStatus& s) { return s.percent.has_value(); };
  std::vector<UpdateStatus> others, wanted_others;
  // The phases without a percent are set aside from both lists, because they must agree in full;
  // the percents alone may have gaps.
  std::copy_if(phases.begin(), phases.end(), std::back_inserter(others), std::not_fn(is_percent));
  std::copy_if(want.begin(), want.end(), std::back_inserter(wanted_others),
               std::not_fn(is_percent));
  // The search resumes behind the last match, so the percents must appear in the wanted order and
  // none may match twice. With 25, 50, 75, 100 wanted, 25, 75, 100 passes, while 25, 60 fails at
  // 60 and 75, 50 fails at 50.
  auto next = want.begin();
  for (const auto& phase : phases) {
    if (!is_percent(phase)) continue;
    next = std::find(next, want.end(), phase);
    if (next == want.end()) return false;
    ++next;
  }
  // Strictly fewer phases are required, so a complete list does not count as one with gaps and is
  // not run again.
  return others == wanted_others && phases.size() < want.size();
}

TEST_P(UpdatePassPercent, IsPublishedOnChange) {
  const auto& c = GetParam();
  const auto path = file("package", probe());
  // The expected list is complete before the first run and stays the same through the repeats;
  // only the delay changes.
  std::vector<UpdateStatus> want = download_phases("0.4.0", c.percents, {});
  want.insert(want.end(), c.end.begin(), c.end.end());
  // The pieces are sent apart so that the pass reads each alone; one held back on a loaded
  // machine reads two at once and publishes fewer percents. The pass then runs again with
  // the pieces further apart, until it has read them one by one.
  Json route = serve_file(file("served", probe() + std::string(c.extra, '#')));
  // The served file may hold extra bytes behind the package, while the signature covers the
  // package alone. The case's own members then replace the defaults.
  route.update(c.route);
  for (;;) {
    server_.set_routes(
        {{"/latest.json", serve_json(manifest("0.4.0", server_.url("/pkg"), key_.sign(path)))},
         {"/pkg", route}});
    const auto out = run();
    // A case without a delay is run once. The others go from 0.05 to 0.2, 0.8 and 3.2 seconds at
    // most; at 3.2 the test for a shorter delay fails and the outcome is judged as it is. A wrong
    // percent is not repeated either, only a missing one.
    if (route.contains("delay") && route["delay"].get<double>() < kLongestPieceGap &&
        with_fewer_percents(out.phases, want)) {
      route["delay"] = route["delay"].get<double>() * 4;
      // The last run may have staged and started an installer. Its leftovers would be counted as a
      // second staged file, or taken for the record of the next run, so both are removed.
      fs::remove_all(temp_folder());
      fs::create_directories(temp_folder());
      fs::remove(record().string() + ".args");
      fs::remove(record().string() + ".fds");
      continue;
    }
    EXPECT_EQ(out.phases, want);
    if (c.end == kInstalled) {
      expect_installer_started(out);
    } else {
      expect_failed(out);
    }
    break;
  }
}

// The body is sent as the listed chunks and then the rest. With "+4000" the sums 1000, 2000, 3000
// and 4000 give 25, 50, 75 and 100. With 8000 stated, 2000 and 4000 bytes give 25 and 50, and then
// the body ends too early. In MoreThanItsLength reading stops at 4000 of 7000 bytes, so the
// signature still fits. In TinyFirstChunk 10 and 30 bytes both round down to 0, which is published
// once. A length of zero yields an empty package, whose signature fails.
INSTANTIATE_TEST_SUITE_P(
    Lengths, UpdatePassPercent,
    ::testing::Values(
        PassPercentCase{
            "NoContentLength",
            {{"content_length", nullptr}, {"chunks", {1000, 1000, 1000}}, {"delay", 0.05}},
            0,
            {},
            kInstalled},
        PassPercentCase{"ContentLengthZero", {{"content_length", "0"}}, 0, {}, kSignatureFails},
        PassPercentCase{
            "PlusSignedContentLength",
            {{"content_length", "+4000"}, {"chunks", {1000, 1000, 1000}}, {"delay", 0.05}},
            0,
            {25, 50, 75, 100},
            kInstalled},
        PassPercentCase{"ContentLengthLargerThanTheBody",
                        {{"content_length", "8000"}, {"chunks", {2000}}, {"delay", 0.05}},
                        0,
                        {25, 50},
                        kDownloadFails},
        PassPercentCase{"MoreThanItsLength",
                        {{"content_length", "4000"}, {"chunks", {2000}}, {"delay", 0.05}},
                        3000,
                        {50, 100},
                        kInstalled},
        PassPercentCase{
            "TinyFirstChunk", {{"chunks", {10, 20}}, {"delay", 0.05}}, 0, {0, 100}, kInstalled},
        PassPercentCase{"SingleChunk", Json::object(), 0, {100}, kInstalled}),
    test::CaseName{});

// ---- Installing ------------------------------------------------------------------------

TEST_F(UpdatePass, WrongSignatureStartsNothing) {
  const auto path = file("package", probe());
  // A valid key pair, but not the one whose public half is in the settings.
  const test::MinisignKey other;
  // One more newline at the end is enough to make our key's signature belong to other data.
  const auto other_data = file("other", probe() + "\n");
  std::string damaged = key_.sign(path);
  // The second line of a signature file holds the algorithm, the key's id and the signature in
  // base64. The thirtieth character of that line lies behind the first two, so the key still
  // matches and only the signature itself is wrong.
  char& changed = damaged[damaged.find('\n') + 30];  // inside the signature line
  // Swapping between A and B is sure to change the character and keeps the line valid base64.
  changed = changed == 'A' ? 'B' : 'A';

  for (const auto& minisig : {other.sign(path), key_.sign(other_data), damaged}) {
    server_.set_routes(
        {{"/latest.json", serve_json(manifest("0.4.0", server_.url("/pkg"), minisig))},
         {"/pkg", serve_file(path)}});
    const auto out = run();
    // The download finishes at 100 percent in each case: the signature is checked on the complete
    // package, before anything is staged.
    EXPECT_EQ(out.phases,
              download_phases("0.4.0", {100},
                              {UpdateStatus::installing("0.4.0"), UpdateStatus::offline()}));
    expect_failed(out);
  }
}

TEST_F(UpdatePass, SignedPackageThatIsNoInstallerStartsNothing) {
  // All three are properly signed, so the failure comes after the signature check: two are of no
  // known kind, and the middle one is a script that cannot be started.
  for (const std::string& package :
       {std::string("MZ\x90\0\3\0\0\0", 8) + std::string(3000, 'x'),
        std::string("#!/nonexistent/interpreter\nexit 0\n"), std::string("plain text\n")}) {
    offer(package);
    const auto out = run();
    EXPECT_EQ(out.phases,
              download_phases("0.4.0", {100},
                              {UpdateStatus::installing("0.4.0"), UpdateStatus::offline()}));
    // The checks are made singly instead of by expect_failed, because the script with the missing
    // interpreter is staged before its start fails, and the temporary folder need not be empty.
    EXPECT_EQ(out.result.end, PassResult::End::Failed);
    EXPECT_EQ(out.errors.size(), 1u);
    EXPECT_FALSE(test::read_probe_record(record()));
  }
}

struct HappyCase {
  std::string name;
  // As written in the manifest, which may have a leading v; the phases are expected to show it
  // without.
  std::string manifest_version;
  bool legacy_signature = false;
  bool zipped = false;
  // The manifest then names an address that answers with a redirect to the package.
  bool redirected = false;
};

class UpdatePassInstall : public UpdatePass, public ::testing::WithParamInterface<HappyCase> {};

TEST_P(UpdatePassInstall, StartsTheInstallerWithTheQuietUpdateArguments) {
  const auto& c = GetParam();
  std::string package = probe();
  // The archive has a readme ahead of the script, so the installer has to be searched for and is
  // not simply the first entry.
  if (c.zipped) {
    const auto script = file("setup.sh", probe());
    (void)test::run_program({BRIVEX_PYTHON3, "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.writestr('README.txt', 'Brivex 0.4.0\\n')\n"
                             "    z.write(sys.argv[2], 'brivex/setup.sh')\n",
                             (dir_ / "package.zip").string(), script.string()});
    package = test::read_text(dir_ / "package.zip");
  }
  const auto path = file("package", package);
  // The signature covers the package as downloaded, so for a zip it is that of the archive and not
  // of the script inside. A legacy signature is made over the file itself, a prehashed one over
  // its hash; both must be accepted.
  const auto minisig =
      key_.sign(path, c.legacy_signature ? test::MinisignKey::Algorithm::Legacy
                                         : test::MinisignKey::Algorithm::Prehashed);
  const std::string url = server_.url(c.redirected ? "/download/latest" : "/pkg");
  server_.set_routes(
      {{"/latest.json", serve_json(manifest(c.manifest_version, url, minisig))},
       {"/download/latest", {{"status", 307}, {"headers", {{"Location", server_.url("/pkg")}}}}},
       {"/pkg", serve_file(path)}});
  const auto out = run();
  // The same version is expected for "0.4.0" and "v0.4.0", so the prefix must be gone before the
  // first downloading phase.
  EXPECT_EQ(out.phases, download_phases("0.4.0", {100}, {UpdateStatus::installing("0.4.0")}));
  expect_installer_started(out);

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["accept"], "application/json");
  // The last request is for the package also when it was redirected, so the checks below show that
  // the headers are sent again to the new address.
  EXPECT_EQ(requests.back()["path"], "/pkg");
  EXPECT_EQ(requests.back()["accept"], "application/octet-stream");
  EXPECT_EQ(requests.back()["user_agent"], "Brivex-test/0.3.3");
}

// The flags stand in the order legacy signature, zipped, redirected; those left out are false, so
// each case turns on at most one.
INSTANTIATE_TEST_SUITE_P(
    Packages, UpdatePassInstall,
    ::testing::Values(HappyCase{"Script", "0.4.0"}, HappyCase{"VersionWithV", "v0.4.0"},
                      HappyCase{"LegacySignature", "0.4.0", true},
                      HappyCase{"Zip", "0.4.0", false, true},
                      HappyCase{"RedirectedDownload", "0.4.0", false, false, true}),
    test::CaseName{});

}  // namespace
}  // namespace brivex::updater
