/*
 * Defines the first categorisation step, which does nothing and returns 0.
 */
#include "cprofiles.h"

int cprofiles_first(CONNECTION_T*) { return 0; }
