// The actions of `vup service start|stop|status` and the daemon control
// behind them.
#pragma once

#include <string>

namespace vup::cmd {

void startAction();
void stopAction();
void statusAction();

void runMonitor();
void daemonize();
std::string getPidFile();
std::string getLogFile();

}  // namespace vup::cmd
