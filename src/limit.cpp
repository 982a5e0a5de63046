/*
 * Transfer limits never block: check_and_block returns false for every connection.
 */
#include "limit.h"

bool LimitSection::check_and_block(CONNECTION_T*) { return false; }
