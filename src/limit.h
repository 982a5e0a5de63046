// Transfer limits.
#pragma once

#include "limits_section.h"
