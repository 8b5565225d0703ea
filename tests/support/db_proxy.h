// tests/support/db_proxy.h: a TCP relay on 127.0.0.1 in front of a database server, which a test
// can make fall silent (connections kept open, nothing passed on, new ones accepted and never
// answered) or go away (every connection closed, new ones closed at once), and bring back.
#pragma once

#include <atomic>
#include <thread>

class DatabaseProxy {
  public:
    enum class Mode { forward, silent, down };
    // Listens at once; relays to 127.0.0.1:targetPort from its own thread.
    explicit DatabaseProxy(int targetPort);
    ~DatabaseProxy();
    DatabaseProxy(const DatabaseProxy&) = delete;
    DatabaseProxy& operator=(const DatabaseProxy&) = delete;
    int port() const { return port_; }
    // Returns once the relay acts in the new mode (connections already cut for `down`).
    void setMode(Mode mode);

  private:
    void run();
    int targetPort_, port_ = 0, listener_ = -1;
    std::atomic<Mode> mode_{Mode::forward}, applied_{Mode::forward};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
