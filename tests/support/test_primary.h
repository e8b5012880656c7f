#pragma once
// A replication primary for tests: an asio server on 127.0.0.1 (port 0) over a real engine whose role is
// primary. Every frame but the replication requests goes to the server's own request handler (LOGIN with
// the user store, QUERY, PING, ...); REPL_HELLO, REPL_SEGMENT_FETCH and REPL_ACK are answered here as the
// server will answer them, privilege checks included, and each accepted REPL_HELLO starts a push thread that
// sends the standby its REPL_EVENT frames from the engine's replication log, in sequence order, each once.
// Before each push round the log's seq file is raised to the round's highest number, so a restarted primary
// never numbers again what a standby already holds.
//
//   auto primary = test::TestPrimary::start(engine);      // engine->replication_log() must be set
//   standby_params.primary_addr = primary->address();     // "127.0.0.1:<port>"
//   primary->stop();                                      // or the destructor; connections are cut
// Link `korvel_test_primary`. Not copyable; any thread may call it.

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::test {

class TestPrimary {
  public:
    static std::unique_ptr<TestPrimary> start(std::shared_ptr<sql::execution::engine::Engine> engine);
    ~TestPrimary();
    TestPrimary(const TestPrimary&) = delete;
    TestPrimary& operator=(const TestPrimary&) = delete;

    std::uint16_t port() const;
    std::string address() const;
    // Standby sessions whose REPL_HELLO was accepted so far.
    std::uint64_t sessions_started() const;
    // Stops accepting, cuts every connection and joins every thread. Idempotent.
    void stop();

    struct State;

  private:
    explicit TestPrimary(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace korvel::test
