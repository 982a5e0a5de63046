/*
 * Defines the global redirect section pointer and a redirect_do that always returns 0.
 */
#include "redirect.h"

RedirectSection* redirect_section = nullptr;

int RedirectSection::redirect_do(CONNECTION_T*, int) { return 0; }
