#include "app/run.hpp"
#include "shell/gtk/desktop.hpp"

int main(int argc, char** argv) { return kel_data_lib::run(argc, argv, shell::gtk::desktop()); }
