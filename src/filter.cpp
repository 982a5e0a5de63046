#include "filter.h"

FilterSection* filter_section = nullptr;

bool FilterSection::check_show(CONNECTION_T*) { return false; }
