/*
 * Holds the global profile section, whose update leaves every connection unchanged.
 */
#include "profiles.h"

ProfileSection* profile_section = nullptr;

void ProfileSection::profiles_update(CONNECTION_T*) {}
