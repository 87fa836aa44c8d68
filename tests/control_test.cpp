// The control socket under load: connections beyond its caps, no descriptor
// left to accept one, and answers longer than the socket holds.
#include "daemon/control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.hpp"
#include "exhausted_descriptors.hpp"
#include "fixture.hpp"

using namespace expdeployd;
using testing_support::exhausted_descriptors;

namespace {

using namespace std::chrono_literals;

// A socket of a client, not yet connected.
owned_fd client_socket() { return owned_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

bool connect_to(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A control server listening in a scratch folder, answering every request
// with the same lines.
class control_bed {
public:
    explicit control_bed(std::string answer, bool listening = true) : answer_(std::move(answer)) {
        folder_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        server_.set_handler([this](const control_request&, uid_t) { return answer_; });
        if (listening) listen();
    }
    void listen() {
        std::string error;
        ASSERT_TRUE(server_.listen(folder_.get(), path(), "control", error)) << error;
    }
    std::string path() const { return (dir_.path() / "control").string(); }
    event_loop& loop() { return loop_; }

    owned_fd connected() {
        owned_fd fd = client_socket();
        EXPECT_TRUE(connect_to(fd.get(), path())) << std::strerror(errno);
        return fd;
    }

    // What the server sends on client until it closes the connection, read
    // at most chunk bytes for each round of the loop; nothing when it has
    // not closed it within limit.
    std::optional<std::string> read_to_end(int client, std::size_t chunk = 65536,
                                           std::chrono::seconds limit = 30s) {
        std::string got;
        std::vector<char> buffer(chunk);
        const auto deadline = event_loop::clock::now() + limit;
        while (event_loop::clock::now() < deadline) {
            loop_.run_once(std::min(deadline, event_loop::clock::now() + 5ms));
            const ssize_t n = recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return got;
            }
        }
        return std::nullopt;
    }

    // Runs the loop for a while; answers how many times it waited.
    std::uint64_t rounds_over(std::chrono::milliseconds span) {
        const std::uint64_t before = loop_.rounds();
        const auto until = event_loop::clock::now() + span;
        while (event_loop::clock::now() < until) loop_.run_once(until);
        return loop_.rounds() - before;
    }

private:
    testing_support::scratch_dir dir_;
    owned_fd folder_;
    event_loop loop_;
    control_server server_{loop_};
    std::string answer_;
};

void send_line(int fd, const std::string& line) {
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
}

// True when the server has neither written to fd nor closed it.
bool left_open_and_silent(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

TEST(ConnectionCaps, AQuarterOfTheDescriptorsAtMostAndNoUserBeyondItsShare) {
    struct row {
        rlim_t limit;
        connection_caps caps;
    };
    for (const row& r : {row{RLIM_INFINITY, {CONTROL_CONNECTIONS, CONTROL_CONNECTIONS_PER_USER}},
                         row{1u << 20, {CONTROL_CONNECTIONS, CONTROL_CONNECTIONS_PER_USER}},
                         row{4 * CONTROL_CONNECTIONS, {CONTROL_CONNECTIONS, CONTROL_CONNECTIONS_PER_USER}},
                         row{4 * CONTROL_CONNECTIONS - 1, {CONTROL_CONNECTIONS - 1, CONTROL_CONNECTIONS_PER_USER}},
                         row{64, {16, CONTROL_CONNECTIONS_PER_USER}}, row{16, {4, 4}}, row{3, {1, 1}}, row{0, {1, 1}}})
        EXPECT_EQ(caps_for(r.limit), r.caps) << r.limit;
}

TEST(ConnectionCaps, AUserAtItsCapIsToldSoBeforeTheCapOfAll) {
    const connection_caps caps{4, 2};
    struct row {
        std::size_t in_all, of_user;
        admission verdict;
    };
    for (const row& r : {row{0, 0, admission::admitted}, row{3, 1, admission::admitted}, row{3, 2, admission::user_at_cap},
                         row{4, 0, admission::all_at_cap}, row{4, 2, admission::user_at_cap},
                         row{9, 0, admission::all_at_cap}})
        EXPECT_EQ(admit(caps, r.in_all, r.of_user), r.verdict) << r.in_all << " " << r.of_user;
}

TEST(ControlServer, AnAnswerLargerThanTheSocketBufferArrivesWholeAtASlowReader) {
    std::string lines;
    for (int i = 0; lines.size() < (1u << 20); ++i) lines += "withdrawn ./toflash/e" + std::to_string(i) + ": moved\n";
    control_bed bed(lines);
    const owned_fd client = bed.connected();
    send_line(client.get(), "cancel 7\n");
    const std::optional<std::string> got = bed.read_to_end(client.get(), 4096);
    ASSERT_TRUE(got) << "the connection was never closed";
    EXPECT_EQ(got->size(), lines.size());
    EXPECT_TRUE(*got == lines) << "the answer arrived changed";
}

TEST(ControlServer, AConnectionOverTheCapOfItsUserIsAnsweredAndClosedAndTheOthersAreServed) {
    control_bed bed("not found x\n");
    std::vector<owned_fd> clients;
    for (std::size_t i = 0; i < CONTROL_CONNECTIONS_PER_USER; ++i) clients.push_back(bed.connected());
    const owned_fd over = bed.connected();
    const std::optional<std::string> refused = bed.read_to_end(over.get(), 65536, 20s);
    ASSERT_TRUE(refused) << "left open";
    EXPECT_EQ(*refused, "error: too many connections of uid " + std::to_string(geteuid()) + " at once; try again\n");
    for (const owned_fd& idle : clients) EXPECT_TRUE(left_open_and_silent(idle.get()));
    send_line(clients.front().get(), "cancel x\n");
    EXPECT_EQ(bed.read_to_end(clients.front().get()), "not found x\n");
    // Once one has gone, there is room again.
    clients.pop_back();
    const owned_fd next = bed.connected();
    send_line(next.get(), "cancel x\n");
    EXPECT_EQ(bed.read_to_end(next.get()), "not found x\n");
}

// A readable listener that cannot be accepted would wake every wait of the
// loop: the loop's rounds show a spin.
TEST(ControlServer, WithNoDescriptorLeftAConnectionIsTurnedAwayAndTheLoopRests) {
    control_bed bed("not found x\n");
    const owned_fd early = bed.connected();
    send_line(early.get(), "cancel x\n");
    {
        const exhausted_descriptors none;
        EXPECT_LT(bed.rounds_over(1000ms), 50u);
    }
    EXPECT_EQ(bed.read_to_end(early.get()), "error: the daemon has no descriptor free now; try again\n");
    const owned_fd later = bed.connected();
    send_line(later.get(), "cancel x\n");
    EXPECT_EQ(bed.read_to_end(later.get()), "not found x\n");
}

// Its spare is set aside when it starts listening; here there was none to
// have, so the listener rests between tries until descriptors come back.
TEST(ControlServer, WithoutASpareDescriptorTheListenerRestsAndIsServedOnceDescriptorsComeBack) {
    control_bed bed("not found x\n", false);
    const owned_fd client = client_socket();
    {
        const exhausted_descriptors one_left(1);
        bed.listen();
        ASSERT_TRUE(connect_to(client.get(), bed.path())) << std::strerror(errno);
        send_line(client.get(), "cancel x\n");
        EXPECT_LT(bed.rounds_over(1000ms), 50u);
    }
    EXPECT_EQ(bed.read_to_end(client.get()), "not found x\n");
}

}  // namespace
