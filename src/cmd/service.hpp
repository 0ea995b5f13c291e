// The actions of `vup service start|stop|status` and the daemon control
// behind them.
#pragma once

#include <cstdint>
#include <string>

namespace vup::cmd {

void startAction();
void stopAction();
void statusAction();

void runMonitor();
void daemonize();
std::string getPidFile();
std::string getLogFile();

// Pausing the daemon's recording (pause.cpp): the file beside the PID file
// that names a paused daemon, the two actions, and the checks.
std::string getPauseFile();
void pauseAction();
void resumeAction();
// This process is a daemon whose recording is paused.
bool recordingPaused();
// The daemon with this PID is paused.
bool daemonPaused(int64_t pid);

}  // namespace vup::cmd
