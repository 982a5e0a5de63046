/*
 * Process entry point: passes the command line to trovan_main and returns its status.
 */
#include "app/main.h"

int main(int argc, char** argv) { return trovan_main(argc, argv); }
