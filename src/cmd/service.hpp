// The actions of `vup service start|stop|status` and the daemon control
// behind them.
#pragma once

#include <cstdint>
#include <string>

namespace vup::cmd {

void startAction();
void stopAction();
void statusAction();
// Stop, then start, each with its messages; a stop that fails ends it there.
void restartAction();

void runMonitor();
void daemonize();
std::string getPidFile();
std::string getLogFile();

// Pausing recording (pause.cpp; the file is service/pause.hpp's): the
// file beside the PID file, the two actions with the flags of pause, and
// what status says of it.
std::string getPauseFile();
extern std::string pauseForFlag;  // --for DURATION
extern bool pauseNextFlag;        // --next
// `forGiven`: --for was on the command line (an empty value included).
void pauseAction(bool forGiven);
void resumeAction();
// ", recording paused until ..." and the like for status; empty when
// nothing is paused or marked.
std::string pauseStatus();

}  // namespace vup::cmd
