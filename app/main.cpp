#include "run.hpp"

int main(int argc, char** argv) { return kel_data_lib::run(argc, argv); }
