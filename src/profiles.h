// Profiles: names attached to a connection by the profile rules.
#pragma once

struct CONNECTION_T;

class ProfileSection {
  public:
    // Recomputes the connection's profiles. No rules yet: nothing changes.
    void profiles_update(CONNECTION_T* connection);
};

extern ProfileSection* profile_section; // null until configured
