/*
 * Passes the arguments to run and returns its status.
 */
#include <cstdio>
#include <iostream>
#include <string_view>

#include "shell/run.hpp"

int main(int argc, char** argv) { return djt::shell::run(argc, argv); }
