// Master/slave synchronisation: a slave copies its configuration from the
// export of a master proxy.
#pragma once

#include <string>

// One synchronisation pass (the argument is ignored). Does nothing unless
// the process is a slave.
void config_sync(void* argument);
// The export URL of the master: http://masterhost:masterport/trovan.cfg/xml.
std::string sync_url();
