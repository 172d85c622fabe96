#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime.hpp"

namespace {

TEST(Runtime, BlockingWorkMayOwnWhatItCaptures) {
    runtime::Runtime rt(1, 2);
    auto owned = std::make_shared<std::string>(100, 'x');
    const std::weak_ptr<std::string> watch = owned;
    const auto size = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        auto work = [text = *owned, keep = owned] { return text.size() + keep->size(); };
        co_return co_await rt.blocking(std::move(work));
    }());
    EXPECT_EQ(size, 200u);
    owned.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
