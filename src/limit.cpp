#include "limit.h"

LimitSection* limit_section = nullptr;

bool LimitSection::check_and_block(CONNECTION_T*) { return false; }
