// Placeholder until the service commands land: refuses instead of pretending.
#include "cmd/service.hpp"

#include "platform/output.hpp"

namespace vup::cmd {

void startAction() { fatal("Error: the service commands are not available in this build\n"); }
void stopAction() { startAction(); }
void statusAction() { startAction(); }
void runMonitor() { startAction(); }
void daemonize() { startAction(); }
std::string getPidFile() { return {}; }
std::string getLogFile() { return {}; }

}  // namespace vup::cmd
