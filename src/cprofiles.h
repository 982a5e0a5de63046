// Site categorisation profiles.
#pragma once

struct CONNECTION_T;

// First categorisation step of a request, before profiles are computed.
// Returns 0. Does nothing until the categorisation section exists.
int cprofiles_first(CONNECTION_T* connection);
