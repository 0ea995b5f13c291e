#include "clipboard/wayland.hpp"
#include "cmd/root.hpp"

int main(int argc, char** argv) {
  // The Wayland watch's signal program, which only the watch asks for.
  if (vup::clipboard::IsWatchSignalCall(argc, argv)) vup::clipboard::RunWatchSignal();
  return vup::cmd::Execute(argc, argv);
}
