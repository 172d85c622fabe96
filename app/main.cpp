#include <csignal>

#include "app/run.hpp"
#include "shell/gtk/desktop.hpp"

int main(int argc, char** argv) {
    // A peer that closes a socket mid-write must fail that write, not end the window; children get it back.
    std::signal(SIGPIPE, SIG_IGN);
    return kel_data_lib::run(argc, argv, shell::gtk::desktop());
}
