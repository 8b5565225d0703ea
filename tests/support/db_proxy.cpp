// tests/support/db_proxy.cpp: the relay of db_proxy.h, one poll loop over every connection.
#include "db_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

// Relays TCP connections on the loopback interface through a single thread that owns every
// connection pair, so the pairs need no lock. The constructor binds the listener and starts that
// thread; its loop accepts a client, opens a matching connection to the target port and copies
// bytes both ways. Mode changes cross threads through two atomics: one carries the request, the
// other the loop's answer, which the setter waits for. The destructor raises a stop flag and joins
// the thread.
int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

} // namespace

DatabaseProxy::DatabaseProxy(int targetPort) : targetPort_(targetPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port left at zero lets the kernel pick a free one, which getsockname then reads back. On
    // failure port_ stays 0 and no thread starts.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

DatabaseProxy::~DatabaseProxy() {
    stop_ = true;
    // The join comes before the close because the loop polls the listener until it ends.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

void DatabaseProxy::setMode(Mode mode) {
    mode_ = mode;
    // Without a running thread nothing would ever set applied_, so the wait is skipped.
    while (thread_.joinable() && applied_ != mode)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void DatabaseProxy::run() {
    struct Pair {
        int client, server; // server -1: held (accepted while silent, never answered)
    };
    std::vector<Pair> pairs;
    auto closeAll = [&] {
        for (const Pair& p : pairs) {
            close(p.client);
            if (p.server >= 0) close(p.server);
        }
        pairs.clear();
    };
    Mode last = Mode::forward;
    while (!stop_) {
        const Mode mode = mode_;
        // Leaving silent closes every pair too: held ones have server -1 and could not be relayed
        // in forward mode.
        if (mode != last && (mode == Mode::down || last == Mode::silent)) closeAll();
        last = mode;
        // Published after the closing, so setMode returns with the cuts already made.
        applied_ = mode;
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        if (mode == Mode::forward)
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
        // One listener plus two entries per pair: 3 pairs give 7 / 2 = 3, and outside forward mode
        // 1 / 2 = 0.
        const std::size_t polled = fds.size() / 2; // pairs accepted below were not polled
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (mode == Mode::down) {
                    close(client);
                } else if (mode == Mode::silent) {
                    pairs.push_back({client, -1});
                } else if (const int server = connectTo(targetPort_); server >= 0) {
                    pairs.push_back({client, server});
                } else {
                    close(client);
                }
            }
        }
        if (mode != Mode::forward) continue;
        // Starts with a pair accepted in this round, which has no poll entry yet and must survive
        // the rewrite of pairs.
        std::vector<Pair> kept(pairs.begin() + static_cast<long>(polled), pairs.end());
        for (std::size_t i = 0; i < polled; ++i) {
            const Pair& p = pairs[i];
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd& f = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                if ((f.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[16384];
                const ssize_t n = read(f.fd, buffer, sizeof buffer);
                const int to = side == 0 ? p.server : p.client;
                // End of stream, a read error or an incomplete send on either side ends both
                // connections.
                open = n > 0 && send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (open) {
                kept.push_back(p);
            } else {
                close(p.client);
                close(p.server);
            }
        }
        pairs = kept;
    }
    closeAll();
}
