#include "cmd/root.hpp"

int main(int argc, char** argv) { return vup::cmd::Execute(argc, argv); }
