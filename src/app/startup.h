// Start-up of the daemon after the command line: the section list and the
// wiring of every hook table of the lower layers.
#pragma once

// Fills the request-policy table, the upstream client's seams and the other
// hook tables with the sections' functions. Runs once, before the sections
// exist (each slot looks its section up when it is called).
void startup_wire_hooks();

// Builds all process-wide state, the sections, loads the configuration,
// opens the listeners and starts the service threads. Returns 0.
int config();
// Checks the section file and the configuration document as start-up would
// (every value, every element name, every listener address and port)
// without opening, starting or writing anything; prints the flaws on
// standard error, or "configuration OK", and returns the exit status.
int config_check();
