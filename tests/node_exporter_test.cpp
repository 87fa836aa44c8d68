// The metrics file as the site's monitoring reads it: Debian's node exporter
// serves it through its textfile collector on a loopback port, and an HTTP
// scrape of /metrics gets every metric and value back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"
#include "daemon/metrics_file.hpp"
#include "exposition.hpp"
#include "fixture.hpp"
#include "metrics_samples.hpp"
#include "runs/spawn.hpp"

using namespace expdeployd;
using testing_support::scratch_dir;

namespace {

constexpr const char* exporter_program = "/usr/bin/prometheus-node-exporter";

// A loopback port that nothing listened on a moment ago.
int free_port() {
    const owned_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

owned_fd connect_to(int port) {
    owned_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) s.reset();
    return s;
}

// The body of GET path on the loopback port, when the answer is 200.
std::optional<std::string> http_get(int port, const std::string& path) {
    const owned_fd s = connect_to(port);
    if (!s.valid()) return std::nullopt;
    // HTTP/1.0: the server closes the connection after its answer.
    if (!write_all(s.get(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    std::string answer;
    if (!read_fd(s.get(), 16 << 20, answer)) return std::nullopt;
    const std::size_t body = answer.find("\r\n\r\n");
    const bool http = answer.rfind("HTTP/1.1 ", 0) == 0 || answer.rfind("HTTP/1.0 ", 0) == 0;
    if (body == std::string::npos || !http || answer.compare(9, 4, "200 ") != 0) return std::nullopt;
    return answer.substr(body + 4);
}

// The node exporter with the textfile collector alone, over folder, on a
// loopback port; ended by its pid.
class node_exporter {
public:
    explicit node_exporter(const std::string& folder, const std::string& output) {
        // The port is free when it is chosen, and may be taken before the
        // exporter binds it: a few tries.
        for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
            const int port = free_port();
            const owned_fd out(open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
            const std::vector<std::string> argv = {exporter_program,
                                                   "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                                   "--collector.disable-defaults", "--collector.textfile",
                                                   "--collector.textfile.directory=" + folder};
            if (spawn_child(argv, -1, out.get(), child_group::own_group, pid_) != 0) return;
            if (await_listening(port)) {
                port_ = port;
            } else {
                stop();
            }
        }
    }
    ~node_exporter() { stop(); }
    node_exporter(const node_exporter&) = delete;
    node_exporter& operator=(const node_exporter&) = delete;

    int port() const { return port_; }

private:
    // True once the port takes connections; false when the exporter has
    // ended first, or after 20 s.
    bool await_listening(int port) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (connect_to(port).valid()) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    pid_t pid_ = 0;
    int port_ = -1;
};

void expect_served(const exposition::text& scraped, const daemon_metrics& m, const std::string& start_text) {
    EXPECT_TRUE(scraped.faults.empty()) << scraped.faults.front();
    EXPECT_EQ(scraped.value("node_textfile_scrape_error"), 0);
    for (const metrics_samples::expected& e : metrics_samples::expected_samples(m, start_text)) {
        EXPECT_EQ(scraped.value(e.name, e.labels), e.value) << e.name;
        const auto family = scraped.families.find(e.name);
        ASSERT_NE(family, scraped.families.end()) << e.name;
        EXPECT_EQ(family->second.type, e.type) << e.name;
    }
}

TEST(NodeExporter, ServesEveryMetricOfTheFileAndFollowsItsNextWrite) {
    if (access(exporter_program, X_OK) != 0)
        GTEST_SKIP() << exporter_program << " is not installed (Debian: prometheus-node-exporter)";
    scratch_dir dir;
    const std::string folder = (dir.path() / "textfile").string();
    std::filesystem::create_directory(folder);
    daemon_metrics m = metrics_samples::sample_metrics();
    m.version = "0.1.0 \"quoted\" \\ back";
    metrics_file file(folder + "/expdeployd.prom");
    file.write(m);

    const std::string output = (dir.path() / "exporter.out").string();
    const node_exporter exporter(folder, output);
    ASSERT_GT(exporter.port(), 0) << "the exporter did not start:\n" << testing_support::read_whole(output);
    const std::optional<std::string> first = http_get(exporter.port(), "/metrics");
    ASSERT_TRUE(first) << testing_support::read_whole(output);
    expect_served(exposition::parse(*first), m, "2026-12-24T00:00:00Z");

    // The file is replaced after each scan; the next scrape reads the new one.
    ++m.deployments;
    ++m.pushes.timeout;
    m.queue.waiting = 0;
    m.last_scan_time += 10;
    file.write(m);
    const std::optional<std::string> second = http_get(exporter.port(), "/metrics");
    ASSERT_TRUE(second);
    expect_served(exposition::parse(*second), m, "2026-12-24T00:00:00Z");
}

}  // namespace
