/*
 * Pins how a secret storage call is bounded by a time limit. The call gets a cancellable and an
 * error slot; the tests check that a call that outlasts its limit comes back as a failure with a
 * fixed text, that a finished call gives an empty result, and that an error set by the call keeps
 * its own message.
 */
#include <gtest/gtest.h>

#include <thread>

#include <gio/gio.h>

#include "credentials/secret_service.hpp"

using credentials::keychain::run_with_time_limit;

TEST(SecretServiceTimeLimit, HungCallIsCancelledAndCountsAsFailure) {
    const auto started = std::chrono::steady_clock::now();
    const auto failure = run_with_time_limit("read", std::chrono::milliseconds(50), [](GCancellable* cancellable, GError** error) {
        // A call stuck behind a prompt that only the cancellable ends.
        while (!g_cancellable_is_cancelled(cancellable)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_cancellable_set_error_if_cancelled(cancellable, error);
    });
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->not_found);
    EXPECT_EQ(failure->text, "Secure storage did not answer in time");
    // The five seconds are a loose ceiling over the 50 ms limit, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SecretServiceTimeLimit, QuickCallIsNotCancelled) {
    GCancellable* seen = nullptr;
    const auto failure = run_with_time_limit("store", std::chrono::seconds(10),
                                             [&](GCancellable* cancellable, GError**) { seen = cancellable; });
    EXPECT_FALSE(failure);
    EXPECT_NE(seen, nullptr);
    const auto refused = run_with_time_limit("store", std::chrono::seconds(10), [](GCancellable*, GError** error) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Access denied");
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "Access denied");
}
