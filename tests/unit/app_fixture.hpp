#pragma once

#include <future>
#include <string>
#include <string_view>

#include "app/registry.hpp"
#include "app/run.hpp"
#include "core/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "test_support.hpp"

namespace test {

// The application's state on a headless shell in a fresh folder, with a way
// to call commands as the page does and wait for the answer.
struct AppFixture {
    TempDir dir;
    runtime::Runtime runtime{2, 2};
    shell::HeadlessShell shell{dir.path(), dir.path() / "logs"};
    run::App app{runtime, shell};

    // As the shells end: the queue and the runtime stop while the shell the jobs report to still exists.
    ~AppFixture() { run::shutdown(app); }

    run::Outcome call(std::string_view name, const std::string& args) {
        std::promise<run::Outcome> answered;
        run::invoke(app, name, json::parse_strict(args).value(),
                    [&](run::Outcome outcome) { answered.set_value(std::move(outcome)); });
        return answered.get_future().get();
    }
};

}  // namespace test
