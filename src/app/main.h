// Start-up of the daemon: command line, pid file, user switch, main loop.
#pragma once
#include <cstdint>

#include "base/options.h"

// The daemon's real entry point; src/entry.cpp only calls it.
int trovan_main(int argc, char** argv);
void show_help(char** argv);
int pid_check(const char* path);
void fix_gid();
void fix_uid();
[[noreturn]] void mainloop();
int get_my_release_build();

// Parses the command line into the option globals. Returns -1 when start-up
// goes on, otherwise the exit status (help or version already printed).
int parse_options(int argc, char** argv);
// The next client id: never 0, wraps from 4294967295 to 1.
uint32_t clientid_next();
// -n / --check-config: check the configuration and exit.
extern int check_config;
// Edition and version labels.
extern const char* const TROVAN_EDITION;
extern const char* const TROVAN_VERSION_LABEL;
