#include <asio.hpp>

#include <memory>

#include <gtest/gtest.h>

#include "net/post_gate.h"

namespace korvel::net::testing {
namespace {

// Once closed, the gate runs nothing more: a late handler is kept, with what it holds, until discarded.
TEST(PostGate, APostAfterTheCloseIsKeptUnrunUntilDiscarded) {
    asio::io_context io;
    PostGate& gate = post_gate(io.get_executor());
    EXPECT_EQ(&gate, &post_gate(asio::make_strand(io)));
    int ran = 0;
    gate.post(io.get_executor(), [&ran] { ++ran; });
    gate.close();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    gate.post(io.get_executor(), [&ran, held = std::move(held)] { ran += 10; });
    io.run();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(watch.expired());
    gate.discard();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace korvel::net::testing
